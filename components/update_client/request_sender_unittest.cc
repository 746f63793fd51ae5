/*
 * Tests which URLs and keys a send uses and what it reports, mostly by real exchanges with a local
 * test server. The fixture's Send makes a sender, runs the loop until the callback quits it, runs
 * on a little longer and expects exactly one call. The tests then compare the recorded result, the
 * server's log of what reached it and the captured log lines. Server log entries pile up within a
 * test until NewToken starts a new count. For endings that are hard to get from a real transport,
 * a stub factory hands out scripted fetchers or none.
 */
#include "components/update_client/request_sender.h"

#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/feature_list.h"
#include "base/features.h"
#include "base/functional/bind.h"
#include "base/memory/ref_counted.h"
#include "base/run_loop.h"
#include "base/strings/string_number_conversions.h"
#include "base/task/current_task_runner.h"
#include "base/task/single_thread_task_executor.h"
#include "base/test/run_loop_util.h"
#include "base/test/scoped_feature_state.h"
#include "base/test/scoped_histogram_capture.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/scoped_thread_pool.h"
#include "base/test/wine.h"
#include "base/time/time.h"
#include "brisel/updater/net/network.h"
#include "brisel/updater/net/network_fetcher_factory.h"
#include "brisel/updater/net/response_excerpt.h"
#include "components/update_client/cup_signer.h"
#include "components/update_client/protocol_parser_json.h"
#include "components/update_client/protocol_request.h"
#include "components/update_client/protocol_serializer_json.h"
#include "components/update_client/test/local_update_server.h"
#include "components/update_client/test/update_server_exchange.h"
#include "components/winhttp/test/run_loop_util.h"
#include "components/winhttp/test/test_server.h"
#include "gtest/gtest.h"
#include "url/url.h"

namespace update_client {
namespace {

// The starting error 1 and retry-after -2 are values no test expects, so a callback that never ran
// cannot pass for a result.
struct SendResult {
  int calls = 0;
  int error = 1;
  std::string response;
  int retry_after = -2;
};

// A fetcher that ends every POST as told: with or without an HTTP status,
// a network error and an X-Retry-After value. With no status and no error
// it is what a transport that loses the answer may report.
struct Script {
  // Without a value the started callback is not run and the completion gets no body.
  std::optional<int> response_code;
  int net_error = 0;
  // -1 stands for an answer without the header; 0 is a value a server can send.
  int64_t retry_after = -1;
};

class ScriptedFetcher : public updater::NetworkFetcher {
 public:
  explicit ScriptedFetcher(Script script) : script_(script) {}

  void PostRequest(const url::Url&,
                   const std::string&,
                   const std::string&,
                   const std::map<std::string, std::string>&,
                   ResponseStartedCallback started,
                   ProgressCallback,
                   PostRequestCompleteCallback complete) override {
    // The status is reported before the completion is even posted, as the sender has to know it
    // when the exchange ends. The length 2 is that of the body "{}".
    if (script_.response_code) {
      std::move(started).Run(*script_.response_code, 2);
    }
    // Posted, so that PostRequest has returned before the completion runs. The three empty strings
    // are the ETag, the server proof and the cookie.
    base::CurrentSequencedTaskRunner()->PostTask(
        FROM_HERE,
        base::BindOnce(std::move(complete),
                       script_.response_code ? std::optional<std::string>("{}")
                                             : std::nullopt,
                       script_.net_error, "", "", "", script_.retry_after));
  }
  base::OnceClosure DownloadToFile(const url::Url&,
                                   const base::FilePath&,
                                   ResponseStartedCallback,
                                   ProgressCallback,
                                   DownloadToFileCompleteCallback) override {
    // The callbacks are dropped without being run, and the cancel closure does nothing: a sender
    // only posts.
    return base::BindOnce([] {});
  }

 private:
  const Script script_;
};

// Makes no fetcher at all, or only scripted ones.
class StubFactory : public updater::NetworkFetcherFactory {
 public:
  explicit StubFactory(std::optional<Script> script)
      : NetworkFetcherFactory(std::nullopt, nullptr), script_(script) {}
  std::unique_ptr<updater::NetworkFetcher> Create() const override {
    // Counted before the null return, so attempts that got no fetcher count too.
    ++created;
    if (!script_) {
      return nullptr;
    }
    return std::make_unique<ScriptedFetcher>(*script_);
  }
  // Mutable because Create is const.
  mutable int created = 0;

 private:
  // Private because the factory is reference counted: the last reference destroys it, so tests
  // make it with new and hand it to a SharedRef.
  ~StubFactory() override = default;
  const std::optional<Script> script_;
};

// A callback that records what it gets in `result`.
RequestSender::RequestSenderCallback Record(SendResult* result) {
  // Binds the bare pointer, so `result` must outlive the callback. It quits no loop: tests that
  // use it run the loop for a set time instead.
  return base::BindOnce(
      [](SendResult* result, int error, std::string response, int retry_after) {
        ++result->calls;
        result->error = error;
        result->response = std::move(response);
        result->retry_after = retry_after;
      },
      result);
}

class RequestSenderTest : public testing::Test {
 protected:
  void SetUp() override {
    // Start makes fatal assertions of its own; without this wrapper SetUp would go on after one
    // failed.
    ASSERT_NO_FATAL_FAILURE(server_.Start());
    CupKeys& keys = server_.keys();
    // All three keys are the same bytes, so an answer's proof holds whichever is chosen, and the
    // choice shows only in the version that starts the key id: 2, 1 or 16.
    keys.production_release_key = keys.default_key;
    keys.staging_release_key = keys.default_key;
  }

