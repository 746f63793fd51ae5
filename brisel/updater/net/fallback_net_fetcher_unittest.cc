/*
 * Checks when the fallback fetcher keeps an exchange on its first fetcher and when it repeats it
 * on the next, without any network. A test builds the fallback over one or two scripted fetchers,
 * starts a request and answers it by hand: a response start, if there is to be one, and then the
 * completion. The fallback owns the scripted fetchers, so the test reaches them through raw
 * pointers and keeps their request counts in the fixture. What the caller hears of a POST is
 * collected in an outcome that its callbacks write to.
 */
#include "brisel/updater/net/fallback_net_fetcher.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "gtest/gtest.h"
#include "url/url.h"

namespace updater {
namespace {

// A fetcher below the fallback that the test drives by hand: it keeps the
// callbacks of the last request until the test answers.
class ScriptedFetcher : public NetworkFetcher {
 public:
  struct Requests {
    int posts = 0;
    int downloads = 0;
  };

  // `requests` must outlive the fetcher. Fetchers made one after another add to the same counts.
  explicit ScriptedFetcher(Requests* requests) : requests_(requests) {}

  void PostRequest(const url::Url&,
                   const std::string&,
                   const std::string&,
                   const std::map<std::string, std::string>&,
                   ResponseStartedCallback response_started,
                   ProgressCallback,
                   PostRequestCompleteCallback complete) override {
    ++requests_->posts;
    response_started_ = std::move(response_started);
    post_complete_ = std::move(complete);
  }

  base::OnceClosure DownloadToFile(
      const url::Url&,
      const base::FilePath&,
      ResponseStartedCallback response_started,
      ProgressCallback,
      DownloadToFileCompleteCallback complete) override {
    ++requests_->downloads;
    response_started_ = std::move(response_started);
    download_complete_ = std::move(complete);
    // A null closure: there is no transfer to abort, and no test here runs it.
    return base::OnceClosure();
  }

  void Start(int status, int64_t length) {
    // Running the callback uses it up, so a request can be started once.
    std::move(response_started_).Run(status, length);
  }
  void CompletePost(int net_error, std::string body) {
    // The headers are empty and retry-after is -1, its value for an absent header. The body is
    // always present here, if only as an empty string.
    std::move(post_complete_).Run(std::move(body), net_error, "", "", "", -1);
  }
  void CompleteDownload(int net_error) {
    std::move(download_complete_).Run(net_error, 10);
  }
  // What the fetcher holds stays with the test when the fallback dies.
  ResponseStartedCallback TakeResponseStarted() {
    return std::move(response_started_);
  }

 private:
  Requests* const requests_;
  ResponseStartedCallback response_started_;
  PostRequestCompleteCallback post_complete_;
  DownloadToFileCompleteCallback download_complete_;
};

struct Outcome {
  // A list and not a single value, so that a start reported twice would show.
  std::vector<std::pair<int, int64_t>> starts;
  std::optional<std::string> body;
  // Neither 0 nor a negative HRESULT, so a completion that never came cannot pass for a result.
  int net_error = 1;
  bool completed = false;
};

class FallbackNetFetcherTest : public testing::Test {
 protected:
  // Builds the fallback afresh. Without a next fetcher `next` stays null, and whatever the first
  // one reports goes to the caller.
  void Make(bool with_next) {
    auto first = std::make_unique<ScriptedFetcher>(&first_requests_);
    // Taken before the move below gives the fetcher away.
    first_ = first.get();
    std::unique_ptr<ScriptedFetcher> next;
    if (with_next) {
      next = std::make_unique<ScriptedFetcher>(&next_requests_);
      next_ = next.get();
    }
    fallback_ =
        std::make_unique<FallbackNetFetcher>(std::move(first), std::move(next));
  }

  void Post(Outcome* outcome) {
    fallback_->PostRequest(
        url::Url("https://example.com/"), "body", "text/plain", {},
        base::BindOnce(
            [](Outcome* o, int status, int64_t length) {
              o->starts.push_back({status, length});
            },
            outcome),
        base::BindRepeating([](int64_t) {}),
        base::BindOnce(
            [](Outcome* o, std::optional<std::string> body, int net_error,
               std::string, std::string, std::string, int64_t) {
              o->body = std::move(body);
              o->net_error = net_error;
              o->completed = true;
            },
            outcome));
  }

