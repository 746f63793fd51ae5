/*
 * Drives OtelHttpClient from session to handler, mostly against a test server and once with a
 * fetcher that records its arguments and answers by itself. Send is the common path: it makes a
 * session and a request, lets the test fill it, sends it and blocks until RecordingHandler has
 * stored an event or a response for the test to read. SplitEcho takes the server's echo apart so
 * that header lines can be counted in their exact spelling. The factory slot is process-wide and
 * outlives a test, so TearDown empties it, and the last test relies on finding it empty.
 */
#include "ferrow/updater/otel_http_client.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/functional/bind.h"
#include "base/memory/ref_counted.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/single_thread_task_executor.h"
#include "base/test/check_death.h"
#include "base/test/scoped_thread_pool.h"
#include "brisel/updater/net/network_fetcher_factory.h"
#include "brisel/updater/test/event_history_test_util.h"
#include "components/winhttp/test/test_server.h"
#include "gtest/gtest.h"
#include "third_party/zlib/zembla/compression_utils.h"
#include "url/url.h"

namespace ferrow {
namespace {

// What the library's handler was told: one event or one response.
class RecordingHandler : public otel_http::EventHandler {
 public:
  void OnResponse(otel_http::Response& response) noexcept override {
    base::AutoLock lock(lock_);
    status_ = response.GetStatusCode();
    const otel_http::Body& body = response.GetBody();
    // Copied because the client's response object is gone once the handler returns.
    body_.assign(body.begin(), body.end());
    int visited = 0;
    response.ForEachHeader([&](opentelemetry::nostd::string_view,
                               opentelemetry::nostd::string_view) {
      ++visited;
      return true;
    });
    headers_visited_ = visited;
    // Signalled after the fields are set, so a test that has returned from Wait reads complete
    // values.
    told_.Signal();
  }
  void OnEvent(otel_http::SessionState state,
               opentelemetry::nostd::string_view reason) noexcept override {
    base::AutoLock lock(lock_);
    state_ = state;
    reason_.assign(reason.data(), reason.size());
    told_.Signal();
  }

  void Wait() { told_.Wait(FROM_HERE); }
  bool told() { return told_.IsSignaled(); }

  // Empty unless OnEvent was called, just as status() is empty unless OnResponse was; tests use
  // this to tell which of the two came.
  std::optional<otel_http::SessionState> state() {
    base::AutoLock lock(lock_);
    return state_;
  }
  std::string reason() {
    base::AutoLock lock(lock_);
    return reason_;
  }
  std::optional<int> status() {
    base::AutoLock lock(lock_);
    return status_;
  }
  std::string body() {
    base::AutoLock lock(lock_);
    return body_;
  }
  int headers_visited() {
    base::AutoLock lock(lock_);
    return headers_visited_;
  }

 private:
  // Guards the fields below: outcomes of a fetch arrive on a pool thread, while the test reads
  // them on its own.
  base::Lock lock_;
  base::WaitableEvent told_;
  std::optional<otel_http::SessionState> state_;
  std::string reason_;
  std::optional<int> status_;
  std::string body_;
  // Starts at -1 so that a response whose header walk visits nothing, which stores 0, differs from
  // no response at all.
  int headers_visited_ = -1;
};

class OtelHttpClientTest : public testing::Test {
 protected:
  void SetUp() override {
    server_ = winhttp::test::TestServer::Get();
    // A fatal failure in SetUp keeps the test body from running, so the tests can use `server_`
    // without checking it again.
    ASSERT_TRUE(server_) << "the test server is not running";
    factory_ = base::MakeSharedRef<updater::NetworkFetcherFactory>(std::nullopt,
                                                                   nullptr);
  }

  void TearDown() override {
    // A callback left in the slot would still be there for the next test in this process.
    UnregisterNetworkFetcherCreateCallback();
    updater::test::WaitForBlockingTasks();
  }

  // The bound reference keeps the network fetcher factory alive for as long as any client holds
  // the callback; each run makes a new fetcher.
  updater::NetworkFetcherCreateCallback FetcherCreate() {
    return base::BindRepeating(
        [](base::SharedRef<updater::NetworkFetcherFactory> factory) {
          return factory->Create();
        },
        factory_);
  }