  base::SharedRef<updater::NetworkFetcherFactory> Factory() {
    return test::RealNetworkFetcherFactory();
  }

  std::string Https(const std::string& controls,
                    const std::string& path = "/update") {
    return server_.Https(controls, path);
  }
  std::string Http(const std::string& controls) {
    return server_.Http(controls);
  }

  // A port nobody listens on: the exchange fails with a network error.
  static std::string Refused() { return "http://127.0.0.1:9/update"; }

  // Send, or SendUnsigned (where `use_signing` and `cup_optional` must be
  // false) when `unsigned_form`.
  SendResult Send(base::SharedRef<updater::NetworkFetcherFactory> factory,
                  const std::vector<std::string>& urls,
                  bool use_signing,
                  bool cup_optional,
                  const std::map<std::string, std::string>& headers = {},
                  const std::string& body = Body(),
                  bool unsigned_form = false) {
    std::vector<url::Url> parsed;
    for (const std::string& url : urls) {
      parsed.emplace_back(url);
    }
    // The callback points to this local, so it has to run before the function returns; the wait
    // below sees to that.
    SendResult result;
    base::RunLoop run_loop;
    auto sender = base::MakeSharedRef<RequestSender>(std::move(factory));
    RequestSender::RequestSenderCallback callback = base::BindOnce(
        [](SendResult* result, base::RepeatingClosure quit, int error,
           std::string response, int retry_after) {
          ++result->calls;
          result->error = error;
          result->response = std::move(response);
          result->retry_after = retry_after;
          quit.Run();
        },
        &result, run_loop.MakeQuitCallback());
    if (unsigned_form) {
      // SendUnsigned takes neither flag, so a true one here would be dropped silently and the test
      // would not check what it says.
      EXPECT_FALSE(use_signing || cup_optional);
      sender->SendUnsigned(parsed, headers, body, std::move(callback));
    } else {
      // The cancel closure is dropped without being run, which does not cancel: the send goes on
      // to its end.
      sender->Send(parsed, headers, body, use_signing, cup_optional,
                   std::move(callback));
    }
    // Not ASSERT_TRUE, which needs a function returning void. After a timeout the count of calls
    // below is 0 and fails as well.
    EXPECT_TRUE(winhttp::test::RunUntilQuit(&run_loop, base::Seconds(60)));
    // Anything that would run the callback again has its turn.
    base::test::RunFor(base::Milliseconds(50));
    EXPECT_EQ(result.calls, 1);
    return result;
  }

  // A minimal request as the serializer writes it, with one app "a".
  static ProtocolRequest MinimalRequest() {
    // No app is added here: Body adds "a", and the full update check adds its own 31.
    ProtocolRequest request;
    request.protocol_version = "4.0";
    // Fixed ids make each Body() the same text, which UnsignedExchange relies on when it compares
    // the logged body with a newly made one.
    request.session_id = "{11111111-2222-4333-8444-555555555555}";
    request.request_id = "{66666666-7777-4888-9999-aaaaaaaaaaaa}";
    request.updater_name = "QuorviaUpdater";
    request.updater_version = request.prod_version = "1.2.3.4";
    request.operating_system = "win";
    request.arch = "x64";
    request.os.platform = "Windows";
    return request;
  }

  static std::string Body() {
    ProtocolRequest request = MinimalRequest();
    ProtocolApp app;
    app.app_id = "a";
    app.version = "1.0";
    request.apps.push_back(std::move(app));
    return ProtocolSerializerJson().Serialize(request);
  }

  std::vector<base::Value::Dict> Log() { return server_.Log(); }

  static std::string QueryValue(const base::Value::Dict& entry,
                                const char* name) {
    // A missing query or name gives "", so a test can check for absence; a parameter present with
    // an empty value looks the same.
    const base::Value::Dict* query = entry.FindDict("query");
    const std::string* value = query ? query->FindString(name) : nullptr;
    return value ? *value : std::string();
  }

  static void ExpectServerFoundNothingWrong(const std::string& response) {
    // No list at all means the answer could not be read as the test server's. The fatal assertion
    // leaves only this helper, and the calling test goes on.
    const std::optional<std::vector<std::string>> checks =
        test::RequestChecks(response);
    ASSERT_TRUE(checks) << response;
    // An empty list means no complaint; otherwise the first one is shown.
    EXPECT_TRUE(checks->empty()) << (checks->empty() ? "" : checks->front());
  }