  ScriptedFetcher::Requests first_requests_;
  ScriptedFetcher::Requests next_requests_;
  // Both point into `fallback_` and dangle once it is reset.
  ScriptedFetcher* first_ = nullptr;
  ScriptedFetcher* next_ = nullptr;
  std::unique_ptr<FallbackNetFetcher> fallback_;
};

TEST_F(FallbackNetFetcherTest, AStatusReachesTheFieldAndTheCallerUnchanged) {
  Make(/*with_next=*/false);
  Outcome outcome;
  Post(&outcome);
  first_->Start(404, -1);
  EXPECT_EQ(fallback_->http_status_code(), 404);
  ASSERT_EQ(outcome.starts.size(), 1u);
  // The explicit type makes this the same pair type as the recorded starts.
  EXPECT_EQ(outcome.starts[0], std::make_pair(404, int64_t{-1}));
  first_->CompletePost(0, "not found");
  EXPECT_TRUE(outcome.completed);
  EXPECT_EQ(outcome.body, "not found");
}

TEST_F(FallbackNetFetcherTest, A200EndsOnTheFirstFetcher) {
  Make(/*with_next=*/true);
  Outcome outcome;
  Post(&outcome);
  first_->Start(200, 4);
  first_->CompletePost(0, "fine");
  EXPECT_TRUE(outcome.completed);
  EXPECT_EQ(outcome.body, "fine");
  EXPECT_EQ(next_requests_.posts, 0);
}

TEST_F(FallbackNetFetcherTest, AFailedRequestNeverInheritsAnEarlier200) {
  Make(/*with_next=*/true);
  Outcome first_outcome;
  Post(&first_outcome);
  first_->Start(200, 4);
  first_->CompletePost(0, "fine");
  ASSERT_TRUE(first_outcome.completed);

  // The second request ends without a status from the first fetcher: it
  // must fall back, not pass as the first request's 200.
  Outcome second_outcome;
  Post(&second_outcome);
  // Starting a request must itself clear the old status, before the first fetcher has answered
  // anything.
  EXPECT_EQ(fallback_->http_status_code(), std::nullopt);
  // The net error is 0, so the missing status is the one sign of failure here.
  first_->CompletePost(0, "");
  EXPECT_FALSE(second_outcome.completed);
  EXPECT_EQ(next_requests_.posts, 1);
  // The next fetcher's start reaches the caller, who heard none yet.
  next_->Start(200, 2);
  next_->CompletePost(0, "ok");
  EXPECT_TRUE(second_outcome.completed);
  EXPECT_EQ(second_outcome.body, "ok");
  ASSERT_EQ(second_outcome.starts.size(), 1u);
  EXPECT_EQ(second_outcome.starts[0].first, 200);
}

TEST_F(FallbackNetFetcherTest, ANetErrorOrA500FallsBackOnDownloads) {
  // One sign of failure at a time: a 500 without a net error, then a 200 with one. Either must be
  // enough to fall back.
  for (const auto& [status, net_error] :
       {std::pair{500, 0}, std::pair{200, -2147012867}}) {
    Make(/*with_next=*/true);
    int completed_error = 1;
    fallback_->DownloadToFile(
        url::Url("https://example.com/file"), base::FilePath(L"x"),
        base::BindOnce([](int, int64_t) {}),
        base::BindRepeating([](int64_t) {}),
        base::BindOnce([](int* out, int error, int64_t) { *out = error; },
                       &completed_error));
    first_->Start(status, 1);
    first_->CompleteDownload(net_error);
    EXPECT_EQ(next_requests_.downloads, 1);
    // Still the initial value: the first fetcher's failure was not passed on to the caller.
    EXPECT_EQ(completed_error, 1);
    next_->Start(200, 1);
    next_->CompleteDownload(0);
    EXPECT_EQ(completed_error, 0);
    // The next round makes new fetchers but keeps these counts; without the reset it would find 2
    // downloads instead of 1.
    first_requests_ = {};
    next_requests_ = {};
  }
}

TEST_F(FallbackNetFetcherTest, AHookOutlivingItsFetcherDoesNothing) {
  Make(/*with_next=*/false);
  Outcome outcome;
  Post(&outcome);
  // Taken before the reset, which destroys the scripted fetcher that holds it.
  NetworkFetcher::ResponseStartedCallback hook = first_->TakeResponseStarted();
  fallback_.reset();
  // The fallback and the caller's callbacks are gone; the late start must
  // not touch them.
  std::move(hook).Run(200, 1);
  EXPECT_TRUE(outcome.starts.empty());
}

}  // namespace
}  // namespace updater
