#include "components/winhttp/network_fetcher.h"

#include <windows.h>
#include <winhttp.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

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
#include "base/test/check_death.h"
#include "base/test/run_loop_util.h"
#include "base/test/sample_app_id.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/scoped_thread_pool.h"
#include "base/test/wine.h"
#include "base/threading/thread.h"
#include "base/time/time.h"
#include "components/winhttp/proxy_configuration.h"
#include "components/winhttp/scoped_hinternet.h"
#include "components/winhttp/test/run_loop_util.h"
#include "components/winhttp/test/test_server.h"
#include "gtest/gtest.h"
#include "url/url.h"

namespace winhttp {
namespace {

// The bytes the test server sends for /bytes, /truncated and /slow.
std::string Pattern(size_t n) {
  std::string data(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    data[i] = static_cast<char>(i % 251);
  }
  return data;
}

HRESULT FromWin32(DWORD error) {
  return HRESULT_FROM_WIN32(error);
}

// What one exchange reported, in the order it reported it.
struct FetchRecord {
  std::optional<int> response_code;
  int64_t content_length = -2;
  std::vector<int64_t> progress;
  int completions = 0;
  int complete_value = 0;
  HRESULT net_error = S_OK;
  int64_t content_size = 0;
  std::string body;
  // Response headers read while the completion runs, as callers do.
  std::map<std::wstring, std::wstring> headers;
  std::map<std::wstring, HRESULT> header_results;
  std::optional<int32_t> retry_after;
};

class WinHttpNetworkFetcherTest : public testing::Test {
 protected:
  void SetUp() override {
    server_ = test::TestServer::Get();
    ASSERT_TRUE(server_) << "the test server is not running "
                            "(WINHTTP_TEST_SERVER_INFO)";
    session_ = MakeSession(WINHTTP_ACCESS_TYPE_NO_PROXY);
    ASSERT_TRUE(session_);
    ASSERT_TRUE(temp_dir_.CreateUniqueTempDir());
  }

  static base::SharedRef<SharedSessionHandle> MakeSession(
      uint32_t access_type,
      const std::wstring& proxy = std::wstring()) {
    return SharedSessionHandle::Open(
        {L"WinHttpFetcherTest 1.0", access_type, proxy, std::wstring()});
  }

  base::SharedRef<WinHttpNetworkFetcher> MakeFetcher(
      base::SharedRef<ProxyConfiguration> proxy = nullptr) {
    if (!proxy) {
      proxy = base::SharedRef<ProxyConfiguration>(new ProxyConfiguration());
    }
    return base::SharedRef<WinHttpNetworkFetcher>(
        new WinHttpNetworkFetcher(session_, std::move(proxy)));
  }

  // Callbacks that fill `record`; the completion reads the headers the
  // update protocol needs and quits `run_loop`.
  WinHttpNetworkFetcher::ResponseStartedCallback OnStarted(
      FetchRecord* record) {
    return base::BindOnce(
        [](FetchRecord* record, int code, int64_t length) {
          record->response_code = code;
          record->content_length = length;
        },
        record);
  }
  WinHttpNetworkFetcher::ProgressCallback OnProgress(FetchRecord* record) {
    return base::BindRepeating(
        [](FetchRecord* record, int64_t current) {
          record->progress.push_back(current);
        },
        record);
  }
  WinHttpNetworkFetcher::FetchCompleteCallback OnComplete(
      FetchRecord* record,
      WinHttpNetworkFetcher* fetcher,
      base::RunLoop* run_loop) {
    return base::BindOnce(
        [](FetchRecord* record, WinHttpNetworkFetcher* fetcher,
           base::RepeatingClosure quit, int value) {
          ++record->completions;
          record->complete_value = value;
          record->net_error = fetcher->GetNetError();
          record->content_size = fetcher->GetContentSize();
          record->body = fetcher->GetResponseBody();
          for (const wchar_t* name :
               {L"ETag", L"X-Cup-Server-Proof", L"Set-Cookie", L"X-Twice"}) {
            std::wstring value_text;
            record->header_results[name] =
                fetcher->ReadHeaderText(name, &value_text);
            record->headers[name] = value_text;
          }
          int32_t retry_after = 0;
          if (SUCCEEDED(
                  fetcher->ReadHeaderNumber(L"X-Retry-After", &retry_after))) {
            record->retry_after = retry_after;
          }
          quit.Run();
        },
        record, base::Unretained(fetcher), run_loop->MakeQuitCallback());
  }

  static void RunWithTimeout(base::RunLoop* run_loop) {
    EXPECT_TRUE(test::RunUntilQuit(run_loop)) << "the fetch did not complete";
  }

  // Lets late notifications (handle closing, a stray second completion)
  // arrive.
  static void Settle() { base::test::RunFor(base::Milliseconds(300)); }

  static bool WaitUntilOnlyTestHoldsIt(const WinHttpNetworkFetcher& fetcher) {
    const base::TimeTicks deadline = base::TimeTicks::Now() + base::Seconds(10);
    while (!fetcher.HasOneRef() && base::TimeTicks::Now() < deadline) {
      base::test::RunFor(base::Milliseconds(20));
    }
    return fetcher.HasOneRef();
  }