  // Declared first and so destroyed last: the pool and the server go while this thread still has
  // its executor.
  base::SingleThreadTaskExecutor executor_;
  // The fetchers' blocking work and the history writes run on the pool.
  base::test::ScopedThreadPool thread_pool_;
  test::LocalUpdateServer server_;
};

TEST_F(RequestSenderTest, EmptyUrlListFailsWithoutTraffic) {
  StubFactory* stub = new StubFactory(std::nullopt);
  // This reference keeps the factory alive to the end of the test, where its count is read.
  base::SharedRef<updater::NetworkFetcherFactory> factory(stub);
  SendResult result;
  auto sender = base::MakeSharedRef<RequestSender>(factory);
  // Signing is asked for, yet the empty list ends the send before any fetcher is made.
  base::OnceClosure cancel =
      sender->Send({}, {}, Body(), true, false, Record(&result));
  // Never from inside Send.
  EXPECT_EQ(result.calls, 0);
  // The failure is already on its way, so cancelling must neither add a second call nor replace
  // the error: -10002 arrives, not the 3 of a cancelled send.
  std::move(cancel).Run();
  base::test::RunFor(base::Milliseconds(50));
  EXPECT_EQ(result.calls, 1);
  EXPECT_EQ(result.error, -10002);
  EXPECT_EQ(result.response, "");
  EXPECT_EQ(result.retry_after, 0);
  EXPECT_EQ(stub->created, 0);
}

// Send without signing, and SendUnsigned (the pings' form), alike.
TEST_F(RequestSenderTest, UnsignedExchange) {
  for (const bool unsigned_form : {false, true}) {
    SCOPED_TRACE(unsigned_form ? "SendUnsigned" : "Send");
    base::test::ScopedLogCapture log;
    const SendResult result =
        Send(Factory(), {Https("headers=1")}, false, false,
             {{"X-Zemb-Update-Updater", "QuorviaUpdater-1.0"},
              {"X-Zemb-Update-Interactivity", "bg"},
              {"X-Zemb-Update-AppId", "a"}},
             Body(), unsigned_form);
    EXPECT_EQ(result.error, 0);
    EXPECT_EQ(result.retry_after, -1);
    ExpectServerFoundNothingWrong(result.response);
    const std::vector<base::Value::Dict> entries = Log();
    // Both rounds use the same token, so the second finds its own entry after the first round's.
    ASSERT_EQ(entries.size(), unsigned_form ? 2u : 1u);
    // An unsigned request carries no key id in its query.
    EXPECT_EQ(QueryValue(entries.back(), "cup2key"), "");
    EXPECT_EQ(*entries.back().FindString("body"), Body());
    bool logged = false;
    for (const auto& [severity, text] : log.lines) {
      logged |=
          text.find("CUP is not used for this request.") != std::string::npos;
    }
    EXPECT_TRUE(logged);
  }
}

// The log every user can read gets the answer's size and a bounded excerpt
// in which data items show their names and sizes; the caller gets it whole.
TEST_F(RequestSenderTest, TheAnswerIsLoggedWithoutItsDataContents) {
  // 19 characters long, which is the "(19 bytes)" expected in the excerpt below.
  constexpr char kSecret[] = "s3cr3t-install-data";
  base::test::ScopedLogCapture log;
  const SendResult result =
      Send(Factory(), {Https(std::string("data=") + kSecret)}, true, false);
  ASSERT_EQ(result.error, 0);
  EXPECT_NE(result.response.find(kSecret), std::string::npos);
  int answer_lines = 0;
  for (const auto& [severity, text] : log.lines) {
    // Checked on each captured line, not just the answer's, so the data cannot slip out through
    // another message.
    EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
    if (text.starts_with("Tarqa response received: ")) {
      ++answer_lines;
      EXPECT_EQ(severity, logging::LOGGING_INFO);
      // The size logged is that of the whole answer the caller got, not of the excerpt, and the
      // text after it starts with the answer's own prefix.
      EXPECT_TRUE(text.starts_with(
          "Tarqa response received: " +
          base::NumberToString(result.response.size()) + " bytes: )]}'{"))
          << text;
      EXPECT_NE(
          text.find(
              R"x("#text":"(19 bytes)","index":"verbose","name":"install")x"),
          std::string::npos)
          << text;
      // 200 characters are allowed for the words, the size and anything else around the excerpt,
      // whose own length is bounded.
      EXPECT_LE(text.size(), 200u + updater::kResponseExcerptSize);
    }
  }
  EXPECT_EQ(answer_lines, 1);
}

// An answer whose status was 200 but whose body failed ends with the
// fetcher's network error, which says why, and its pause is not taken.
TEST_F(RequestSenderTest, ABodyThatFailsAfterA200GivesItsNetworkError) {
  // The second code has the same value as kNetErrorNoResponse, but here a status did arrive and
  // the error is the fetcher's own.
  struct Case {
    const char* path;
    int error;
  } cases[] = {
      {"/endless", static_cast<int>(0x800700DFu)},  // ERROR_FILE_TOO_LARGE
      {"/truncated?announce=100000&send=4000",
       static_cast<int>(0x80072EFEu)},  // ERROR_WINHTTP_CONNECTION_ERROR
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    base::test::ScopedLogCapture log;
    const SendResult result =
        Send(Factory(), {server_.server().HttpsUrl(c.path)}, false, false);
    EXPECT_EQ(result.error, c.error);
    // What did arrive is not handed on: a partial body must not be taken for an answer.
    EXPECT_EQ(result.response, "");
    EXPECT_EQ(result.retry_after, -1);
    // The log tells how much arrived before the failure.
    int answer_lines = 0;
    for (const auto& [severity, text] : log.lines) {
      if (text.starts_with("Tarqa response received: ")) {
        ++answer_lines;
        EXPECT_FALSE(text.starts_with("Tarqa response received: 0 bytes"))
            << text;
      }
    }
    EXPECT_EQ(answer_lines, 1);
  }
}

// A whole update check as the update checker sends it: the server finds the
// keys sorted and present, the headers naming the first 30 apps, the signing
// values right; its signed answer parses.
TEST_F(RequestSenderTest, SerializedUpdateCheckPassesTheServerChecks) {
  ProtocolRequest request = MinimalRequest();
  request.additional_attributes = {{"_zel_deviceid", "AB12"}};
  std::vector<std::string> ids;
  // One app more than the header may name: app30, the 31st, has to be in the body and the answer
  // but not in the header.
  for (int i = 0; i < 31; ++i) {
    ProtocolApp app;
    app.app_id = std::string("app") + base::NumberToString(i);
    app.version = "1.0";
    app.brand = "GGLS";
    app.install_date = 6000;
    app.enabled = true;
    // Given out of order, since the server is to find the keys sorted.
    app.installer_attributes = {{"zz", "1"}, {"aa", "2"}};
    app.update_check = MakeProtocolUpdateCheck(false, "", false, "", false);
    app.ping = ProtocolPing();
    // In the order of the apps, so the ids cut from the header are the last ones.
    ids.push_back(app.app_id);
    request.apps.push_back(std::move(app));
  }
  const std::string body = ProtocolSerializerJson().Serialize(request);
  ASSERT_FALSE(body.empty());
  const SendResult result =
      Send(Factory(), {Https("headers=1")}, true, false,
           MakeProtocolHeaders("QuorviaUpdater", base::Version("1.2.3.4"), ids,
                               true),
           body);
  ASSERT_EQ(result.error, 0);
  ExpectServerFoundNothingWrong(result.response);

  ProtocolParserJson parser;
  ASSERT_TRUE(parser.Parse(result.response)) << parser.errors();
  EXPECT_EQ(parser.results().daystart_elapsed_days, 6000);
  // All 31 apps are answered, though the header names 30: the limit is on the header, not on the
  // request.
  ASSERT_EQ(parser.results().list.size(), 31u);
  EXPECT_EQ(parser.results().list[30].app_id, "app30");
  EXPECT_EQ(parser.results().list[30].status, "noupdate");

  const std::vector<base::Value::Dict> entries = Log();
  ASSERT_EQ(entries.size(), 1u);
  const base::Value::Dict* headers = entries[0].FindDict("headers");
  ASSERT_TRUE(headers);
  // "fg" comes from the last argument of MakeProtocolHeaders, true here.
  EXPECT_EQ(*headers->FindString("X-Zemb-Update-Interactivity"), "fg");
  // A plain text search is enough, because none of the ids app0 to app29 contains "app30".
  EXPECT_EQ(headers->FindString("X-Zemb-Update-AppId")->find("app30"),
            std::string::npos);
}

TEST_F(RequestSenderTest, SignedExchangeWithAValidProof) {
  base::test::ScopedHistogramCapture histograms;
  const SendResult result = Send(Factory(), {Https("")}, true, false);
  EXPECT_EQ(result.error, 0);
  ExpectServerFoundNothingWrong(result.response);
  // Bucket 1 is the `true` that ValidateResponse logs for a proof that held.
  EXPECT_EQ(histograms.GetBucketCount("UpdateClient.CupValidationResult", 1),
            1);
  const std::vector<base::Value::Dict> entries = Log();
  ASSERT_EQ(entries.size(), 1u);
  // The default key outside the release hosts.
  EXPECT_TRUE(QueryValue(entries[0], "cup2key").starts_with("16:"));
  // The token was in the URL before signing; the signer's parameters are added after it, not put
  // in its place.
  EXPECT_EQ(QueryValue(entries[0], "token"), server_.token());
}

// Where the proof comes from, and what is made of one that does not hold,
// enforced and optional.
TEST_F(RequestSenderTest, ProofVerdicts) {
  struct Case {
    const char* controls;
    bool cup_optional;
    int error;
  };
  // Each kind of failed proof gives -10000 when enforced, and the same bad signature gives 0 when
  // optional. A proof in the ETag, strong or weak, counts like one in the header of its own.
  const std::vector<Case> cases = {
      {"proof_in=etag", false, 0},
      {"proof_in=etag-weak", false, 0},
      {"proof=bad-signature", false, -10000},
      {"proof=wrong-hash", false, -10000},
      {"proof=body-changed", false, -10000},
      {"proof=none", false, -10000},
      {"proof=bad-signature", true, 0},
      {"proof=none", true, 0},
      {"proof=bad-signature&proof_in=etag", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.controls) + (c.cup_optional ? " optional" : ""));
    base::test::ScopedLogCapture log;
    const SendResult result =
        Send(Factory(), {Https(c.controls)}, true, c.cup_optional);
    EXPECT_EQ(result.error, c.error);
    if (c.error == 0) {
      ExpectServerFoundNothingWrong(result.response);
    } else {
      // An enforced failure withholds the body too, so a caller cannot use an unproven answer by
      // mistake.
      EXPECT_EQ(result.response, "");
    }
    // Every optional case above has a proof that fails, so the flag alone can pick the "not
    // enforced" line; an optional case with a good proof would need another branch here.
    const char* expected_line =
        c.error != 0     ? "CUP response is untrusted."
        : c.cup_optional ? "CUP response is untrusted but not enforced."
                         : "CUP response is trusted.";
    bool logged = false;
    for (const auto& [severity, text] : log.lines) {
      logged |= text.find(expected_line) != std::string::npos;
    }
    EXPECT_TRUE(logged) << expected_line;
  }
}

TEST_F(RequestSenderTest, FallsBackOverTheUrlsWithAFreshNonceEach) {
  // Four attempts: a refused connection, a 500, a 503 without a pause, then a 200. None of the
  // first three may end the send.
  const SendResult result =
      Send(Factory(),
           {Refused(), Https("status=500"), Https("status=503"), Https("")},
           true, false);
  EXPECT_EQ(result.error, 0);
  ExpectServerFoundNothingWrong(result.response);
  const std::vector<base::Value::Dict> entries = Log();
  // Three entries for four URLs, as the refused attempt never reached the server.
  ASSERT_EQ(entries.size(), 3u);
  // The three URLs call for the same key and version, so the values can only differ in the nonce
  // after them.
  EXPECT_NE(QueryValue(entries[0], "cup2key"),
            QueryValue(entries[1], "cup2key"));
  EXPECT_NE(QueryValue(entries[1], "cup2key"),
            QueryValue(entries[2], "cup2key"));
  // Each attempt is signed in full: the request hash goes along with each new key value.
  for (const base::Value::Dict& entry : entries) {
    EXPECT_FALSE(QueryValue(entry, "cup2hreq").empty());
  }
}

TEST_F(RequestSenderTest, LastErrorAfterTheLastUrl) {
  // The later failure is the one reported: 502 here, and the network error below, where the 404
  // comes first.
  const SendResult five_hundred =
      Send(Factory(), {Refused(), Https("status=502")}, true, false);
  EXPECT_EQ(five_hundred.error, 502);
  EXPECT_EQ(five_hundred.response, "");

  const SendResult refused =
      Send(Factory(), {Https("status=404"), Refused()}, false, false);
  // Network errors are negative and HTTP statuses positive, so the sign tells which kind was last.
  EXPECT_LT(refused.error, 0);
  // The fetcher's own error must come through; the sender's substitute is only for an exchange
  // that has none.
  EXPECT_NE(refused.error, RequestSender::kNetErrorNoResponse);
  EXPECT_EQ(refused.retry_after, -1);
}

TEST_F(RequestSenderTest, RetryAfterStopsTheFallbackOnlyWhenItCanBeBelieved) {
  // Unsigned, the pause is honoured and no other URL is asked.
  const SendResult plain =
      Send(Factory(), {Https("status=503&retry_after=120"), Https("")}, false,
           false);
  EXPECT_EQ(plain.error, 503);
  EXPECT_EQ(plain.response, "");
  EXPECT_EQ(plain.retry_after, 120);
  // One entry shows that the second URL, which would have answered, was not asked.
  EXPECT_EQ(Log().size(), 1u);

  // Signed, a 503 carries no proof, yet a server under load may still slow
  // its clients: its pause (an hour at most) stops the fallback too.
  server_.NewToken();
  const SendResult busy = Send(
      Factory(), {Https("status=503&retry_after=120"), Https("")}, true, false);
  EXPECT_EQ(busy.error, 503);
  EXPECT_EQ(busy.retry_after, 120);
  EXPECT_EQ(Log().size(), 1u);

  // Any other unproven answer's pause is ignored and the next URL answers.
  server_.NewToken();
  const SendResult failed = Send(
      Factory(), {Https("status=500&retry_after=120"), Https("")}, true, false);
  EXPECT_EQ(failed.error, 0);
  // The -1 belongs to the second answer, which set no pause; the 120 of the first must not linger.
  EXPECT_EQ(failed.retry_after, -1);
  EXPECT_EQ(Log().size(), 2u);
}

// The pause a server asks for, by scheme and by what its proof shows.
TEST_F(RequestSenderTest, RetryAfterValues) {
  struct Case {
    bool https;
    bool use_signing;
    bool cup_optional;
    const char* controls;
    int error;
    int retry_after;
  };
  // Unsigned over https, 100000 seconds are cut to 86400, one day; over http the pause is dropped
  // and -1 reported, whatever the status. A believed 0 stays 0 and is not turned into -1. Of the
  // signed 503s, 3600 passes and 3601 becomes 3600, which pins the hour's limit from both sides.
  const std::vector<Case> cases = {
      {true, false, false, "retry_after=60", 0, 60},
      {true, false, false, "retry_after=100000", 0, 86400},
      {true, false, false, "", 0, -1},
      {true, false, false, "retry_after=0&status=500", 500, 0},
      {false, false, false, "retry_after=60", 0, -1},
      {false, false, false, "retry_after=100000&status=503", 503, -1},
      // Signed: an answer whose proof held is believed up to a day, an
      // unproven one only as a 503, up to an hour.
      {true, true, false, "retry_after=60", 0, 60},
      {true, true, false, "retry_after=0", 0, 0},
      {true, true, false, "retry_after=100000", 0, 86400},
      {true, true, false, "retry_after=120&status=503", 503, 120},
      {true, true, false, "retry_after=3600&status=503", 503, 3600},
      {true, true, false, "retry_after=3601&status=503", 503, 3600},
      {true, true, false, "retry_after=100000&status=503", 503, 3600},
      {true, true, false, "retry_after=0&status=503", 503, 0},
      {true, true, false, "status=503", 503, -1},
      {false, true, false, "retry_after=120&status=503", 503, -1},
      {true, true, false, "retry_after=60&status=429", 429, -1},
      {true, true, true, "retry_after=60&proof=bad-signature", 0, -1},
      {true, true, true, "retry_after=0&proof=none", 0, -1},
      {true, true, false, "retry_after=60&proof=bad-signature", -10000, -1},
      {true, true, false, "retry_after=60&proof=body-changed", -10000, -1},
      {true, true, false, "retry_after=60&status=500", 500, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(
        std::string(c.https ? "https " : "http ") +
        (c.use_signing ? (c.cup_optional ? "optional " : "signed ") : "") +
        c.controls);
    // One URL per case, so the reported error is that of this answer and no fallback can hide it.
    const SendResult result =
        Send(Factory(), {c.https ? Https(c.controls) : Http(c.controls)},
             c.use_signing, c.cup_optional);
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(result.retry_after, c.retry_after);
    if (c.error == 0) {
      ExpectServerFoundNothingWrong(result.response);
    }
  }
}

TEST_F(RequestSenderTest, SignedUrlKeepsItsQuery) {
  // The result is not needed here, though Send still checks that the callback ran once.
  Send(Factory(), {Https("extra=1")}, true, false);
  const std::vector<base::Value::Dict> entries = Log();
  ASSERT_EQ(entries.size(), 1u);
  // The query already in the URL has to reach the server beside the signing parameters.
  EXPECT_EQ(QueryValue(entries[0], "extra"), "1");
  EXPECT_FALSE(QueryValue(entries[0], "cup2key").empty());
}

TEST_F(RequestSenderTest, KeyChoiceByHostAndPath) {
  struct Case {
    const char* production_host;
    const char* staging_host;
    const char* path;
    bool https;
    const char* key_id;
  };
  // With "localhost" as both hosts the production key is chosen, as it is tested first.
  // "LOCALHOST" gets the default key because the URL gives its host in lower case and the
  // comparison is exact. The last case has the right host and path but not https.
  const std::vector<Case> cases = {
      {"localhost", "staging.invalid", "/api/v1/update", true, "2:"},
      {"prod.invalid", "localhost", "/api/v1/update", true, "1:"},
      {"localhost", "localhost", "/api/v1/update", true, "2:"},
      {"localhost", "staging.invalid", "/update", true, "16:"},
      {"LOCALHOST", "staging.invalid", "/api/v1/update", true, "16:"},
      {"127.0.0.1", "staging.invalid", "/api/v1/update", false, "16:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.production_host) + " " + c.path);
    // Edited between sends; the next signing reads the keys anew.
    server_.keys().production_release_host = c.production_host;
    server_.keys().staging_release_host = c.staging_host;
    // A new token for each case, so that the log holds just this case's request.
    server_.NewToken();
    const std::string url =
        c.https ? server_.Https("", c.path) : server_.Http("", c.path);
    const SendResult result = Send(Factory(), {url}, true, false);
    // Holds for each choice, because SetUp made the three keys the same.
    EXPECT_EQ(result.error, 0);
    const std::vector<base::Value::Dict> entries = Log();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(QueryValue(entries[0], "cup2key").starts_with(c.key_id))
        << QueryValue(entries[0], "cup2key");
  }
}

// A deployment may number its keys otherwise: the key id is the version that
// comes with the chosen key.
TEST_F(RequestSenderTest, KeyIdIsTheVersionOfTheChosenKey) {
  // Only "/api/v1/update" on this host is a release URL, so the first send below takes version 7
  // and the second, to "/update", takes 5.
  server_.keys().production_release_host = "localhost";
  server_.keys().production_release_key_version = 7;
  server_.keys().default_key_version = 5;
  EXPECT_EQ(Send(Factory(), {Https("", "/api/v1/update")}, true, false).error,
            0);
  EXPECT_EQ(Send(Factory(), {Https("")}, true, false).error, 0);
  const std::vector<base::Value::Dict> entries = Log();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(QueryValue(entries[0], "cup2key").starts_with("7:"))
      << QueryValue(entries[0], "cup2key");
  EXPECT_TRUE(QueryValue(entries[1], "cup2key").starts_with("5:"))
      << QueryValue(entries[1], "cup2key");
}

TEST_F(RequestSenderTest, PqcCupSigningUsesThePostQuantumDefaultKey) {
  // Without ML-DSA on the server's side there is no key to choose, so the test is skipped, not
  // failed.
  if (server_.keys().default_pq_key.empty()) {
    GTEST_SKIP() << "the test server's python3-cryptography has no ML-DSA";
  }
  // Shows that the key itself is usable, so a failure further down is not one of decoding it.
  ASSERT_TRUE(CupPublicKey::Create(16, server_.keys().default_pq_key));
  // On until the end of the test, so it also covers the release URL, whose key must not change.
  base::test::ScopedFeatureState post_quantum(base::features::kPqcCupSigning,
                                              true);
  // With the proof optional, the key choice shows whatever becomes of the
  // proof on the way.
  const SendResult result = Send(Factory(), {Https("")}, true, true);
  EXPECT_EQ(result.error, 0);
  ExpectServerFoundNothingWrong(result.response);
  // The release hosts keep their own keys.
  server_.keys().production_release_host = "localhost";
  const SendResult release =
      Send(Factory(), {Https("", "/api/v1/update")}, true, false);
  EXPECT_EQ(release.error, 0);
  const std::vector<base::Value::Dict> entries = Log();
  ASSERT_EQ(entries.size(), 2u);
  // The key id names the algorithm before the version 16; the release key's id is the bare version
  // 2.
  EXPECT_TRUE(QueryValue(entries[0], "cup2key").starts_with("ML-DSA-44-16:"));
  EXPECT_TRUE(QueryValue(entries[1], "cup2key").starts_with("2:"));

  // The ML-DSA-44 proof travels in a response header of 4,905 characters.
  SKIP_UNDER_WINE("WinHTTP cuts a response header line at 1,451 characters");
  // Takes the release host away again for the last send, which goes out with the post-quantum key.
  server_.keys().production_release_host = "prod.invalid";
  // Enforced this time: 0 is only possible if the long header arrived whole and its proof held.
  EXPECT_EQ(Send(Factory(), {Https("")}, true, false).error, 0);
}

TEST_F(RequestSenderTest, PqcCupSigningIsOffByDefault) {
  // The other tests rely on this: with the feature on, their "16:" key ids would become
  // "ML-DSA-44-16:".
  EXPECT_FALSE(base::FeatureList::IsEnabled(base::features::kPqcCupSigning));
}

TEST_F(RequestSenderTest, CancelReportsOnceAndStopsTheFallback) {
  SendResult result;
  auto sender = base::MakeSharedRef<RequestSender>(Factory());
  // Two URLs, the first answering 500, so that a fallback would follow if the cancel did not stop
  // it.
  base::OnceClosure cancel =
      sender->Send({url::Url(Https("status=500")), url::Url(Https(""))}, {},
                   Body(), true, false, Record(&result));
  std::move(cancel).Run();
  // Cancelling does not run the callback from inside the closure either; it comes from a posted
  // task.
  EXPECT_EQ(result.calls, 0);
  // Nothing quits a loop here, so the test gives a wrongly continued send half a second to show
  // itself.
  base::test::RunFor(base::Milliseconds(500));
  EXPECT_EQ(result.calls, 1);
  // 3 is the error of a cancelled send, whatever the attempt under way would have brought.
  EXPECT_EQ(result.error, 3);
  EXPECT_EQ(result.response, "");
  EXPECT_EQ(result.retry_after, 0);
  // The second URL is never tried.
  for (const base::Value::Dict& entry : Log()) {
    EXPECT_EQ(QueryValue(entry, "status"), "500");
  }
}

TEST_F(RequestSenderTest, NoFetcherTriesEveryUrl) {
  StubFactory* stub = new StubFactory(std::nullopt);
  const SendResult result =
      Send(base::SharedRef<updater::NetworkFetcherFactory>(stub),
           {Https(""), Https("")}, true, false);
  EXPECT_EQ(result.error, -10005);
  // 0 and not -1, as no exchange took place that could have lacked the header.
  EXPECT_EQ(result.retry_after, 0);
  EXPECT_EQ(stub->created, 2);
}

// An exchange that ends with neither an HTTP status nor a network error has
// still not succeeded.
TEST_F(RequestSenderTest, NoStatusAndNoNetErrorIsAFailure) {
  StubFactory* stub = new StubFactory(Script());
  base::test::ScopedLogCapture log;
  const SendResult result =
      Send(base::SharedRef<updater::NetworkFetcherFactory>(stub),
           {Https(""), Https("")}, false, false);
  // The script's network error is 0, which would read as success if it were handed on, so the
  // sender has to put its own error in its place.
  EXPECT_EQ(result.error, RequestSender::kNetErrorNoResponse);
  // Guards the constant itself: as an int, 0x80072EFE has to come out negative to count as a
  // network error.
  EXPECT_LT(result.error, 0);
  EXPECT_EQ(result.response, "");
  EXPECT_EQ(stub->created, 2);
  bool logged = false;
  for (const auto& [severity, text] : log.lines) {
    logged |= text.find("No HTTP status was received") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

// Values beyond 32 bits, which the WinHTTP fetcher does not hand on, are
// saturated before the cap.
TEST_F(RequestSenderTest, RetryAfterIsSaturatedThenCapped) {
  struct Case {
    int64_t header;
    int expected;
  };
  // 99999999999 is first held to 2147483647, then capped to 86400. The negative value shows the
  // saturation: merely cut to 32 bits it would be -1215752191, not the lowest int. No cap applies
  // below zero, and -1 passes unchanged.
  const std::vector<Case> cases = {
      {int64_t{99999999999}, 86400},
      {int64_t{-99999999999}, std::numeric_limits<int32_t>::min()},
      {86400, 86400},
      {86401, 86400},
      {-1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    Script script;
    script.response_code = 200;
    script.retry_after = c.header;
    // The URL is never contacted, but its scheme counts: over plain http the pause would be
    // dropped.
    const SendResult result =
        Send(base::SharedRef<updater::NetworkFetcherFactory>(
                 new StubFactory(script)),
             {"https://u.example/update"}, false, false);
    EXPECT_EQ(result.error, 0);
    EXPECT_EQ(result.response, "{}");
    EXPECT_EQ(result.retry_after, c.expected);
  }
}

TEST(RequestSenderUrlTest, BuildUpdateUrl) {
  struct Case {
    const char* url;
    const char* expected;
  };
  // Without a query the parameters follow a "?". An empty query still counts as one, so "update?"
  // becomes "update?&cup2key=...". A fragment stays at the end, after the added parameters.
  const std::vector<Case> cases = {
      {"https://u.example/api/v1/update",
       "https://u.example/api/v1/update?cup2key=1:x&cup2hreq=ab"},
      {"https://u.example/api/v1/update?",
       "https://u.example/api/v1/update?&cup2key=1:x&cup2hreq=ab"},
      {"https://u.example/api?a=b",
       "https://u.example/api?a=b&cup2key=1:x&cup2hreq=ab"},
      {"https://u.example/api?a=b#frag",
       "https://u.example/api?a=b&cup2key=1:x&cup2hreq=ab#frag"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const url::Url built = RequestSender::BuildUpdateUrl(
        url::Url(c.url), "cup2key=1:x&cup2hreq=ab");
    // Fatal, since the text of an invalid URL would tell nothing.
    ASSERT_TRUE(built.IsValid());
    EXPECT_EQ(built.UrlSpec(), c.expected);
  }
}

// The keys and versions come from the deployment's settings; each must make
// a signer of its own kind with its own version.
TEST(RequestSenderKeysTest, BuiltInKeysAreOfTheirKinds) {
  const CupKeys& keys = RequestSender::BuiltInCupKeys();
  // The key pointers may be kept, as the built-in keys are never deleted.
  struct Case {
    const std::vector<uint8_t>* key;
    int32_t version;
    // Length of the whole DER structure. For ML-DSA-44 it is 1334: a key of 1312 bytes and 22
    // bytes of wrapping.
    size_t size;
    std::string key_id;
  };
  const Case cases[] = {
      {&keys.production_release_key, keys.production_release_key_version, 91,
       base::NumberToString(keys.production_release_key_version)},
      {&keys.staging_release_key, keys.staging_release_key_version, 91,
       base::NumberToString(keys.staging_release_key_version)},
      {&keys.default_key, keys.default_key_version, 91,
       base::NumberToString(keys.default_key_version)},
      {&keys.default_pq_key, keys.default_pq_key_version, 1334,
       "ML-DSA-44-" + base::NumberToString(keys.default_pq_key_version)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key_id);
    EXPECT_EQ(c.key->size(), c.size);
    EXPECT_GE(c.version, 1);
    // Made with the deployment's own version, so the id checked below has to carry that number,
    // whatever it is set to.
    const std::unique_ptr<CupPublicKey> key =
        CupPublicKey::Create(c.version, *c.key);
    ASSERT_TRUE(key);
    // A key put in the wrong setting shows here: only the post-quantum one has the algorithm's
    // name in its id.
    EXPECT_EQ(key->KeyId(), c.key_id);
  }
  EXPECT_FALSE(keys.production_release_host.empty());
  // Were the hosts equal, SignRequest would choose the production key each time and the staging
  // key would never be used.
  EXPECT_NE(keys.production_release_host, keys.staging_release_host);
}

}  // namespace
}  // namespace update_client