  // Sends `request` filled by `fill` on a new session of `url` and waits
  // until the handler has been told.
  template <typename Fill>
  std::shared_ptr<RecordingHandler> Send(OtelHttpClient& client,
                                         const std::string& url,
                                         Fill fill) {
    std::shared_ptr<otel_http::Session> session = client.CreateSession(url);
    std::shared_ptr<otel_http::Request> request = session->CreateRequest();
    request->SetMethod(otel_http::Method::Post);
    fill(*request);
    auto handler = std::make_shared<RecordingHandler>();
    session->SendRequest(handler);
    // Waiting for the handler first matters: FinishSession can return before the handler has been
    // told. Once it has been told, the session's event is already signalled and the two checks
    // below pass without waiting.
    handler->Wait();
    EXPECT_TRUE(session->FinishSession());
    EXPECT_FALSE(session->IsSessionActive());
    return handler;
  }

  // The header lines and the body that /echo sent back.
  static void SplitEcho(const std::string& echo,
                        std::vector<std::string>* headers,
                        std::string* body) {
    // The blank line ends the headers, and the first line of the echo is skipped. For "L\nA: b\nC:
    // d\n\nhi", `end` is 11 and `pos` starts at 2; the loop stores "A: b" and "C: d", stops at 12,
    // and the body from 13 on is "hi".
    const size_t end = echo.find("\n\n");
    // A failure here leaves this helper but not the calling test, which then goes on with both
    // outputs empty.
    ASSERT_NE(end, std::string::npos) << echo;
    size_t pos = echo.find('\n') + 1;
    while (pos < end) {
      const size_t eol = echo.find('\n', pos);
      headers->push_back(echo.substr(pos, eol - pos));
      pos = eol + 1;
    }
    *body = echo.substr(end + 2);
  }

  static int CountLines(const std::vector<std::string>& lines,
                        const std::string& prefix) {
    int n = 0;
    for (const std::string& line : lines) {
      // With start position 0, rfind matches at the very beginning of the line or not at all. The
      // comparison is case-sensitive, which the gzip test depends on.
      n += line.rfind(prefix, 0) == 0;
    }
    return n;
  }

  base::SingleThreadTaskExecutor executor_;
  base::test::ScopedThreadPool thread_pool_;
  const winhttp::test::TestServer* server_ = nullptr;
  base::SharedRef<updater::NetworkFetcherFactory> factory_;
};

// What one POST handed to the fetcher; answered 202 with "ok".
struct PostRecord {
  std::string url;
  std::string body;
  std::string content_type;
  std::map<std::string, std::string> headers;
};

// Answers inside PostRequest, without any network. The record is shared with the test because the
// fetcher itself is destroyed when the fetch ends.
class RecordingFetcher : public updater::NetworkFetcher {
 public:
  explicit RecordingFetcher(std::shared_ptr<PostRecord> record)
      : record_(std::move(record)) {}
  void PostRequest(const url::Url& url,
                   const std::string& post_data,
                   const std::string& content_type,
                   const std::map<std::string, std::string>& headers,
                   ResponseStartedCallback response_started,
                   ProgressCallback,
                   PostRequestCompleteCallback complete) override {
    *record_ = {url.UrlSpec(), post_data, content_type, headers};
    // The status has to be reported before completion, since the client reads it while handling
    // completion.
    std::move(response_started).Run(202, 2);
    // This must stay the last step: the callback owns this fetcher, so no member may be touched
    // after it has run.
    std::move(complete).Run("ok", 0, "", "", "", -1);
  }
  base::OnceClosure DownloadToFile(const url::Url&,
                                   const base::FilePath&,
                                   ResponseStartedCallback,
                                   ProgressCallback,
                                   DownloadToFileCompleteCallback) override {
    return base::BindOnce([] {});
  }