  FetchRecord Post(const std::string& url,
                   const std::string& body,
                   const std::string& content_type,
                   const WinHttpNetworkFetcher::HeaderMap& headers,
                   base::SharedRef<ProxyConfiguration> proxy = nullptr) {
    FetchRecord record;
    base::SharedRef<WinHttpNetworkFetcher> fetcher = MakeFetcher(proxy);
    base::RunLoop run_loop;
    fetcher->PostRequest(url::Url(url), body, content_type, headers,
                         OnStarted(&record), OnProgress(&record),
                         OnComplete(&record, fetcher.get(), &run_loop));
    RunWithTimeout(&run_loop);
    Settle();
    // Completion closes the request, and WinHTTP's closing notification
    // drops the fetcher's hold on itself.
    EXPECT_TRUE(WaitUntilOnlyTestHoldsIt(*fetcher));
    return record;
  }

  // `on_progress` may cancel the transfer through the closure it is given.
  FetchRecord Download(
      const std::string& url,
      const base::FilePath& path,
      std::function<void(int64_t, base::OnceClosure&)> on_progress = {},
      base::SharedRef<ProxyConfiguration> proxy = nullptr) {
    FetchRecord record;
    base::SharedRef<WinHttpNetworkFetcher> fetcher = MakeFetcher(proxy);
    base::RunLoop run_loop;
    base::OnceClosure cancel;
    auto progress = base::BindRepeating(
        [](FetchRecord* record,
           std::function<void(int64_t, base::OnceClosure&)>* on_progress,
           base::OnceClosure* cancel, int64_t current) {
          record->progress.push_back(current);
          if (*on_progress) {
            (*on_progress)(current, *cancel);
          }
        },
        &record, &on_progress, &cancel);
    cancel = fetcher->DownloadToFile(
        url::Url(url), path, OnStarted(&record), progress,
        OnComplete(&record, fetcher.get(), &run_loop));
    RunWithTimeout(&run_loop);
    Settle();
    cancel.Reset();
    EXPECT_TRUE(WaitUntilOnlyTestHoldsIt(*fetcher));
    return record;
  }

  // Starts a download and lets `cancel_at` run the loop until the stage it
  // wants, cancel there and do what else it needs; then waits for the end.
  using CancelAt = std::function<void(WinHttpNetworkFetcher* fetcher,
                                      FetchRecord* record,
                                      base::OnceClosure cancel)>;
  // Wine never reports a request handle closed while a read waits, so the
  // fetcher keeps its hold on itself there; `read_pending` says the cancel
  // comes at such a time.
  FetchRecord DownloadAndCancel(
      const std::string& url,
      const base::FilePath& path,
      CancelAt cancel_at,
      base::SharedRef<ProxyConfiguration> proxy = nullptr,
      bool read_pending = false) {
    FetchRecord record;
    base::SharedRef<WinHttpNetworkFetcher> fetcher = MakeFetcher(proxy);
    base::RunLoop run_loop;
    base::OnceClosure cancel = fetcher->DownloadToFile(
        url::Url(url), path, OnStarted(&record), OnProgress(&record),
        OnComplete(&record, fetcher.get(), &run_loop));
    cancel_at(fetcher.get(), &record, std::move(cancel));
    EXPECT_TRUE(test::RunUntilQuit(&run_loop, base::Seconds(20)))
        << "no completion after the cancel";
    Settle();
    if (!read_pending || !base::test::IsRunningUnderWine()) {
      EXPECT_TRUE(WaitUntilOnlyTestHoldsIt(*fetcher));
    }
    return record;
  }

  // Runs the loop until `done` holds or 10 s have passed.
  static bool RunUntil(const std::function<bool()>& done) {
    const base::TimeTicks deadline = base::TimeTicks::Now() + base::Seconds(10);
    while (!done() && base::TimeTicks::Now() < deadline) {
      base::test::RunFor(base::Milliseconds(5));
    }
    return done();
  }

  base::FilePath TempFile(const wchar_t* name) const {
    return temp_dir_.GetPath().Append(name);
  }

  static std::string ReadFile(const base::FilePath& path) {
    std::string contents;
    EXPECT_TRUE(base::ReadFileContents(path, &contents));
    return contents;
  }

