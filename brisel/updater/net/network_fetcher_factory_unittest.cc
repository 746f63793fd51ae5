/*
 * Runs real exchanges through the factory's fetchers, against a local test server and local
 * proxies, and checks what the caller, the telemetry logger and the event history each learn of
 * them. The fixture gives every test its own history file, logger thread and logger. Its Post()
 * and Download() helpers run one exchange to its end and return what the callbacks reported.
 * Telemetry and history arrive later than the completion, through other sequences, so a test waits
 * for them before it reads them. The second fixture adds proxy servers, and the last test asks
 * Windows for the connection cost.
 */
#include "brisel/updater/net/network_fetcher_factory.h"

#include <windows.h>
#include <winhttp.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/functional/bind.h"
#include "base/memory/ref_counted.h"
#include "base/run_loop.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/utf_string_conversions.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/single_thread_task_executor.h"
#include "base/task/task_runner.h"
#include "base/test/run_loop_util.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/scoped_thread_pool.h"
#include "base/test/scoped_verbose_logging.h"
#include "base/test/wine.h"
#include "base/threading/thread.h"
#include "base/time/time.h"
#include "brisel/enterprise_companion/telemetry_logger/telemetry_logger.h"
#include "brisel/updater/event_history.h"
#include "brisel/updater/net/response_excerpt.h"
#include "brisel/updater/protos/tarqa4_metrics.pb.h"
#include "brisel/updater/test/event_history_test_util.h"
#include "brisel/updater/util/win_util.h"
#include "components/winhttp/proxy_configuration.h"
#include "components/winhttp/test/run_loop_util.h"
#include "components/winhttp/test/test_proxy.h"
#include "components/winhttp/test/test_server.h"
#include "gtest/gtest.h"
#include "url/url.h"

namespace updater {
namespace {

// An upper bound for a hung exchange or a lost event, not a time any test expects to need.
constexpr base::TimeDelta kTimeout = base::Seconds(60);

using base::test::RunFor;

// The starting values are ones that no completion gives: net errors are 0 or negative, and an
// absent retry-after is -1 and not -2. A field that was never written therefore shows.
struct PostResult {
  int completions = 0;
  std::optional<int> response_code;
  std::optional<std::string> body;
  int net_error = 1;
  std::string etag;
  std::string cup_server_proof;
  std::string set_cookie;
  int64_t retry_after = -2;
};

struct DownloadResult {
  // Counted instead of flagged, so that a second completion would show.
  int completions = 0;
  std::optional<int> response_code;
  int net_error = 1;
  int64_t content_size = -2;
};

// Holds what an exchange needs: a task executor for this thread's run loops, a thread pool, the
// test server, and a logger that lives on a thread of its own. Tests read that logger through
// PendingEvents(), not directly.
class NetworkFetcherFactoryTest : public testing::Test {
 protected:
  void SetUp() override {
    server_ = winhttp::test::TestServer::Get();
    ASSERT_TRUE(server_) << "the test server is not running";
    ASSERT_TRUE(temp_dir_.CreateUniqueTempDir());
    history_path_ = temp_dir_.GetPath().Append(L"updater_history.jsonl");
    // Opened before any factory exists, in a fresh directory, so the file holds the records of
    // this test alone.
    OpenHistoryFile(history_path_, 1024 * 1024, UpdaterScope::kUser);
    ASSERT_TRUE(logger_thread_.Start());
    logger_ = base::SharedRef<UpdaterTelemetryLogger>(
        new UpdaterTelemetryLogger(logger_thread_.task_runner()));
  }

  // The history file is closed before `temp_dir_` removes its directory, and the logger is
  // released while its thread still runs.
  void TearDown() override {
    test::CloseHistoryFile();
    logger_.reset();
    logger_thread_.Stop();
  }

  base::SharedRef<NetworkFetcherFactory> MakeFactory(
      std::optional<PolicyProxyConfiguration> policy = std::nullopt,
      bool with_logger = true) {
    // The conditional has the logger's reference type even when it is null, so this uses the
    // constructor that takes a telemetry logger. The constructor without one has a test of its
    // own.
    return base::SharedRef<NetworkFetcherFactory>(new NetworkFetcherFactory(
        std::move(policy), with_logger ? logger_ : nullptr));
  }

  static void RunWithTimeout(base::RunLoop* run_loop) {
    // A timeout fails the test but does not end it; the caller then goes on with whatever result
    // it has.
    EXPECT_TRUE(winhttp::test::RunUntilQuit(run_loop, kTimeout))
        << "the exchange did not complete";
  }

  // Runs one POST and waits for its completion. The callbacks write to `result` through a pointer,
  // which holds because the fetcher is declared after it and is destroyed first, taking its
  // callbacks along.
  PostResult Post(NetworkFetcherFactory& factory,
                  const std::string& url,
                  const std::string& body) {
    PostResult result;
    std::unique_ptr<NetworkFetcher> fetcher = factory.Create();
    EXPECT_TRUE(fetcher);
    // EXPECT_TRUE does not return, so a null fetcher needs this exit. The result then has no
    // completions.
    if (!fetcher) {
      return result;
    }
    base::RunLoop run_loop;
    fetcher->PostRequest(
        url::Url(url), body, "application/json", {},
        base::BindOnce([](PostResult* result, int code,
                          int64_t) { result->response_code = code; },
                       &result),
        base::BindRepeating([](int64_t) {}),
        base::BindOnce(
            [](PostResult* result, base::RepeatingClosure quit,
               std::optional<std::string> body, int net_error, std::string etag,
               std::string proof, std::string cookie, int64_t retry_after) {
              ++result->completions;
              result->body = std::move(body);
              result->net_error = net_error;
              result->etag = std::move(etag);
              result->cup_server_proof = std::move(proof);
              result->set_cookie = std::move(cookie);
              result->retry_after = retry_after;
              quit.Run();
            },
            &result, run_loop.MakeQuitCallback()));
    RunWithTimeout(&run_loop);
    return result;
  }