 private:
  const std::shared_ptr<PostRecord> record_;
};

// Covers the way from AddHeader and ReplaceHeader to the arguments of PostRequest, using the
// recording fetcher so that the exact map can be compared.
TEST_F(OtelHttpClientTest, HeaderRulesReachTheFetcher) {
  auto record = std::make_shared<PostRecord>();
  OtelHttpClient client(base::BindRepeating(
      [](std::shared_ptr<PostRecord> record)
          -> std::unique_ptr<updater::NetworkFetcher> {
        return std::make_unique<RecordingFetcher>(record);
      },
      record));
  auto handler = Send(
      client, "https://gateway.example/otel-v2/v1/logs", [](auto& request) {
        // This does not affect where the POST goes; the URL checked below is the one given to the
        // session.
        request.SetUri("otel-v2/v1/logs");
        otel_http::Body body = {'h', 'i'};
        request.SetBody(body);
        request.AddHeader("content-type", "application/x-protobuf");
        request.AddHeader("X-One", "first");
        // The request keeps both values of X-One, but the fetcher's map takes one per name, so
        // `second` is dropped when the headers are copied.
        request.AddHeader("X-One", "second");
        request.AddHeader("X-Case", "upper");
        request.AddHeader("x-case", "lower");
        request.AddHeader("X-Gone", "a");
        request.AddHeader("x-gone", "b");
        // Removes both earlier spellings, so neither `a` nor `b` reaches the fetcher.
        request.ReplaceHeader("X-GONE", "c");
        request.ReplaceHeader("Content-Type", "text/plain");
      });
  EXPECT_EQ(handler->status(), 202);
  EXPECT_EQ(handler->body(), "ok");
  EXPECT_EQ(handler->headers_visited(), 0);
  EXPECT_EQ(record->url, "https://gateway.example/otel-v2/v1/logs");
  EXPECT_EQ(record->body, "hi");
  // The last Content-Type, never among the headers.
  EXPECT_EQ(record->content_type, "text/plain");
  // X-Case and x-case are both expected because the fetcher's map compares bytes; the request's
  // own headers treat them as one name with two values.
  const std::map<std::string, std::string> expected = {{"X-Case", "upper"},
                                                       {"X-GONE", "c"},
                                                       {"X-One", "first"},
                                                       {"x-case", "lower"}};
  EXPECT_EQ(record->headers, expected);
}

TEST_F(OtelHttpClientTest, ARealExchangeCarriesBodyAndHeaders) {
  OtelHttpClient client(FetcherCreate());
  auto handler = Send(client, server_->HttpsUrl("/echo"), [](auto& request) {
    otel_http::Body body = {'h', 'i'};
    request.SetBody(body);
    request.AddHeader("Content-Type", "application/x-protobuf");
    request.AddHeader("Authorization", "Basic abc=");
  });
  ASSERT_EQ(handler->status(), 200);
  std::vector<std::string> headers;
  std::string body;
  SplitEcho(handler->body(), &headers, &body);
  EXPECT_EQ(headers.empty(), false);
  EXPECT_EQ(body, "hi");
  // Exactly one line shows that the content type, passed as its own argument, is not sent a second
  // time as a header.
  EXPECT_EQ(CountLines(headers, "Content-Type: application/x-protobuf"), 1);
  EXPECT_EQ(CountLines(headers, "Authorization: Basic abc="), 1);
}

TEST_F(OtelHttpClientTest, GzipBodyReplacesAnyEncodingHeader) {
  OtelHttpClient client(FetcherCreate());
  std::string text;
  // Repetitive text that gzip shrinks well: 2000 records of 8 fixed characters plus 6890 digits
  // make 22890 bytes, so the size comparison below has ample room.
  for (int i = 0; i < 2000; ++i) {
    text += "record " + std::to_string(i) + ";";
  }
  auto handler = Send(client, server_->HttpsUrl("/echo"), [&](auto& request) {
    otel_http::Body body(text.begin(), text.end());
    request.SetBody(body);
    request.ReplaceHeader("Content-Type", "application/x-protobuf");
    // Added in lower case on purpose: the client must drop it by name whatever its case, then add
    // its own Content-Encoding.
    request.AddHeader("content-encoding", "identity");
    request.SetCompression(otel_http::Compression::kGzip);
  });
  ASSERT_EQ(handler->status(), 200);
  std::vector<std::string> headers;
  std::string body;
  SplitEcho(handler->body(), &headers, &body);
  EXPECT_EQ(CountLines(headers, "Content-Encoding: gzip"), 1);
  // The lower-case prefix does not match the client's own header, so this counts leftovers of the
  // caller's one.
  EXPECT_EQ(CountLines(headers, "content-encoding"), 0);
  EXPECT_LT(body.size(), text.size());
  std::string plain;
  ASSERT_TRUE(compression::GzipUncompress(body, &plain));
  EXPECT_EQ(plain, text);
}

// A 503 is an answer from the server, so it arrives through OnResponse and no session state is
// recorded.
TEST_F(OtelHttpClientTest, AnHttpStatusIsAResponseWithItsBody) {
  OtelHttpClient client(FetcherCreate());
  auto handler = Send(
      client, server_->HttpUrl("/respond?status=503&body=busy"),
      [](auto& request) { request.AddHeader("Content-Type", "text/plain"); });
  EXPECT_FALSE(handler->state());
  EXPECT_EQ(handler->status(), 503);
  EXPECT_EQ(handler->body(), "busy");
}

// Walks through the refusals made before a fetch is posted, then a fetch without a fetcher, then
// one that fails on the network. Each must give one event with its state and reason, and no
// response.
TEST_F(OtelHttpClientTest, EachFailureHasItsReason) {
  struct Case {
    const char* name;
    std::string url;
    bool create_request;
    bool content_type;
    bool null_fetcher;
    otel_http::SessionState state;
    std::string reason;
  } cases[] = {
      {"no request", server_->HttpUrl("/echo"), false, true, false,
       otel_http::SessionState::CreateFailed, "no request configured"},
      {"invalid url", "no url at all", true, true, false,
       otel_http::SessionState::CreateFailed,
       "invalid URL: no url at all + v1/logs"},
      {"no content type", server_->HttpUrl("/echo"), true, false, false,
       otel_http::SessionState::CreateFailed, "missing Content-Type header"},
      {"no fetcher", server_->HttpUrl("/echo"), true, true, true,
       otel_http::SessionState::CreateFailed,
       "NetworkFetcherFactory::Create() returned null"},
      // Nothing listens on port 1.
      {"network error", "http://127.0.0.1:1/v1/logs", true, true, false,
       otel_http::SessionState::SendFailed, "net_error="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OtelHttpClient client(c.null_fetcher ? base::BindRepeating([]() {
      return std::unique_ptr<updater::NetworkFetcher>();
    })
                                         : FetcherCreate());
    std::shared_ptr<otel_http::Session> session = client.CreateSession(c.url);
    // Without this call the session has no request at all, so the content_type flag of that row
    // has no effect.
    if (c.create_request) {
      std::shared_ptr<otel_http::Request> request = session->CreateRequest();
      // The value shows up in the invalid-URL reason: "invalid URL: " plus the session's URL, " +
      // " and this text.
      request->SetUri("v1/logs");
      if (c.content_type) {
        request->AddHeader("Content-Type", "application/x-protobuf");
      }
    }
    auto handler = std::make_shared<RecordingHandler>();
    session->SendRequest(handler);
    // Refusals come at once, on the caller's thread.
    if (c.state == otel_http::SessionState::CreateFailed && !c.null_fetcher) {
      EXPECT_TRUE(handler->told());
      EXPECT_FALSE(session->IsSessionActive());
    }
    // A failed fetch still lets a waiting FinishSession return.
    EXPECT_TRUE(session->FinishSession());
    // FinishSession may return just before the handler is called, so the recorded values can be
    // read only after this wait.
    handler->Wait();
    EXPECT_EQ(handler->state(), c.state);
    // Compares a prefix, because the network error's number is left open; the block below checks
    // that some number other than 0 follows "net_error=".
    EXPECT_EQ(handler->reason().rfind(c.reason, 0), 0u) << handler->reason();
    if (c.state == otel_http::SessionState::SendFailed) {
      EXPECT_GT(handler->reason().size(), c.reason.size());
      EXPECT_NE(handler->reason(), "net_error=0");
    }
    EXPECT_FALSE(handler->status());
  }
}

TEST_F(OtelHttpClientTest, WithoutAHandlerNothingIsSent) {
  OtelHttpClient client(FetcherCreate());
  // The token in the query lets the server count this test's requests apart from those of other
  // tests.
  const std::string token = winhttp::test::UniqueToken();
  std::shared_ptr<otel_http::Session> session =
      client.CreateSession(server_->HttpUrl("/echo?" + token));
  session->CreateRequest()->AddHeader("Content-Type", "text/plain");
  session->SendRequest(nullptr);
  // The event was never reset, so the session is still idle and FinishSession returns at once.
  EXPECT_FALSE(session->IsSessionActive());
  EXPECT_TRUE(session->FinishSession());
  EXPECT_EQ(server_->CountRequests(token), 0);
}

// Follows the session count through reuse, a new URL, finishing and cancelling. A session is
// reused only if its URL matches, nobody but the client holds it and no fetch is running.
TEST_F(OtelHttpClientTest, SessionsStayUntilAllFinishAndIdleOnesServeAgain) {
  OtelHttpClient client(FetcherCreate());
  // A session that never sent finishes at once.
  std::shared_ptr<otel_http::Session> idle =
      client.CreateSession(server_->HttpUrl("/echo"));
  EXPECT_FALSE(idle->IsSessionActive());
  EXPECT_TRUE(idle->FinishSession());
  EXPECT_TRUE(idle->CancelSession());
  // Held by its caller, it is not handed out again.
  std::shared_ptr<otel_http::Session> second =
      client.CreateSession(server_->HttpUrl("/echo"));
  EXPECT_NE(idle, second);
  EXPECT_EQ(client.session_count_for_testing(), 2u);
  idle.reset();
  second.reset();
  // Released and idle, one of them serves the next export.
  std::shared_ptr<otel_http::Session> again =
      client.CreateSession(server_->HttpUrl("/echo"));
  // Still 2: one of the two released sessions was handed out again instead of a third being made.
  EXPECT_EQ(client.session_count_for_testing(), 2u);
  again.reset();
  // Many exports in a row keep the map small.
  for (int i = 0; i < 5; ++i) {
    Send(client, server_->HttpUrl("/echo"), [](auto& request) {
      request.AddHeader("Content-Type", "text/plain");
    });
  }
  // Send lets go of its session on return, so each of the five rounds found an idle one for this
  // URL.
  EXPECT_EQ(client.session_count_for_testing(), 2u);
  // A session of another URL is a new one.
  auto other = client.CreateSession(server_->HttpUrl("/respond"));
  EXPECT_EQ(client.session_count_for_testing(), 3u);
  EXPECT_TRUE(client.FinishAllSessions());
  EXPECT_EQ(client.session_count_for_testing(), 0u);
  // The returned pointer is dropped at once, but the client's map keeps the session, so there is
  // one for CancelAllSessions to remove.
  client.CreateSession(server_->HttpUrl("/echo"));
  EXPECT_TRUE(client.CancelAllSessions());
  EXPECT_EQ(client.session_count_for_testing(), 0u);
}

TEST_F(OtelHttpClientTest, FinishAllSessionsWaitsForTheFetchInFlight) {
  OtelHttpClient client(FetcherCreate());
  // The test keeps its own reference, so the session can still be queried after FinishAllSessions
  // has emptied the map.
  std::shared_ptr<otel_http::Session> session =
      client.CreateSession(server_->HttpUrl("/echo"));
  session->CreateRequest()->AddHeader("Content-Type", "text/plain");
  auto handler = std::make_shared<RecordingHandler>();
  session->SendRequest(handler);
  EXPECT_TRUE(client.FinishAllSessions());
  // The event is signalled before the handler is told; the response follows.
  handler->Wait();
  EXPECT_EQ(handler->status(), 200);
  EXPECT_FALSE(session->IsSessionActive());
}

TEST_F(OtelHttpClientTest, TheFactoryMakesAClientPerCallWhileRegistered) {
  std::unique_ptr<NetworkFetcherCreateCallbackRegistration> registration =
      RegisterNetworkFetcherCreateCallback(FetcherCreate());
  std::shared_ptr<otel_http::HttpClientFactory> factory =
      GetOtelHttpClientFactory();
  std::shared_ptr<otel_http::HttpClient> first = factory->Create();
  // The overload taking thread instrumentation ignores its argument, so null will do here.
  std::shared_ptr<otel_http::HttpClient> second = factory->Create(nullptr);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_NE(first, second);
  // The cast holds because the registered factory makes OtelHttpClient objects; Send needs that
  // type.
  auto* client = static_cast<OtelHttpClient*>(first.get());
  auto handler = Send(*client, server_->HttpUrl("/echo"), [](auto& request) {
    request.AddHeader("Content-Type", "text/plain");
  });
  EXPECT_EQ(handler->status(), 200);
  EXPECT_FALSE(factory->CreateSync());
}

TEST_F(OtelHttpClientTest, TheFactoryAfterUnregistrationEndsTheProcess) {
  // Obtained before the callback is registered and removed, which shows that the factory object
  // looks at the slot when Create runs, not when it is made.
  std::shared_ptr<otel_http::HttpClientFactory> factory =
      GetOtelHttpClientFactory();
  // Resetting the returned registration at once runs its destructor, which empties the slot again.
  RegisterNetworkFetcherCreateCallback(FetcherCreate()).reset();
  EXPECT_CHECK_DEATH(factory->Create());
}

// Nothing is registered in this test, so Create meets an empty slot and its CHECK fails.
TEST_F(OtelHttpClientTest, AnEmptySlotEndsTheProcess) {
  EXPECT_CHECK_DEATH(GetOtelHttpClientFactory()->Create());
}

}  // namespace
}  // namespace ferrow