  base::SingleThreadTaskExecutor executor_;
  // Proxy resolution and file work run on the pool.
  base::test::ScopedThreadPool thread_pool_;
  const test::TestServer* server_ = nullptr;
  base::SharedRef<SharedSessionHandle> session_;
  base::TempDirScope temp_dir_;
};

struct SchemeCase {
  const char* name;
  bool https;
};

class WinHttpNetworkFetcherSchemeTest
    : public WinHttpNetworkFetcherTest,
      public testing::WithParamInterface<SchemeCase> {
 protected:
  std::string ServerUrl(std::string_view path) const {
    return GetParam().https ? server_->HttpsUrl(path) : server_->HttpUrl(path);
  }
};

TEST_P(WinHttpNetworkFetcherSchemeTest, PostsBodyWithUpdateProtocolHeaders) {
  const std::string body = R"({"request":{"protocol":"4.0"}})";
  FetchRecord record = Post(ServerUrl("/echo"), body, "application/json",
                            {{"X-Zemb-Update-Interactivity", "fg"},
                             {"X-Zemb-Update-AppId", ZEMBLA_SAMPLE_APP_ID}});

  EXPECT_EQ(record.completions, 1);
  EXPECT_EQ(record.complete_value, 200);
  EXPECT_EQ(record.net_error, S_OK);
  EXPECT_EQ(record.response_code, 200);
  EXPECT_EQ(record.content_length, static_cast<int64_t>(record.body.size()));
  EXPECT_EQ(record.content_size, static_cast<int64_t>(record.body.size()));
  ASSERT_FALSE(record.progress.empty());
  EXPECT_EQ(record.progress.back(), record.content_size);
  EXPECT_EQ(record.body.rfind("POST /echo\n", 0), 0u) << record.body;
  EXPECT_NE(record.body.find("\nX-Zemb-Update-Interactivity: fg\n"),
            std::string::npos);
  EXPECT_NE(
      record.body.find("\nX-Zemb-Update-AppId: " ZEMBLA_SAMPLE_APP_ID "\n"),
      std::string::npos);
  EXPECT_NE(record.body.find("\nContent-Type: application/json\n"),
            std::string::npos);
  EXPECT_NE(record.body.find("\nUser-Agent: WinHttpFetcherTest 1.0\n"),
            std::string::npos);
  EXPECT_EQ(record.body.substr(record.body.size() - body.size()), body);
}

TEST_P(WinHttpNetworkFetcherSchemeTest, DownloadsIntoFileWithProgress) {
  const base::FilePath path = TempFile(L"download.bin");
  FetchRecord record = Download(ServerUrl("/bytes?n=100000"), path);

  EXPECT_EQ(record.completions, 1);
  EXPECT_EQ(record.complete_value, 200);
  EXPECT_EQ(record.net_error, S_OK);
  EXPECT_EQ(record.content_length, 100000);
  EXPECT_EQ(record.content_size, 100000);
  EXPECT_TRUE(ReadFile(path) == Pattern(100000));
  // One report per chunk written, the last one after the end of the body.
  ASSERT_GE(record.progress.size(), 2u);
  for (size_t i = 1; i < record.progress.size(); ++i) {
    EXPECT_GE(record.progress[i], record.progress[i - 1]);
  }
  EXPECT_EQ(record.progress.back(), 100000);
}

INSTANTIATE_TEST_SUITE_P(Schemes,
                         WinHttpNetworkFetcherSchemeTest,
                         testing::Values(SchemeCase{"Http", false},
                                         SchemeCase{"Https", true}),
                         [](const auto& info) { return info.param.name; });

TEST_F(WinHttpNetworkFetcherTest, ReadsProtocolResponseHeadersWithoutNul) {
  FetchRecord record =
      Post(server_->HttpUrl("/respond?h=ETag:W/%22etag-1%22"
                            "&h=X-Cup-Server-Proof:3045022100ab:cafe"
                            "&h=Set-Cookie:session%3Dabc;%20Path%3D/"
                            "&h=X-Retry-After:3600"
                            "&h=X-Twice:first&h=X-Twice:second&body=ok"),
           "x", "text/plain", {});

  EXPECT_EQ(record.complete_value, 200);
  EXPECT_EQ(record.body, "ok");
  EXPECT_EQ(record.headers[L"ETag"], L"W/\"etag-1\"");
  EXPECT_EQ(record.headers[L"X-Cup-Server-Proof"], L"3045022100ab:cafe");
  EXPECT_EQ(record.headers[L"Set-Cookie"], L"session=abc; Path=/");
  EXPECT_EQ(record.headers[L"X-Twice"], L"first");
  EXPECT_EQ(record.retry_after, 3600);
}

TEST_F(WinHttpNetworkFetcherTest, MissingHeaderReportsHeaderNotFound) {
  FetchRecord record = Post(server_->HttpUrl("/respond"), "x", "", {});
  EXPECT_EQ(record.header_results[L"ETag"],
            FromWin32(ERROR_WINHTTP_HEADER_NOT_FOUND));
  EXPECT_EQ(record.headers[L"ETag"], L"");
  EXPECT_EQ(record.retry_after, std::nullopt);
}

TEST_F(WinHttpNetworkFetcherTest, ContentTypeHeaderWinsOverArgument) {
  FetchRecord record = Post(server_->HttpUrl("/echo"), "{}", "text/plain",
                            {{"Content-Type", "application/json"}});
  EXPECT_NE(record.body.find("\nContent-Type: application/json\n"),
            std::string::npos)
      << record.body;
  EXPECT_EQ(record.body.find("text/plain"), std::string::npos);
}

TEST_F(WinHttpNetworkFetcherTest, AHeaderThatCannotBeAddedIsLoggedByNameOnly) {
  // WinHTTP refuses a name with a blank; the value stands for a credential.
  base::test::ScopedLogCapture log;
  FetchRecord record =
      Post(server_->HttpUrl("/echo"), "{}", "",
           {{"Gateway Authorization", "Basic c2VjcmV0LWdhdGV3YXk="},
            {"Authorization", "mob-secret-key"}});
  EXPECT_EQ(record.complete_value, 200);
  bool named = false;
  for (const auto& [severity, text] : log.lines) {
    EXPECT_EQ(text.find("c2VjcmV0LWdhdGV3YXk="), std::string::npos) << text;
    EXPECT_EQ(text.find("mob-secret-key"), std::string::npos) << text;
    if (severity == logging::LOGGING_ERROR &&
        text.rfind("Failed to set the request header: Gateway Authorization",
                   0) == 0) {
      named = true;
    }
  }
  EXPECT_TRUE(named);
  // The header that could be added was sent.
  EXPECT_NE(record.body.find("\nAuthorization: mob-secret-key\n"),
            std::string::npos)
      << record.body;
}

TEST_F(WinHttpNetworkFetcherTest, MethodOverrideChangesVerbAndIsNotSent) {
  FetchRecord record = Post(server_->HttpUrl("/echo"), "{}", "",
                            {{"X-HTTP-Method-Override", "PUT"}});
  EXPECT_EQ(record.body.rfind("PUT /echo\n", 0), 0u) << record.body;
  EXPECT_EQ(record.body.find("X-HTTP-Method-Override"), std::string::npos);
}

TEST_F(WinHttpNetworkFetcherTest, EmptyPostSendsNoBody) {
  FetchRecord record = Post(server_->HttpUrl("/echo"), "", "", {});
  EXPECT_EQ(record.complete_value, 200);
  EXPECT_NE(record.body.find("\nContent-Length: 0\n"), std::string::npos)
      << record.body;
  EXPECT_EQ(record.body.back(), '\n');
}

TEST_F(WinHttpNetworkFetcherTest, NeverStoresOrSendsCookies) {
  FetchRecord first =
      Post(server_->HttpUrl("/respond?h=Set-Cookie:jar%3Dfull"), "", "", {});
  EXPECT_EQ(first.headers[L"Set-Cookie"], L"jar=full");
  FetchRecord second = Post(server_->HttpUrl("/echo"), "", "", {});
  EXPECT_EQ(second.body.find("Cookie"), std::string::npos) << second.body;
}

TEST_F(WinHttpNetworkFetcherTest, DecodesGzipTransparently) {
  FetchRecord record =
      Post(server_->HttpUrl("/gzip?text=compressed%20update%20response"), "",
           "", {});
  EXPECT_EQ(record.complete_value, 200);
  SKIP_UNDER_WINE("WINHTTP_OPTION_DECOMPRESSION is not implemented");
  EXPECT_EQ(record.body, "compressed update response");
}

TEST_F(WinHttpNetworkFetcherTest, ErrorStatusIsNotANetError) {
  FetchRecord record =
      Post(server_->HttpUrl("/respond?status=404&body=missing"), "x", "", {});
  EXPECT_EQ(record.completions, 1);
  EXPECT_EQ(record.response_code, 404);
  EXPECT_EQ(record.complete_value, 404);
  EXPECT_EQ(record.net_error, S_OK);
  EXPECT_EQ(record.body, "missing");
}

TEST_F(WinHttpNetworkFetcherTest, MissingContentLengthReportsMinusOne) {
  FetchRecord record =
      Post(server_->HttpUrl("/bytes?n=3000&nolength"), "", "", {});
  EXPECT_EQ(record.complete_value, 200);
  EXPECT_EQ(record.content_length, -1);
  EXPECT_TRUE(record.body == Pattern(3000));
}

TEST_F(WinHttpNetworkFetcherTest, ContentLengthAbove2GiBKeepsItsValue) {
  // The server announces 3,000,000,000 bytes, sends a few and closes.
  FetchRecord record =
      Download(server_->HttpUrl("/truncated?announce=3000000000&send=1000"),
               TempFile(L"huge.bin"));
  EXPECT_EQ(record.completions, 1);
  EXPECT_EQ(record.response_code, 200);
  EXPECT_EQ(record.content_length, 3000000000LL);
}

TEST_F(WinHttpNetworkFetcherTest, UnresolvableHostFailsBeforeAnyResponse) {
  FetchRecord record = Post("http://no-such-host.invalid/update", "x", "", {});
  EXPECT_EQ(record.completions, 1);
  EXPECT_LT(record.complete_value, 0);
  EXPECT_EQ(record.net_error, record.complete_value);
  EXPECT_FALSE(record.response_code.has_value());
}

TEST_F(WinHttpNetworkFetcherTest, RefusesUrlsThatAreNotHttp) {
  for (const char* url : {"ftp://127.0.0.1/file", "file:///C:/x", "http://"}) {
    SCOPED_TRACE(url);
    FetchRecord record = Post(url, "x", "", {});
    EXPECT_EQ(record.completions, 1);
    EXPECT_EQ(record.complete_value, E_INVALIDARG);
    EXPECT_FALSE(record.response_code.has_value());
  }
}

TEST_F(WinHttpNetworkFetcherTest, HeadersAreGoneOnceTheExchangeEnded) {
  base::SharedRef<WinHttpNetworkFetcher> fetcher = MakeFetcher();
  FetchRecord record;
  base::RunLoop run_loop;
  fetcher->PostRequest(url::Url(server_->HttpUrl("/respond?h=ETag:e")), "", "",
                       {}, OnStarted(&record), OnProgress(&record),
                       OnComplete(&record, fetcher.get(), &run_loop));
  RunWithTimeout(&run_loop);
  EXPECT_EQ(record.headers[L"ETag"], L"e");
  std::wstring value = L"untouched";
  EXPECT_EQ(fetcher->ReadHeaderText(L"ETag", &value), kCancelledHResult);
  EXPECT_EQ(value, L"untouched");
}

TEST_F(WinHttpNetworkFetcherTest, SecondRequestIsFatal) {
  base::SharedRef<WinHttpNetworkFetcher> fetcher = MakeFetcher();
  // The first one fails at once and needs no server.
  FetchRecord record;
  base::RunLoop run_loop;
  fetcher->PostRequest(url::Url("ftp://x/"), "", "", {}, OnStarted(&record),
                       OnProgress(&record),
                       OnComplete(&record, fetcher.get(), &run_loop));
  EXPECT_EQ(record.complete_value, E_INVALIDARG);
  EXPECT_CHECK_DEATH(fetcher->DownloadToFile(
      url::Url(server_->HttpUrl("/bytes")), TempFile(L"second.bin"),
      OnStarted(&record), OnProgress(&record),
      OnComplete(&record, fetcher.get(), &run_loop)));
}

TEST_F(WinHttpNetworkFetcherTest, DownloadOfErrorPageWritesItsBody) {
  const base::FilePath path = TempFile(L"404.html");
  FetchRecord record = Download(
      server_->HttpUrl("/respond?status=404&body=no%20such%20package"), path);
  EXPECT_EQ(record.complete_value, 404);
  EXPECT_EQ(record.net_error, S_OK);
  EXPECT_EQ(record.content_size, 15);
  EXPECT_EQ(ReadFile(path), "no such package");
}

TEST_F(WinHttpNetworkFetcherTest, EmptyDownloadCreatesNoFile) {
  const base::FilePath path = TempFile(L"empty.bin");
  FetchRecord record = Download(server_->HttpUrl("/bytes?n=0"), path);
  EXPECT_EQ(record.complete_value, 200);
  EXPECT_EQ(record.content_size, 0);
  EXPECT_FALSE(base::PathExists(path));
}

TEST_F(WinHttpNetworkFetcherTest, DownloadIntoMissingDirectoryFails) {
  const base::FilePath path = TempFile(L"no-such-dir").Append(L"file.bin");
  FetchRecord record = Download(server_->HttpUrl("/bytes?n=10"), path);
  EXPECT_EQ(record.completions, 1);
  EXPECT_EQ(record.complete_value, FromWin32(ERROR_PATH_NOT_FOUND));
  EXPECT_FALSE(base::PathExists(path));
}

// A plain TCP close before the announced length is a network error, for a
// download and a POST alike: what arrived is not taken as complete.
TEST_F(WinHttpNetworkFetcherTest, ServerClosingMidBodyIsANetError) {
  const base::FilePath path = TempFile(L"truncated.bin");
  const std::string url =
      server_->HttpUrl("/truncated?announce=100000&send=40000");
  for (const bool download : {true, false}) {
    SCOPED_TRACE(download ? "download" : "POST");
    const FetchRecord record =
        download ? Download(url, path) : Post(url, "", "", {});
    EXPECT_EQ(record.completions, 1);
    EXPECT_EQ(record.response_code, 200);
    EXPECT_EQ(record.content_length, 100000);
    EXPECT_LT(record.complete_value, 0);
    EXPECT_EQ(record.net_error, record.complete_value);
    EXPECT_LE(record.content_size, 40000);
    if (download) {
      // What arrived stays, closed, where the caller asked for it.
      EXPECT_TRUE(ReadFile(path) ==
                  Pattern(40000).substr(0, record.content_size));
    } else {
      EXPECT_TRUE(Pattern(40000).starts_with(record.body));
    }
  }
}

// A POST's answer is kept in memory up to its bound: one that announces
// more is not read, and one that grows past it (one that never ends) is
// stopped there, with the error that says why and the bytes it kept.
TEST_F(WinHttpNetworkFetcherTest, PostAnswersAreBounded) {
  const std::string bound = base::NumberToString(kMaxResponseBodySize);
  const std::string above = base::NumberToString(kMaxResponseBodySize + 1);
  struct Case {
    std::string path;
    HRESULT result;
    const char* line;
    bool some_kept;
  } cases[] = {
      {"/bytes?n=" + bound, S_OK, nullptr, true},
      {"/bytes?n=" + bound + "&nolength", S_OK, nullptr, true},
      {"/bytes?n=" + above + "&nolength", kResponseTooLargeHResult,
       "The response body is larger than 4194304 bytes; it is refused after ",
       true},
      {"/truncated?announce=" + above + "&send=10", kResponseTooLargeHResult,
       "The response body is larger than 4194304 bytes (announced: 4194305); "
       "it is refused after ",
       false},
      {"/endless", kResponseTooLargeHResult,
       "The response body is larger than 4194304 bytes; it is refused after ",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    base::test::ScopedLogCapture log;
    const FetchRecord record = Post(server_->HttpUrl(c.path), "", "", {});
    EXPECT_EQ(record.completions, 1);
    EXPECT_EQ(record.response_code, 200);
    if (SUCCEEDED(c.result)) {
      EXPECT_EQ(record.complete_value, 200);
      EXPECT_EQ(record.body.size(), kMaxResponseBodySize);
      continue;
    }
    EXPECT_EQ(record.complete_value, c.result);
    EXPECT_EQ(record.net_error, c.result);
    // What came before the refusal is kept, so the caller can tell how much.
    EXPECT_EQ(static_cast<int64_t>(record.body.size()), record.content_size);
    EXPECT_LE(record.content_size, static_cast<int64_t>(kMaxResponseBodySize));
    EXPECT_EQ(record.content_size > 0, c.some_kept);
    EXPECT_TRUE(log.Contains(
        c.line + base::NumberToString(record.content_size) + " bytes."))
        << record.content_size;
  }
}

// A POST must be answered whole by its deadline, however slowly its answer
// comes: WinHTTP's time-outs bound each read, and an answer that trickles
// in never trips them. The exchange ends with the deadline's error, what
// arrived and a line saying so.
TEST_F(WinHttpNetworkFetcherTest, PostAnswerMustBeWholeByItsDeadline) {
  const struct {
    std::string path;
    bool headers_arrive;
  } cases[] = {
      // 16 KB a second, for 30 s.
      {"/trickle?n=491520&rate=16384", true},
      // Headers held back for 20 s.
      {"/pac?delay=20&t=" + test::UniqueToken(), false},
  };
  constexpr base::TimeDelta kDeadline = base::Seconds(3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    base::test::ScopedLogCapture log;
    FetchRecord record;
    base::SharedRef<WinHttpNetworkFetcher> fetcher = MakeFetcher();
    fetcher->SetPostDeadlineForTesting(kDeadline);
    base::RunLoop run_loop;
    const base::TimeTicks start = base::TimeTicks::Now();
    fetcher->PostRequest(url::Url(server_->HttpUrl(c.path)), "{}",
                         "application/json", {}, OnStarted(&record),
                         OnProgress(&record),
                         OnComplete(&record, fetcher.get(), &run_loop));
    EXPECT_TRUE(test::RunUntilQuit(&run_loop, base::Seconds(20)))
        << "the fetch did not end at its deadline";
    const base::TimeDelta elapsed = base::TimeTicks::Now() - start;
    Settle();
    EXPECT_GE(elapsed, kDeadline);
    EXPECT_LT(elapsed, base::Seconds(15));
    EXPECT_EQ(record.completions, 1);
    EXPECT_EQ(record.complete_value, kPostDeadlineHResult);
    EXPECT_EQ(record.net_error, kPostDeadlineHResult);
    EXPECT_EQ(record.response_code.has_value(), c.headers_arrive);
    EXPECT_EQ(static_cast<int64_t>(record.body.size()), record.content_size);
    EXPECT_TRUE(Pattern(491520).starts_with(record.body));
    if (c.headers_arrive) {
      EXPECT_GT(record.content_size, 0);
      EXPECT_LT(record.content_size, 491520);
    }
    EXPECT_TRUE(
        log.Contains("The answer from 127.0.0.1 was not whole within "
                     "3 seconds (" +
                     base::NumberToString(record.content_size) +
                     " bytes read); the exchange is abandoned."));
  }
}

TEST_F(WinHttpNetworkFetcherTest, BodyLongerThanAnnouncedIsCutAtItsLength) {
  const base::FilePath path = TempFile(L"longer.bin");
  FetchRecord record =
      Download(server_->HttpUrl("/truncated?announce=10&send=5000"), path);
  EXPECT_EQ(record.completions, 1);
  EXPECT_EQ(record.content_length, 10);
  // Whatever is kept is what was sent, in the target file only.
  const std::string contents = ReadFile(path);
  EXPECT_EQ(static_cast<int64_t>(contents.size()), record.content_size);
  EXPECT_TRUE(Pattern(5000).starts_with(contents));
  SKIP_UNDER_WINE(
      "WinHTTP at times hands over bytes beyond the announced Content-Length");
  EXPECT_EQ(record.complete_value, 200);
  EXPECT_EQ(record.content_size, 10);
  EXPECT_EQ(contents, Pattern(10));
}

TEST_F(WinHttpNetworkFetcherTest, OversizedHeaderIsANetError) {
  FetchRecord record =
      Post(server_->HttpUrl("/big-header?size=200000"), "", "", {});
  EXPECT_EQ(record.completions, 1);
  SKIP_UNDER_WINE("WinHTTP accepts response headers of any size");
  EXPECT_EQ(record.complete_value,
            FromWin32(ERROR_WINHTTP_HEADER_SIZE_OVERFLOW));
}

TEST_F(WinHttpNetworkFetcherTest, RedirectLoopIsANetError) {
  FetchRecord record = Post(server_->HttpUrl("/redirect-loop"), "", "", {});
  EXPECT_EQ(record.completions, 1);
  EXPECT_LT(record.complete_value, 0);
  EXPECT_EQ(record.complete_value, FromWin32(ERROR_WINHTTP_REDIRECT_FAILED));
}

TEST_F(WinHttpNetworkFetcherTest, GarbageResponseIsANetError) {
  FetchRecord record = Post(server_->HttpUrl("/garbage"), "", "", {});
  EXPECT_EQ(record.completions, 1);
  EXPECT_LT(record.complete_value, 0);
  EXPECT_FALSE(record.response_code.has_value());
}

TEST_F(WinHttpNetworkFetcherTest, CancelStopsSlowDownloadOnce) {
  const base::FilePath path = TempFile(L"slow.bin");
  FetchRecord record = Download(server_->HttpUrl("/slow?n=1000000"), path,
                                [](int64_t current, base::OnceClosure& cancel) {
                                  if (current > 0 && cancel) {
                                    std::move(cancel).Run();
                                  }
                                });
  EXPECT_EQ(record.completions, 1);
  EXPECT_EQ(record.complete_value, kCancelledHResult);
  EXPECT_EQ(record.net_error, kCancelledHResult);
  EXPECT_GT(record.content_size, 0);
  EXPECT_LT(record.content_size, 1000000);
  // The partial file is closed: it can be opened for deletion.
  EXPECT_TRUE(ReadFile(path) == Pattern(record.content_size));
  EXPECT_TRUE(base::DeleteFile(path));
}

TEST_F(WinHttpNetworkFetcherTest, SendsThroughTheFixedProxyOfThePolicy) {
  base::SharedRef<ProxyConfiguration> proxy(new ProxyConfiguration(
      {false, L"", base::ConvertUTF8ToWide(server_->ProxyHostPort()), L""}));
  FetchRecord record = Post("http://updates.example/service/update2", "{}",
                            "application/json", {}, proxy);
  EXPECT_EQ(record.complete_value, 200);
  // Some stacks write the default port into the absolute request target.
  EXPECT_EQ(record.body.rfind("proxied http://updates.example", 0), 0u)
      << record.body;
  EXPECT_TRUE(record.body.ends_with("/service/update2")) << record.body;
}

TEST_F(WinHttpNetworkFetcherTest, SendsThroughTheProxyThePacScriptNames) {
  const std::wstring pac_url = base::ConvertUTF8ToWide(
      server_->HttpUrl("/pac?proxy=" + server_->ProxyHostPort()));
  base::SharedRef<ProxyConfiguration> proxy(
      new ProxyConfiguration({false, pac_url, L"", L""}));
  const base::FilePath path = TempFile(L"proxied.bin");
  FetchRecord record =
      Download("http://downloads.example/package.crx3", path, {}, proxy);
  EXPECT_EQ(record.complete_value, 200);
  const std::string contents = ReadFile(path);
  EXPECT_EQ(contents.rfind("proxied http://downloads.example", 0), 0u)
      << contents;
  EXPECT_TRUE(contents.ends_with("/package.crx3")) << contents;
}

TEST_F(WinHttpNetworkFetcherTest, SessionProxyServesRequestsWithoutOwnProxy) {
  session_ = MakeSession(WINHTTP_ACCESS_TYPE_NAMED_PROXY,
                         base::ConvertUTF8ToWide(server_->ProxyHostPort()));
  ASSERT_TRUE(session_);
  FetchRecord record = Post("http://updates.example/ping", "", "", {});
  EXPECT_EQ(record.complete_value, 200);
  // Some stacks write the default port into the absolute request target.
  EXPECT_EQ(record.body.rfind("proxied http://updates.example", 0), 0u)
      << record.body;
  EXPECT_TRUE(record.body.ends_with("/ping")) << record.body;
}

TEST(ScopedHInternetTest, ResettingToTheHeldHandleIsFatal) {
  ScopedHInternet session = OpenWinHttpSession(
      L"ScopedHInternetTest", WINHTTP_ACCESS_TYPE_NO_PROXY, L"", L"");
  ASSERT_TRUE(session);
  HINTERNET raw = session.get();
  EXPECT_CHECK_DEATH(session.reset(raw));
}

// A configuration whose resolution waits until the test lets it finish.
class HeldProxyConfiguration : public ProxyConfiguration {
 public:
  mutable base::WaitableEvent resolving;
  mutable base::WaitableEvent release;

 private:
  ~HeldProxyConfiguration() override = default;

  std::optional<ScopedWinHttpProxyInfo> DoGetProxyForUrl(
      HINTERNET session,
      const url::Url& url) const override {
    resolving.Signal();
    release.Wait(FROM_HERE);
    return std::nullopt;
  }
};

TEST_F(WinHttpNetworkFetcherTest, CancelDuringProxyResolutionSendsNothing) {
  const std::string token = test::UniqueToken();
  const base::FilePath path = TempFile(L"never.bin");
  base::SharedRef<HeldProxyConfiguration> proxy(new HeldProxyConfiguration());
  base::SharedRef<WinHttpNetworkFetcher> fetcher = MakeFetcher(proxy);
  FetchRecord record;
  base::RunLoop run_loop;
  base::OnceClosure cancel = fetcher->DownloadToFile(
      url::Url(server_->HttpUrl("/bytes?n=10&t=" + token)), path,
      OnStarted(&record), OnProgress(&record),
      OnComplete(&record, fetcher.get(), &run_loop));
  proxy->resolving.Wait(FROM_HERE);
  std::move(cancel).Run();
  proxy->release.Signal();
  RunWithTimeout(&run_loop);
  Settle();

  EXPECT_EQ(record.completions, 1);
  EXPECT_EQ(record.complete_value, kCancelledHResult);
  EXPECT_FALSE(record.response_code.has_value());
  EXPECT_FALSE(base::PathExists(path));
  EXPECT_EQ(server_->CountRequests(token), 0);
}

// WinHTTP either reports a pending operation as cancelled or, once the
// handle closes, says nothing more; the fetch ends once either way.
bool IsCancelOutcome(int value) {
  return value == kCancelledHResult ||
         value == FromWin32(ERROR_WINHTTP_OPERATION_CANCELLED);
}

// The fetcher has a request handle once its request was set up and sent.
bool HasRequest(WinHttpNetworkFetcher* fetcher) {
  std::wstring value;
  return fetcher->ReadHeaderText(L"X-Absent", &value) != kCancelledHResult;
}

TEST_F(WinHttpNetworkFetcherTest, CancelWhileSendingCompletesOnce) {
  const std::string token = test::UniqueToken();
  base::SharedRef<HeldProxyConfiguration> proxy(new HeldProxyConfiguration());
  FetchRecord record = DownloadAndCancel(
      server_->HttpUrl("/pac?delay=5&t=" + token), TempFile(L"sending.bin"),
      [&](WinHttpNetworkFetcher* fetcher, FetchRecord*,
          base::OnceClosure cancel) {
        proxy->resolving.Wait(FROM_HERE);
        proxy->release.Signal();
        EXPECT_TRUE(RunUntil([&] { return HasRequest(fetcher); }));
        std::move(cancel).Run();
      },
      proxy);
  EXPECT_EQ(record.completions, 1);
  EXPECT_TRUE(IsCancelOutcome(record.complete_value)) << record.complete_value;
  EXPECT_FALSE(record.response_code.has_value());
}

TEST_F(WinHttpNetworkFetcherTest, CancelWhileWaitingForHeadersCompletesOnce) {
  const std::string token = test::UniqueToken();
  FetchRecord record = DownloadAndCancel(
      server_->HttpUrl("/pac?delay=5&t=" + token), TempFile(L"headers.bin"),
      [&](WinHttpNetworkFetcher*, FetchRecord*, base::OnceClosure cancel) {
        // The server holds its answer for 5 s once the request is in.
        EXPECT_TRUE(
            RunUntil([&] { return server_->CountRequests(token) > 0; }));
        std::move(cancel).Run();
      });
  EXPECT_EQ(record.completions, 1);
  EXPECT_TRUE(IsCancelOutcome(record.complete_value)) << record.complete_value;
  EXPECT_FALSE(record.response_code.has_value());
  EXPECT_FALSE(base::PathExists(TempFile(L"headers.bin")));
}

TEST_F(WinHttpNetworkFetcherTest, CancelWhileAReadIsPendingCompletesOnce) {
  const base::FilePath path = TempFile(L"reading.bin");
  FetchRecord record = DownloadAndCancel(
      server_->HttpUrl("/slow?n=1000000"), path,
      [&](WinHttpNetworkFetcher*, FetchRecord* record,
          base::OnceClosure cancel) {
        // After the first 16 KiB the server sends a byte a second, so the
        // next read waits.
        EXPECT_TRUE(RunUntil([&] { return !record->progress.empty(); }));
        base::test::RunFor(base::Milliseconds(200));
        std::move(cancel).Run();
      },
      nullptr, /*read_pending=*/true);
  EXPECT_EQ(record.completions, 1);
  EXPECT_TRUE(IsCancelOutcome(record.complete_value)) << record.complete_value;
  EXPECT_EQ(record.response_code.value_or(-1), 200);
  EXPECT_GT(record.content_size, 0);
  EXPECT_LT(record.content_size, 1000000);
  EXPECT_TRUE(ReadFile(path) == Pattern(record.content_size));
  EXPECT_TRUE(base::DeleteFile(path));
}

TEST_F(WinHttpNetworkFetcherTest, CancelWhileWritingTheFileCompletesOnce) {
  const base::FilePath path = TempFile(L"writing.bin");
  base::Thread file_thread("HeldFileWork");
  ASSERT_TRUE(file_thread.Start());
  base::WaitableEvent release;
  FetchRecord record = DownloadAndCancel(
      server_->HttpUrl("/bytes?n=100000"), path,
      [&](WinHttpNetworkFetcher* fetcher, FetchRecord* record,
          base::OnceClosure cancel) {
        fetcher->SetFileTaskRunnerForTesting(file_thread.task_runner());
        // The first write queues behind this until the cancel is in.
        file_thread.task_runner()->PostTask(
            FROM_HERE,
            base::BindOnce(
                [](base::WaitableEvent* release) { release->Wait(FROM_HERE); },
                base::Unretained(&release)));
        EXPECT_TRUE(
            RunUntil([&] { return record->response_code.has_value(); }));
        base::test::RunFor(base::Milliseconds(200));
        std::move(cancel).Run();
        base::test::RunFor(base::Milliseconds(100));
        release.Signal();
      });
  file_thread.Stop();
  EXPECT_EQ(record.completions, 1);
  EXPECT_TRUE(IsCancelOutcome(record.complete_value)) << record.complete_value;
  EXPECT_LT(record.content_size, 100000);
  // What was written is closed and intact.
  if (base::PathExists(path)) {
    EXPECT_TRUE(ReadFile(path) == Pattern(record.content_size));
    EXPECT_TRUE(base::DeleteFile(path));
  }
}

TEST_F(WinHttpNetworkFetcherTest,
       SlowProxyResolutionDoesNotDelayOtherFetchers) {
  const base::FilePath held_path = TempFile(L"held.bin");
  base::SharedRef<HeldProxyConfiguration> proxy(new HeldProxyConfiguration());
  base::SharedRef<WinHttpNetworkFetcher> held = MakeFetcher(proxy);
  FetchRecord held_record;
  base::RunLoop held_loop;
  base::OnceClosure cancel_held =
      held->DownloadToFile(url::Url(server_->HttpUrl("/bytes?n=10")), held_path,
                           OnStarted(&held_record), OnProgress(&held_record),
                           OnComplete(&held_record, held.get(), &held_loop));
  proxy->resolving.Wait(FROM_HERE);

  // Another fetcher's download runs to its end meanwhile.
  const base::FilePath path = TempFile(L"other.bin");
  FetchRecord record = Download(server_->HttpUrl("/bytes?n=100000"), path);
  EXPECT_EQ(record.complete_value, 200);
  EXPECT_TRUE(ReadFile(path) == Pattern(100000));
  EXPECT_EQ(held_record.completions, 0);

  proxy->release.Signal();
  RunWithTimeout(&held_loop);
  Settle();
  cancel_held.Reset();
  EXPECT_EQ(held_record.completions, 1);
  EXPECT_EQ(held_record.complete_value, 200);
  EXPECT_TRUE(ReadFile(held_path) == Pattern(10));
}

}  // namespace
}  // namespace winhttp