  // The download counterpart of Post(), with the same order of locals for the same reason. The
  // abort closure is not used.
  DownloadResult Download(NetworkFetcherFactory& factory,
                          const std::string& url,
                          const base::FilePath& path) {
    DownloadResult result;
    std::unique_ptr<NetworkFetcher> fetcher = factory.Create();
    EXPECT_TRUE(fetcher);
    if (!fetcher) {
      return result;
    }
    base::RunLoop run_loop;
    fetcher->DownloadToFile(
        url::Url(url), path,
        base::BindOnce([](DownloadResult* result, int code,
                          int64_t) { result->response_code = code; },
                       &result),
        base::BindRepeating([](int64_t) {}),
        base::BindOnce(
            [](DownloadResult* result, base::RepeatingClosure quit,
               int net_error, int64_t content_size) {
              ++result->completions;
              result->net_error = net_error;
              result->content_size = content_size;
              quit.Run();
            },
            &result, run_loop.MakeQuitCallback()));
    RunWithTimeout(&run_loop);
    return result;
  }

  // The events the logger holds, read on its own sequence.
  std::vector<proto::Tarqa4Metric> PendingEvents() {
    std::vector<proto::Tarqa4Metric> events;
    // Blocks this thread until the logger's sequence has made the copy, which is why bare pointers
    // to these locals are good enough. It must not be called on the logger's own thread, which
    // would wait for itself.
    base::WaitableEvent done;
    logger_thread_.task_runner()->PostTask(
        FROM_HERE, base::BindOnce(
                       [](UpdaterTelemetryLogger* logger,
                          std::vector<proto::Tarqa4Metric>* events,
                          base::WaitableEvent* done) {
                         *events = logger->pending_events();
                         // Has to be the last step: once it is signaled, the waiting thread may
                         // return and destroy the vector and the event.
                         done->Signal();
                       },
                       base::Unretained(logger_.get()),
                       base::Unretained(&events), base::Unretained(&done)));
    done.Wait(FROM_HERE);
    return events;
  }

  // Waits until the logger holds `count` events: each one arrives after a
  // connectivity query off this sequence and a reply here.
  std::vector<proto::Tarqa4Metric> WaitForEvents(size_t count) {
    const base::TimeTicks deadline = base::TimeTicks::Now() + kTimeout;
    std::vector<proto::Tarqa4Metric> events = PendingEvents();
    // Polls with a run loop instead of a sleep, because the reply that brings an event to the
    // logger runs on this thread and would otherwise never be handled.
    while (events.size() < count && base::TimeTicks::Now() < deadline) {
      RunFor(base::Milliseconds(20));
      events = PendingEvents();
    }
    // This does not stop the test, so callers assert the size again before they index.
    EXPECT_EQ(events.size(), count);
    return events;
  }

