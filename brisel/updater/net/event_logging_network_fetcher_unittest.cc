#include "brisel/updater/net/event_logging_network_fetcher.h"

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/functional/bind.h"
#include "base/memory/ref_counted.h"
#include "base/run_loop.h"
#include "base/task/single_thread_task_executor.h"
#include "base/test/scoped_thread_pool.h"
#include "base/time/time.h"
#include "base/values.h"
#include "brisel/updater/event_history.h"
#include "brisel/updater/net/network_fetcher_factory.h"
#include "brisel/updater/test/event_history_test_util.h"
#include "components/winhttp/test/run_loop_util.h"
#include "components/winhttp/test/test_server.h"
#include "gtest/gtest.h"
#include "url/url.h"

namespace updater {
namespace {

// A POST through the factory's fetcher (the real WinHTTP one behind the
// event-logging one) to the network tests' server, with the history open in
// a folder of the test's own.
class EventLoggingNetworkFetcherTest : public testing::Test {
 protected:
  void SetUp() override {
    server_ = winhttp::test::TestServer::Get();
    ASSERT_TRUE(server_) << "the test server is not running";
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    history_ = temp_.GetPath().Append(L"updater_history.jsonl");
    OpenHistoryFile(history_, 1024 * 1024, UpdaterScope::kSystem);
  }

  void TearDown() override { test::CloseHistoryFile(); }

  // The answer's body; nothing when the exchange did not complete.
  std::optional<std::string> Post(const std::string& path,
                                  const std::string& body) {
    base::SharedRef<NetworkFetcherFactory> factory(
        new NetworkFetcherFactory(std::nullopt));
    std::unique_ptr<NetworkFetcher> fetcher = factory->Create();
    EXPECT_TRUE(fetcher);
    if (!fetcher) {
      return std::nullopt;
    }
    std::optional<std::string> answer;
    base::RunLoop run_loop;
    fetcher->PostRequest(
        url::Url(server_->HttpUrl(path)), body,
        "multipart/form-data; boundary=b", {},
        base::BindOnce([](int, int64_t) {}),
        base::BindRepeating([](int64_t) {}),
        base::BindOnce(
            [](std::optional<std::string>* answer, base::OnceClosure quit,
               std::optional<std::string> response_body, int net_error,
               std::string, std::string, std::string, int64_t) {
              if (net_error == 0) {
                *answer = std::move(response_body);
              }
              std::move(quit).Run();
            },
            &answer, run_loop.MakeQuitCallback()));
    EXPECT_TRUE(winhttp::test::RunUntilQuit(&run_loop, base::Seconds(60)))
        << "the POST did not complete";
    test::WaitForBlockingTasks();
    return answer;
  }

  const winhttp::test::TestServer* server_ = nullptr;
  base::SingleThreadTaskExecutor executor_;
  base::test::ScopedThreadPool thread_pool_;
  base::TempDirScope temp_;
  base::FilePath history_;
};

// The history keeps a POST's size and SHA-256, never the body; the server
// and the caller still get it whole.
TEST_F(EventLoggingNetworkFetcherTest, TheHistoryHoldsNoBody) {
  const std::string secret = "enrollment-token-3f9c1e";
  std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\n" + secret +
      "\r\n--b--\r\n";
  // Known digests: of the empty text and of a million "a" (a FIPS 180-2
  // example).
  const struct {
    std::string body;
    const char* sha256;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  std::set<std::string> digests;
  for (const auto& c : cases) {
    const std::optional<std::string> echo = Post("/echo", c.body);
    ASSERT_TRUE(echo);
    EXPECT_TRUE(echo->ends_with("\n\n" + c.body));
    digests.insert(c.sha256);
  }
  // An answer that does not repeat the body, which the END record keeps.
  EXPECT_EQ(Post("/respond?body=accepted", body), "accepted");

  const std::vector<base::Value::Dict> records =
      test::ReadHistoryRecords(history_);
  ASSERT_EQ(records.size(), 2 * (std::size(cases) + 1));
  std::set<std::string> recorded;
  std::set<int> sizes;
  for (const base::Value::Dict& record : records) {
    if (*record.FindString("bound") != "START") {
      continue;
    }
    std::set<std::string> keys;
    for (const auto [key, value] : record) {
      keys.insert(key);
    }
    EXPECT_EQ(keys, (std::set<std::string>{"bound", "deviceUptime", "eventId",
                                           "eventType", "pid", "processToken",
                                           "requestSha256", "requestSize"}));
    ASSERT_TRUE(record.FindString("requestSha256"));
    recorded.insert(*record.FindString("requestSha256"));
    sizes.insert(record.FindInt("requestSize").value_or(-1));
  }
  for (const std::string& digest : digests) {
    EXPECT_EQ(recorded.count(digest), 1u) << digest;
  }
  EXPECT_EQ(sizes, (std::set<int>{0, 1000000, static_cast<int>(body.size())}));

  // The echoes are kept as excerpts of at most 1 KiB: a POST of a million
  // bytes leaves six records of a few hundred bytes and two excerpts.
  std::string text;
  ASSERT_TRUE(base::ReadFileContents(history_, &text));
  EXPECT_LT(text.size(), 8u * 1024);
  EXPECT_EQ(text.find(secret), std::string::npos);
}

}  // namespace
}  // namespace updater