  base::SingleThreadTaskExecutor executor_;
  base::test::ScopedThreadPool thread_pool_;
  base::Thread logger_thread_{"TelemetryLoggerTest"};
  base::SharedRef<UpdaterTelemetryLogger> logger_;
  const winhttp::test::TestServer* server_ = nullptr;
  base::TempDirScope temp_dir_;
  base::FilePath history_path_;
};

TEST_F(NetworkFetcherFactoryTest, PostCompletesWithTheProtocolHeaders) {
  base::SharedRef<NetworkFetcherFactory> factory = MakeFactory();
  // The query tells the server how to answer: each "h" is a header and "body" is the body, both
  // percent-encoded. %22abc%22 arrives as abc in quotes, NID%3D42 as NID=42, and %7B%7D as {}, the
  // two bytes that the event's response size must show.
  const std::string url = server_->HttpUrl(
      "/respond?h=ETag:%22abc%22&h=X-Cup-Server-Proof:304402:beef"
      "&h=Set-Cookie:NID%3D42&h=X-Retry-After:3600&body=%7B%7D");
  PostResult result = Post(*factory, url, "{\"request\":{}}");
  EXPECT_EQ(result.completions, 1);
  EXPECT_EQ(result.response_code, 200);
  EXPECT_EQ(result.net_error, 0);
  EXPECT_EQ(result.body, "{}");
  EXPECT_EQ(result.etag, "\"abc\"");
  EXPECT_EQ(result.cup_server_proof, "304402:beef");
  EXPECT_EQ(result.set_cookie, "NID=42");
  EXPECT_EQ(result.retry_after, 3600);

  // The event is still on its way when the POST completes.
  std::vector<proto::Tarqa4Metric> events = WaitForEvents(1);
  ASSERT_EQ(events.size(), 1u);
  ASSERT_TRUE(events[0].has_network_event());
  const proto::NetworkEvent& event = events[0].network_event();
  EXPECT_EQ(event.fetcher_kind(), proto::NetworkEvent::FETCHER_KIND_WINHTTP);
  // Compared with the parsed URL's text, as parsing may change the spelling of the literal.
  EXPECT_EQ(event.url(), url::Url(url).UrlSpec());
  EXPECT_EQ(event.response_size(), 2);
  EXPECT_GE(event.duration_ms(), 0);
  EXPECT_EQ(event.error_code(), 0);
  EXPECT_EQ(event.session_identity(),
            proto::NetworkEvent::SESSION_IDENTITY_USER);
  EXPECT_EQ(event.unused_field_3(), 0);
}

// The header must be a decimal number from end to end: trailing letters, as in 60s, make it as
// good as absent.
TEST_F(NetworkFetcherFactoryTest, RetryAfterIsMinusOneUnlessANumber) {
  base::SharedRef<NetworkFetcherFactory> factory = MakeFactory();
  struct {
    const char* query;
    int64_t retry_after;
  } cases[] = {
      {"", -1},
      {"?h=X-Retry-After:3600", 3600},
      {"?h=X-Retry-After:soon", -1},
      {"?h=X-Retry-After:60s", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    PostResult result =
        Post(*factory, server_->HttpUrl(std::string("/respond") + c.query), "");
    EXPECT_EQ(result.retry_after, c.retry_after);
  }
}

// A status such as 500 is no failure to the caller: the net error stays 0 and the body arrives.
// Telemetry has a single error code for both kinds of failure and puts the status there, while a
// 204 counts as success and gives 0.
TEST_F(NetworkFetcherFactoryTest, ErrorStatusIsATelemetryErrorOnly) {
  base::SharedRef<NetworkFetcherFactory> factory = MakeFactory();
  PostResult server_error =
      Post(*factory, server_->HttpUrl("/respond?status=500&body=later"), "{}");
  EXPECT_EQ(server_error.response_code, 500);
  EXPECT_EQ(server_error.net_error, 0);
  EXPECT_EQ(server_error.body, "later");
  PostResult no_content =
      Post(*factory, server_->HttpUrl("/respond?status=204"), "{}");
  EXPECT_EQ(no_content.response_code, 204);

  std::vector<proto::Tarqa4Metric> events = WaitForEvents(2);
  ASSERT_EQ(events.size(), 2u);
  // The replies may arrive in either order.
  std::map<std::string, int32_t> error_codes;
  // Keyed by URL, which differs between the two requests in its query.
  for (const proto::Tarqa4Metric& metric : events) {
    error_codes[metric.network_event().url()] =
        metric.network_event().error_code();
  }
  EXPECT_EQ(
      error_codes[url::Url(server_->HttpUrl("/respond?status=500&body=later"))
                      .UrlSpec()],
      500);
  EXPECT_EQ(
      error_codes[url::Url(server_->HttpUrl("/respond?status=204")).UrlSpec()],
      0);
}

// Each POST leaves a START and an END record, whether it succeeds or not, so two POSTs make four.
TEST_F(NetworkFetcherFactoryTest, PostIsRecordedAsAHistoryPair) {
  base::SharedRef<NetworkFetcherFactory> factory = MakeFactory();
  Post(*factory, server_->HttpUrl("/respond?body=accepted"), "{\"ping\":1}");
  // The .invalid domain is reserved and never resolves, so this request fails before any response.
  Post(*factory, "http://no-such-host.invalid/update", "{\"ping\":2}");
  // The records are written by tasks in the thread pool; reading the file earlier could miss some.
  test::WaitForBlockingTasks();

  std::vector<base::Value::Dict> records =
      test::ReadHistoryRecords(history_path_);
  ASSERT_EQ(records.size(), 4u);
  // Pairs are matched by id: posted writes may land in any order.
  std::map<std::string, std::map<std::string, const base::Value::Dict*>> pairs;
  for (const base::Value::Dict& record : records) {
    EXPECT_EQ(*record.FindString("eventType"), "POST_REQUEST");
    // The pointers lead into `records`, which must stay unchanged while the pairs are in use.
    pairs[*record.FindString("eventId")][*record.FindString("bound")] = &record;
  }
  ASSERT_EQ(pairs.size(), 2u);
  for (auto& [id, pair] : pairs) {
    // Without both bounds the lookups below would insert null pointers and dereference them.
    ASSERT_TRUE(pair.count("START") && pair.count("END")) << id;
    const std::string& request = *pair["START"]->FindString("requestSha256");
    const base::Value::Dict& end = *pair["END"];
    // The digest of the request body tells which POST a pair belongs to, since neither the ids nor
    // their order are known beforehand.
    if (request == RequestBodyDigest("{\"ping\":1}")) {
      EXPECT_EQ(*end.FindString("response"), base::Base64Encode("accepted"));
      EXPECT_FALSE(end.contains("errors"));
    } else {
      EXPECT_EQ(request, RequestBodyDigest("{\"ping\":2}"));
      const base::Value::List* errors = end.FindList("errors");
      ASSERT_TRUE(errors);
      ASSERT_EQ(errors->size(), 1u);
      const base::Value::Dict& error = (*errors)[0].GetDict();
      EXPECT_EQ(error.FindInt("category"), 0);
      // The code is the net error, a negative HRESULT.
      EXPECT_LT(*error.FindInt("code"), 0);
      EXPECT_EQ(error.FindInt("extracode1"), 0);
    }
  }
}

TEST_F(NetworkFetcherFactoryTest, FailedPostReportsItsNetError) {
  base::SharedRef<NetworkFetcherFactory> factory = MakeFactory();
  PostResult result = Post(*factory, "http://no-such-host.invalid/", "{}");
  EXPECT_EQ(result.completions, 1);
  EXPECT_LT(result.net_error, 0);
  // No response ever started, so that callback did not run.
  EXPECT_FALSE(result.response_code.has_value());
  // The body is present but empty; a missing one would not compare equal to "".
  EXPECT_EQ(result.body, "");
  EXPECT_EQ(result.etag, "");
  EXPECT_EQ(result.retry_after, -1);
  std::vector<proto::Tarqa4Metric> events = WaitForEvents(1);
  ASSERT_EQ(events.size(), 1u);
  // With no status to report, the telemetry error code is the net error itself.
  EXPECT_EQ(events[0].network_event().error_code(), result.net_error);
}

// An error page is downloaded like any other file: it is saved, its four bytes are counted, and
// the 404 shows only in the response start and in telemetry.
TEST_F(NetworkFetcherFactoryTest, DownloadOfErrorPageIsNoNetError) {
  base::SharedRef<NetworkFetcherFactory> factory = MakeFactory();
  const base::FilePath path = temp_dir_.GetPath().Append(L"page.html");
  DownloadResult result = Download(
      *factory, server_->HttpUrl("/respond?status=404&body=gone"), path);
  EXPECT_EQ(result.completions, 1);
  EXPECT_EQ(result.response_code, 404);
  EXPECT_EQ(result.net_error, 0);
  EXPECT_EQ(result.content_size, 4);
  std::string contents;
  ASSERT_TRUE(base::ReadFileContents(path, &contents));
  EXPECT_EQ(contents, "gone");

  std::vector<proto::Tarqa4Metric> events = WaitForEvents(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].network_event().error_code(), 404);
  EXPECT_EQ(events[0].network_event().response_size(), 4);
  // Downloads write no history.
  test::WaitForBlockingTasks();
  EXPECT_TRUE(test::ReadHistoryLines(history_path_).empty());
}

TEST_F(NetworkFetcherFactoryTest, WithoutLoggerNoTelemetryIsSent) {
  base::SharedRef<NetworkFetcherFactory> factory =
      MakeFactory(std::nullopt, /*with_logger=*/false);
  PostResult result = Post(*factory, server_->HttpUrl("/respond"), "");
  EXPECT_EQ(result.net_error, 0);
  // An event that must not come cannot be waited for. Instead each leg it would travel gets its
  // chance: tasks on this thread, then the blocking work in the pool, then the replies that work
  // posts back here.
  RunFor(base::Milliseconds(300));
  test::WaitForBlockingTasks();
  RunFor(base::Milliseconds(50));
  EXPECT_TRUE(PendingEvents().empty());
}

// The form without telemetry (the ping-only configurator's): the same
// exchanges and the same history, with no reporter behind the fetchers.
TEST_F(NetworkFetcherFactoryTest,
       FormWithoutTelemetryPostsDownloadsAndRecords) {
  // Uses the constructor with the policy alone, where MakeFactory() would pass a logger, if only a
  // null one.
  base::SharedRef<NetworkFetcherFactory> factory(
      new NetworkFetcherFactory(std::nullopt));
  PostResult post =
      Post(*factory,
           server_->HttpUrl(
               "/respond?h=ETag:%22abc%22&h=X-Retry-After:60&body=done"),
           "{\"ping\":3}");
  EXPECT_EQ(post.completions, 1);
  EXPECT_EQ(post.response_code, 200);
  EXPECT_EQ(post.net_error, 0);
  EXPECT_EQ(post.body, "done");
  EXPECT_EQ(post.etag, "\"abc\"");
  EXPECT_EQ(post.retry_after, 60);

  const base::FilePath path = temp_dir_.GetPath().Append(L"page.html");
  DownloadResult download = Download(
      *factory, server_->HttpUrl("/respond?status=404&body=gone"), path);
  EXPECT_EQ(download.completions, 1);
  EXPECT_EQ(download.response_code, 404);
  EXPECT_EQ(download.content_size, 4);

  test::WaitForBlockingTasks();
  std::vector<base::Value::Dict> records =
      test::ReadHistoryRecords(history_path_);
  // Only the POST leaves a pair; the download adds no record.
  ASSERT_EQ(records.size(), 2u);
  for (const base::Value::Dict& record : records) {
    EXPECT_EQ(*record.FindString("eventType"), "POST_REQUEST");
    if (*record.FindString("bound") == "START") {
      EXPECT_EQ(*record.FindString("requestSha256"),
                RequestBodyDigest("{\"ping\":3}"));
    } else {
      EXPECT_EQ(*record.FindString("response"), base::Base64Encode("done"));
    }
  }
}

// The history keeps an answer's size and a bounded excerpt: a long body
// from outside does not fill the disk, and the caller still gets it whole.
TEST_F(NetworkFetcherFactoryTest, HistoryKeepsTheAnswersSizeAndAnExcerpt) {
  base::SharedRef<NetworkFetcherFactory> factory = MakeFactory();
  // The byte at offset i is i % 251. Because 251 is no divisor of the usual block sizes, a lost or
  // repeated block would shift the pattern: offset 256 holds 5, not 0.
  std::string pattern;  // what /bytes sends
  for (int i = 0; i < 200000; ++i) {
    pattern.push_back(static_cast<char>(i % 251));
  }
  // `recorded` is what the history should keep of `body`: a short text whole, a long string inside
  // JSON replaced by its length, and other long data cut so that it fills the excerpt size with
  // three closing dots included.
  struct Case {
    std::string path;
    std::string body;
    std::string recorded;
  } cases[] = {
      {"/respond?body=accepted", "accepted", "accepted"},
      {"/respond?body=%7B%22data%22%3A%5B%7B%22%23text%22%3A%22" +
           std::string(3000, 's') + "%22%7D%5D%7D",
       "{\"data\":[{\"#text\":\"" + std::string(3000, 's') + "\"}]}",
       R"x({"data":[{"#text":"(3000 bytes)"}]})x"},
      {"/bytes?n=200000", pattern,
       pattern.substr(0, kResponseExcerptSize - 3) + "..."},
  };
  std::map<std::string, const Case*> by_request;
  for (const Case& c : cases) {
    // The start of the path makes each request body, and so its digest, different: the first 20
    // characters are enough to tell these three paths apart.
    const std::string request = "{\"path\":\"" + c.path.substr(0, 20) + "\"}";
    by_request[RequestBodyDigest(request)] = &c;
    const PostResult result = Post(*factory, server_->HttpUrl(c.path), request);
    // Compared inside EXPECT_TRUE, so that a mismatch does not print 200000 bytes.
    EXPECT_TRUE(result.body == c.body) << c.path.substr(0, 20);
  }
  test::WaitForBlockingTasks();
  const std::vector<base::Value::Dict> records =
      test::ReadHistoryRecords(history_path_);
  ASSERT_EQ(records.size(), 6u);
  std::map<std::string, const Case*> by_id;
  // Two passes, since the records may come in any order: the START records first tie each event id
  // to its case through the digest, and only then can the END records be checked.
  for (const base::Value::Dict& record : records) {
    if (*record.FindString("bound") == "START") {
      by_id[*record.FindString("eventId")] =
          by_request.at(*record.FindString("requestSha256"));
    }
  }
  for (const base::Value::Dict& record : records) {
    if (*record.FindString("bound") != "END") {
      continue;
    }
    const Case& c = *by_id.at(*record.FindString("eventId"));
    SCOPED_TRACE(c.path.substr(0, 20));
    EXPECT_TRUE(*record.FindString("response") ==
                base::Base64Encode(c.recorded));
    // The size is that of the full body and not of the excerpt: 200000 for the last case.
    EXPECT_EQ(record.FindInt("responseSize"), static_cast<int>(c.body.size()));
  }
}

// An answer refused for its size is recorded with the bytes that came
// before the refusal, in the log, the history and the telemetry alike.
TEST_F(NetworkFetcherFactoryTest, RefusedAnswerKeepsTheBytesReadBeforeIt) {
  base::SharedRef<NetworkFetcherFactory> factory = MakeFactory();
  // Must be in place before the POST, whose refusal writes the line looked for below.
  base::test::ScopedLogCapture log;
  const PostResult result =
      Post(*factory, server_->HttpUrl("/endless"), "{\"big\":1}");
  // The response had started normally; the refusal comes later, while the body is being read.
  EXPECT_EQ(result.response_code, 200);
  EXPECT_EQ(result.net_error, static_cast<int>(0x800700DFu));
  ASSERT_TRUE(result.body);
  // How many bytes arrive before the refusal is not fixed, so the number is only bounded here, by
  // 4 * 1024 * 1024 = 4194304. The log, the telemetry and the history must then all agree on it.
  const size_t read = result.body->size();
  EXPECT_GT(read, 0u);
  EXPECT_LE(read, 4u * 1024 * 1024);
  EXPECT_TRUE(log.Contains(
      "The response body is larger than 4194304 bytes; it is refused after " +
      base::NumberToString(read) + " bytes."));

  std::vector<proto::Tarqa4Metric> events = WaitForEvents(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].network_event().response_size(),
            static_cast<int64_t>(read));
  test::WaitForBlockingTasks();
  const std::vector<base::Value::Dict> records =
      test::ReadHistoryRecords(history_path_);
  ASSERT_EQ(records.size(), 2u);
  for (const base::Value::Dict& record : records) {
    if (*record.FindString("bound") == "END") {
      EXPECT_EQ(record.FindInt("responseSize"), static_cast<int>(read));
      // The refusal is also recorded as an error, next to the size.
      EXPECT_TRUE(record.FindList("errors"));
    }
  }
}

TEST_F(NetworkFetcherFactoryTest, PolicyProxyServesEveryRequest) {
  PolicyProxyConfiguration policy;
  policy.proxy_url = server_->ProxyHostPort();
  base::SharedRef<NetworkFetcherFactory> factory = MakeFactory(policy);
  // The .example domain is reserved for examples, so the answer has to come from the proxy, which
  // is asked for the full URL.
  PostResult result = Post(*factory, "http://updates.example/update", "{}");
  EXPECT_EQ(result.net_error, 0);
  ASSERT_TRUE(result.body);
  // A search limited to position 0: it tests whether the body starts with this text.
  EXPECT_EQ(result.body->rfind("proxied http://updates.example", 0), 0u)
      << *result.body;
}

// The policy is present but names no proxy, which differs from having no policy at all: the
// factory then does not use the automatic proxy configuration.
TEST_F(NetworkFetcherFactoryTest, DirectPolicyConnectsWithoutProxy) {
  base::SharedRef<NetworkFetcherFactory> factory =
      MakeFactory(PolicyProxyConfiguration());
  PostResult result = Post(*factory, server_->HttpUrl("/echo"), "{}");
  EXPECT_EQ(result.net_error, 0);
  ASSERT_TRUE(result.body);
  // The echoed request lists its headers line by line. The line breaks on both sides make the
  // match cover the whole User-Agent line.
  EXPECT_NE(result.body->find("\nUser-Agent: QuorviaUpdater 152.4.0.30\n"),
            std::string::npos)
      << *result.body;
}

TEST_F(NetworkFetcherFactoryTest, SystemScopeSessionIdentityFollowsTheToken) {
  // The test program may not have set up a command line, and the switch below needs one.
  if (!base::CommandLine::HasCurrent()) {
    base::CommandLine::Init(0, nullptr);
  }
  // The switch has to be there only while the factory is made, because its constructor settles the
  // session and the identity for good. It is removed at once, so that later tests run in the scope
  // they expect.
  base::CommandLine::Current()->AppendSwitch("system");
  base::SharedRef<NetworkFetcherFactory> factory = MakeFactory();
  base::CommandLine::Current()->RemoveSwitch("system");
  // Whether a user is logged on depends on the machine, so the expected identity is worked out
  // from the same token query that the factory makes.
  const bool user_logged_on = GetLoggedOnUserToken().has_value();

  PostResult result = Post(*factory, server_->HttpUrl("/respond"), "");
  EXPECT_EQ(result.net_error, 0);
  std::vector<proto::Tarqa4Metric> events = WaitForEvents(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].network_event().session_identity(),
            user_logged_on ? proto::NetworkEvent::SESSION_IDENTITY_USER
                           : proto::NetworkEvent::SESSION_IDENTITY_SYSTEM);
}

TEST_F(NetworkFetcherFactoryTest, DestroyedFetcherNeverCompletes) {
  base::SharedRef<NetworkFetcherFactory> factory = MakeFactory();
  bool completed = false;
  std::unique_ptr<NetworkFetcher> fetcher = factory->Create();
  ASSERT_TRUE(fetcher);
  fetcher->PostRequest(
      url::Url(server_->HttpUrl("/echo")), "{}", "", {},
      base::BindOnce([](int, int64_t) {}), base::BindRepeating([](int64_t) {}),
      base::BindOnce(
          [](bool* completed, std::optional<std::string>, int, std::string,
             std::string, std::string, int64_t) { *completed = true; },
          &completed));
  // Destroyed before this thread's run loop has run, so the completion cannot have been delivered
  // yet.
  fetcher.reset();
  // Gives a completion that was wrongly kept the time to arrive. `completed` is still alive to
  // record it.
  RunFor(base::Milliseconds(500));
  EXPECT_FALSE(completed);
}

// Proxies as an enterprise sets them, through a real proxy server of each
// test's own.
class NetworkFetcherFactoryProxyTest : public NetworkFetcherFactoryTest {
 protected:
  // Null (the test fails) when the proxy cannot be started.
  std::unique_ptr<winhttp::test::TestProxy> StartProxy(
      std::string_view login = {}) {
    // Receives the reason when the start fails; it becomes the message of the failed check.
    std::string error;
    std::unique_ptr<winhttp::test::TestProxy> proxy =
        winhttp::test::TestProxy::Start(*server_, login, &error);
    EXPECT_TRUE(proxy) << error;
    return proxy;
  }

  // A policy with a fixed proxy and nothing else. The text is passed on as it is, so it may also
  // carry a scheme or a list for each kind of URL.
  static PolicyProxyConfiguration FixedServer(const std::string& server) {
    PolicyProxyConfiguration policy;
    policy.proxy_url = server;
    return policy;
  }

  // The HTTPS listener under a name its certificate ("localhost") does not
  // cover.
  std::string HttpsUrlOfOtherHost(std::string_view path) const {
    std::string url = server_->HttpsUrl(path);
    const std::string_view name = "localhost";
    url.replace(url.find(name), name.size(), "127.0.0.1");
    return url;
  }
};

TEST_F(NetworkFetcherFactoryProxyTest, FixedServerCarriesEveryExchange) {
  std::unique_ptr<winhttp::test::TestProxy> proxy = StartProxy();
  ASSERT_TRUE(proxy);
  base::SharedRef<NetworkFetcherFactory> factory =
      MakeFactory(FixedServer(proxy->HostPort()));
  // The test server is shared, so a token of its own lets the test count its requests apart from
  // others.
  const std::string token = winhttp::test::UniqueToken();
  EXPECT_EQ(Post(*factory, server_->HttpsUrl("/echo?check-" + token), "{}")
                .response_code,
            200);
  const DownloadResult download =
      Download(*factory, server_->HttpsUrl("/bytes?n=4096&" + token),
               temp_dir_.GetPath().Append(L"package.crx3"));
  EXPECT_EQ(download.net_error, 0);
  EXPECT_EQ(download.response_code, 200);
  EXPECT_EQ(Post(*factory, server_->HttpsUrl("/echo?ping-" + token), "{}")
                .response_code,
            200);
  // Each exchange has a tunnel of its own: none is kept for the next.
  EXPECT_EQ(proxy->CountRequests("CONNECT localhost:"), 3);
  // The proxy sees only the CONNECT line of an HTTPS exchange and not the path inside the tunnel,
  // so the token can be counted only at the server.
  EXPECT_EQ(server_->CountRequests(token), 3);
}

TEST_F(NetworkFetcherFactoryProxyTest, ProxyThatIsDownFailsFast) {
  // Not a proxy that was stopped: its freed port may be any server's by the
  // time the request goes out.
  std::string error;
  std::unique_ptr<winhttp::test::TestProxy> proxy =
      winhttp::test::TestProxy::StartDown(*server_, &error);
  ASSERT_TRUE(proxy) << error;
  base::SharedRef<NetworkFetcherFactory> factory =
      MakeFactory(FixedServer(proxy->HostPort()));
  const base::TimeTicks start = base::TimeTicks::Now();
  PostResult result = Post(*factory, server_->HttpsUrl("/echo"), "{}");
  // Far below the 60 seconds of the helper's timeout: a refused connection must be reported at
  // once and not be waited out.
  EXPECT_LT(base::TimeTicks::Now() - start, base::Seconds(10));
  EXPECT_EQ(result.net_error,
            static_cast<int>(HRESULT_FROM_WIN32(ERROR_WINHTTP_CANNOT_CONNECT)));
  EXPECT_FALSE(result.response_code);
}

// A fixed proxy written with a scheme, or for one kind of URL only.
TEST_F(NetworkFetcherFactoryProxyTest, FixedServerWithOrWithoutScheme) {
  std::unique_ptr<winhttp::test::TestProxy> proxy = StartProxy();
  ASSERT_TRUE(proxy);
  const std::string host_port = proxy->HostPort();
  // A plain address serves all URLs, whereas a list names a proxy for each scheme, in upper or
  // lower case. As the request is an HTTP one, the https entries must play no part in it.
  const struct {
    std::string server;
    bool proxied;
  } cases[] = {
      {host_port, true},
      {"http://" + host_port, true},
      {"http=" + host_port, true},
      {"HTTP=http://" + host_port, true},
      {"http=" + host_port + ";https=127.0.0.1:9", true},
      // For HTTPS URLs only: this HTTP one goes direct.
      {"https=" + host_port, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    base::SharedRef<NetworkFetcherFactory> factory =
        MakeFactory(FixedServer(c.server));
    const std::string token = winhttp::test::UniqueToken();
    PostResult result =
        Post(*factory, server_->HttpUrl("/echo?" + token), "{}");
    EXPECT_EQ(result.net_error, 0);
    EXPECT_EQ(result.response_code, 200);
    // An HTTP request is sent to the proxy with its full URL, so here the proxy sees the token
    // too.
    EXPECT_EQ(proxy->CountRequests(token), c.proxied ? 1 : 0);
    // The server gets the request exactly once in either case, through the proxy or directly.
    EXPECT_EQ(server_->CountRequests(token), 1);
  }
}

TEST_F(NetworkFetcherFactoryProxyTest, PacScriptPicksTheProxyOfEachRequest) {
  std::unique_ptr<winhttp::test::TestProxy> proxy = StartProxy();
  ASSERT_TRUE(proxy);
  PolicyProxyConfiguration policy;
  // The server answers this URL with a script that names the proxy given in the query.
  policy.proxy_pac_url = server_->HttpUrl("/pac?proxy=" + proxy->HostPort());
  base::SharedRef<NetworkFetcherFactory> factory = MakeFactory(policy);
  const std::string token = winhttp::test::UniqueToken();
  PostResult result;
  {
    // The line that names the chosen proxy is a verbose one, so verbose logging must be on while
    // the POST runs.
    base::test::ScopedVerboseLogging verbose;
    base::test::ScopedLogCapture capture;
    result = Post(*factory, server_->HttpUrl("/echo?" + token), "{}");
    EXPECT_TRUE(
        capture.Contains("Setting proxy: access type=named proxy, "
                         "proxy=" +
                         proxy->HostPort() + ", bypass=null"));
  }
  EXPECT_EQ(result.response_code, 200);
  EXPECT_EQ(proxy->CountRequests(token), 1);
}

// Puts the WinHTTP default proxy of the machine back as it was.
class ScopedDefaultProxy {
 public:
  ScopedDefaultProxy() {
    WINHTTP_PROXY_INFO info = {};
    saved_ = ::WinHttpGetDefaultProxyConfiguration(&info);
    // Takes over the strings that WinHTTP allocated for the old settings, so that they last until
    // the destructor writes them back.
    previous_ = winhttp::ScopedWinHttpProxyInfo(info);
  }
  ScopedDefaultProxy(const ScopedDefaultProxy&) = delete;
  ScopedDefaultProxy& operator=(const ScopedDefaultProxy&) = delete;
  ~ScopedDefaultProxy() {
    // Settings that could not be read are not written back; Set() has then changed nothing either.
    if (saved_) {
      WINHTTP_PROXY_INFO info = previous_.get();
      ::WinHttpSetDefaultProxyConfiguration(&info);
    }
  }

  bool Set(const std::wstring& server) {
    // Refuses to change what the destructor could not restore.
    if (!saved_) {
      return false;
    }
    // The structure's field is not const, though the call only reads the text.
    WINHTTP_PROXY_INFO info = {WINHTTP_ACCESS_TYPE_NAMED_PROXY,
                               const_cast<wchar_t*>(server.c_str()), nullptr};
    return ::WinHttpSetDefaultProxyConfiguration(&info);
  }

 private:
  bool saved_ = false;
  winhttp::ScopedWinHttpProxyInfo previous_;
};

TEST_F(NetworkFetcherFactoryProxyTest, SystemDefaultProxyServesWithoutPolicy) {
  std::unique_ptr<winhttp::test::TestProxy> proxy = StartProxy();
  ASSERT_TRUE(proxy);
  PostResult result;
  const std::string token = winhttp::test::UniqueToken();
  {
    // Lives in a block of its own, so the machine's setting is back before the checks below, and
    // also when the assertion on the next lines ends the test early.
    ScopedDefaultProxy default_proxy;
    ASSERT_TRUE(default_proxy.Set(base::ConvertUTF8ToWide(proxy->HostPort())))
        << ::GetLastError();
    // Made while the changed default is in force, and without a policy, so that the choice of
    // proxy is left to Windows.
    base::SharedRef<NetworkFetcherFactory> factory = MakeFactory();
    result = Post(*factory, server_->HttpUrl("/echo?" + token), "{}");
  }
  // Holds with or without the proxy, as the server can also be reached directly; only the count at
  // the end proves which way the request went.
  EXPECT_EQ(result.response_code, 200);
  SKIP_UNDER_WINE(
      "WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY ignores the WinHTTP default proxy");
  EXPECT_EQ(proxy->CountRequests(token), 1);
}

TEST_F(NetworkFetcherFactoryProxyTest, TunnelServesOnlyTheHostItWasOpenedFor) {
  std::unique_ptr<winhttp::test::TestProxy> proxy = StartProxy();
  ASSERT_TRUE(proxy);
  base::SharedRef<NetworkFetcherFactory> factory =
      MakeFactory(FixedServer(proxy->HostPort()));
  // Opens the first tunnel, with a host name that the certificate covers.
  EXPECT_EQ(Post(*factory, server_->HttpsUrl("/echo"), "{}").response_code,
            200);
  // Another host through the same proxy, as the telemetry and feature-flag
  // hosts follow the update host: it gets a tunnel of its own, and the
  // update host's certificate does not pass for it.
  PostResult other = Post(*factory, HttpsUrlOfOtherHost("/echo"), "{}");
  EXPECT_EQ(proxy->CountRequests("CONNECT 127.0.0.1:"), 1);
  // The second host gets its tunnel but then fails the certificate check, so no HTTP response ever
  // starts.
  EXPECT_FALSE(other.response_code);
  EXPECT_LT(other.net_error, 0);
  SKIP_UNDER_WINE(
      "a certificate that does not name the host fails the request with "
      "ERROR_WINHTTP_SECURE_CHANNEL_ERROR");
  EXPECT_EQ(other.net_error,
            static_cast<int>(HRESULT_FROM_WIN32(ERROR_WINHTTP_SECURE_FAILURE)));
}

TEST_F(NetworkFetcherFactoryProxyTest, ProxyLoginRequestIsA407) {
  std::unique_ptr<winhttp::test::TestProxy> proxy = StartProxy("user:secret");
  ASSERT_TRUE(proxy);
  base::SharedRef<NetworkFetcherFactory> factory =
      MakeFactory(FixedServer(proxy->HostPort()));
  // The HTTPS case comes last, so skipping it under Wine leaves the HTTP case already checked.
  const struct {
    std::string url;
    bool wine_gap;
  } cases[] = {
      {server_->HttpUrl("/echo"), false},
      {server_->HttpsUrl("/echo"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // No body: the proxy answers 407 and closes without reading one, and a
    // close with unread bytes resets the connection, which can reach the
    // client before the answer does.
    base::test::ScopedLogCapture log;
    PostResult result = Post(*factory, c.url, "");
    if (c.wine_gap && base::test::IsRunningUnderWine()) {
      // What the log then says of it names both causes.
      EXPECT_EQ(result.net_error, static_cast<int>(HRESULT_FROM_WIN32(
                                      ERROR_WINHTTP_SECURE_CHANNEL_ERROR)));
      EXPECT_TRUE(
          log.Contains("The exchange through the proxy failed "
                       "(0x80072f7d): TLS error or proxy "
                       "authentication required."));
      SKIP_UNDER_WINE(
          "a 407 answer to CONNECT fails the request with "
          "ERROR_WINHTTP_SECURE_CHANNEL_ERROR");
    }
    // A refused login is an ordinary HTTP answer: the caller sees status 407 and no net error, and
    // for an HTTPS URL the 407 is the answer to the CONNECT.
    EXPECT_EQ(result.net_error, 0);
    EXPECT_EQ(result.response_code, 407);
  }
}

TEST_F(NetworkFetcherFactoryTest, LogNamesTheSourceOfTheProxyPolicy) {
  const struct {
    std::string source;
    std::string line;
  } cases[] = {
      {"Group Policy",
       "Using policy configuration for proxy from Group Policy."},
      {"Device Management", "Using cloud policy configuration for proxy."},
      {"", "Using policy configuration for proxy."},
  };
  for (const auto& c : cases) {
    PolicyProxyConfiguration policy;
    policy.source = c.source;
    base::test::ScopedVerboseLogging verbose;
    base::test::ScopedLogCapture capture;
    // The factory is dropped at once: the line is logged by its constructor, and no exchange is
    // needed.
    MakeFactory(policy);
    EXPECT_TRUE(capture.Contains(c.line)) << c.source;
    // Checked both ways: the cloud wording must appear for this source and must be missing for the
    // others.
    EXPECT_EQ(capture.Contains("Using cloud policy configuration for proxy."),
              c.source == "Device Management")
        << c.source;
  }
}

TEST(ConnectivityCostHintTest, IsOneOfTheFourCosts) {
  std::optional<int32_t> cost = GetNetworkConnectivityCostHint();
  // Placed before the assertion, because without the function the query returns nothing.
  SKIP_UNDER_WINE("iphlpapi.dll has no GetNetworkConnectivityHint");
  ASSERT_TRUE(cost);
  // The hint is a number from 0 to 3; anything else would point to a wrong structure layout.
  EXPECT_GE(*cost, 0);
  EXPECT_LE(*cost, 3);
}

}  // namespace
}  // namespace updater
