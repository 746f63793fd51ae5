// One HTTP exchange over the shared asynchronous WinHTTP session: a POST
// whose response body is kept in memory, or a GET streamed into a file.
// WinHTTP reports on its own threads; every notification becomes a task on
// the sequence that made the fetcher, so the fetcher's state lives on that
// one sequence. Blocking work (proxy resolution, file writes and the final
// close) runs on the thread pool, which must exist.
#ifndef COMPONENTS_WINHTTP_NETWORK_FETCHER_H_
#define COMPONENTS_WINHTTP_NETWORK_FETCHER_H_

#include <windows.h>
#include <winhttp.h>

#include <stdint.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "base/task/delayed_task_handle.h"
#include "base/task/task_runner.h"
#include "base/time/time.h"
#include "components/winhttp/proxy_configuration.h"
#include "components/winhttp/scoped_hinternet.h"
#include "url/url.h"

namespace winhttp {

// ERROR_CANCELLED as an HRESULT: the request handle was closed.
inline constexpr HRESULT kCancelledHResult = static_cast<HRESULT>(0x800704C7);
// ERROR_FILE_TOO_LARGE as an HRESULT: a POST's response body grew past
// kMaxResponseBodySize.
inline constexpr HRESULT kResponseTooLargeHResult =
    static_cast<HRESULT>(0x800700DF);
// ERROR_WINHTTP_CONNECTION_ERROR as an HRESULT: the body ended short of its
// Content-Length.
inline constexpr HRESULT kBodyCutShortHResult =
    static_cast<HRESULT>(0x80072EFE);
// The most a POST's response body may hold, kept in memory; update answers
// are far smaller.
inline constexpr size_t kMaxResponseBodySize = 4 * 1024 * 1024;
// ERROR_WINHTTP_TIMEOUT as an HRESULT: a POST was not answered in full
// within kPostDeadline.
inline constexpr HRESULT kPostDeadlineHResult =
    static_cast<HRESULT>(0x80072EE2);
// How long a POST (an update check, a ping, telemetry) may take from its
// start to the last byte of its answer. WinHTTP's own time-outs bound each
// step, not the whole: an answer that trickles in under the size bound
// would otherwise hold its caller for as long as it lasts.
inline constexpr base::TimeDelta kPostDeadline = base::Seconds(60);

class WinHttpNetworkFetcher
    : public base::ThreadSafeRefCounted<WinHttpNetworkFetcher> {
 public:
  // HTTP status and content length (-1 when unknown), once headers arrive.
  using ResponseStartedCallback =
      base::OnceCallback<void(int response_code, int64_t content_length)>;
  // Body bytes received (POST) or written (GET) so far.
  using ProgressCallback = base::RepeatingCallback<void(int64_t current)>;
  // The HTTP status when the exchange succeeded, else its failure HRESULT.
  using FetchCompleteCallback = base::OnceCallback<void(int response_code)>;
  using HeaderMap = std::map<std::string, std::string>;

  // Must be made on a sequence with a current sequenced task runner.
  WinHttpNetworkFetcher(
      base::SharedRef<SharedSessionHandle> session,
      base::SharedRef<ProxyConfiguration> proxy_configuration);
  WinHttpNetworkFetcher(const WinHttpNetworkFetcher&) = delete;
  WinHttpNetworkFetcher& operator=(const WinHttpNetworkFetcher&) = delete;

  // A fetcher serves one request; a second start is a programming error.
  void PostRequest(const url::Url& url,
                   const std::string& post_data,
                   const std::string& content_type,
                   const HeaderMap& post_additional_headers,
                   ResponseStartedCallback response_started_callback,
                   ProgressCallback progress_callback,
                   FetchCompleteCallback fetch_complete_callback);

  // The returned closure cancels the transfer; it keeps the fetcher alive.
  base::OnceClosure DownloadToFile(
      const url::Url& url,
      const base::FilePath& file_path,
      ResponseStartedCallback response_started_callback,
      ProgressCallback progress_callback,
      FetchCompleteCallback fetch_complete_callback);

  // Runs the file writes and the close on `runner` instead, so a test can
  // hold them; before the request starts.
  void SetFileTaskRunnerForTesting(
      base::SharedRef<base::SequenceTaskRunner> runner) {
    file_task_runner_ = std::move(runner);
  }

  // Gives a POST `deadline` instead of kPostDeadline; before the request
  // starts.
  void SetPostDeadlineForTesting(base::TimeDelta deadline) {
    post_deadline_ = deadline;
  }

  HRESULT GetNetError() const { return result_; }
  int64_t GetContentSize() const { return content_size_; }
  std::string GetResponseBody() const { return response_body_; }

  // A response header by name (its first occurrence); kCancelledHResult
  // once the request handle is gone.
  HRESULT ReadHeaderText(std::wstring_view name, std::wstring* value) const;
  HRESULT ReadHeaderNumber(std::wstring_view name, int32_t* value) const;

 private:
  friend class base::ThreadSafeRefCounted<WinHttpNetworkFetcher>;

  // What a blocking file write reports back to the fetcher's sequence.
  struct WriteOutcome {
    bool done = false;
    HRESULT result = S_OK;
    int64_t bytes_written = 0;
  };

  ~WinHttpNetworkFetcher();

  static void CALLBACK WinHttpStatusCallback(HINTERNET handle,
                                             DWORD_PTR context,
                                             DWORD status,
                                             void* info,
                                             DWORD info_length);

  // Takes the one request's settings and begins it.
  void Start(const url::Url& url,
             std::wstring method,
             base::RepeatingClosure continuation,
             ResponseStartedCallback response_started_callback,
             ProgressCallback progress_callback,
             FetchCompleteCallback fetch_complete_callback,
             std::string body,
             HeaderMap headers);
  void CrackUrl(const url::Url& url);
  HRESULT BeginFetch(std::string post_data, HeaderMap headers);
  void SetUpRequest(std::string post_data,
                    HeaderMap headers,
                    std::optional<ScopedWinHttpProxyInfo> proxy_info);
  void FailRequest(HRESULT result);

  void OnHandleClosing();
  // Ends a fetch whose request handle was closed, unless it already ended.
  void EndCancelledFetch();
  void OnSendRequestComplete();
  void OnHeadersAvailable();
  void OnReadComplete(DWORD bytes_read);
  void OnRequestError(DWORD error);
  // A POST's answer is not whole at its deadline: the exchange ends.
  void OnPostDeadline();
  // Opens the request's own session and connection when its proxy is not
  // the session's; false (result set) when that fails.
  bool UseSessionOfProxy(const WINHTTP_PROXY_INFO& proxy);

  HRESULT ReadData();
  // The error for a body that ended now, with `received` bytes: one short
  // of an announced (and not re-encoded) length is cut short.
  HRESULT EndOfBodyResult(int64_t received) const;
  // `announced` is the Content-Length that gave it away, -1 for none;
  // `read` the bytes kept before the refusal.
  static void LogResponseTooLarge(int64_t announced, size_t read);
  void AppendDataToBody();
  void WriteDataToFile();
  WriteOutcome WriteDataToFileBlocking();
  void WriteDataToFileComplete(WriteOutcome outcome);

  void CompleteFetch();
  void RunFetchComplete(FetchCompleteCallback callback, int value);
  void Cancel();
  // Closes the request handle; a handle that never got the fetcher as its
  // context loses its status callback first.
  void CloseRequest();

  const base::SharedRef<base::SequenceTaskRunner> main_task_runner_;
  // This fetcher's own pool sequence for the file, so its writes and the
  // close stay in order without waiting on other fetchers.
  base::SharedRef<base::SequenceTaskRunner> file_task_runner_;
  const base::SharedRef<SharedSessionHandle> session_;
  const base::SharedRef<ProxyConfiguration> proxy_configuration_;
  // The session of a request whose resolved proxy differs from the shared
  // session's: some WinHTTP ignore a proxy set on a request (or on a
  // session handle) and honour only a session's named proxy.
  ScopedHInternet request_session_;
  ScopedHInternet connection_handle_;
  ScopedHInternet request_handle_;
  // Held while WinHTTP may call back with this fetcher as context.
  base::SharedRef<WinHttpNetworkFetcher> self_reference_;

  // Set by the one request this fetcher serves.
  bool started_ = false;
  url::Url url_;
  bool is_https_ = false;
  std::wstring host_;
  int32_t port_ = 0;
  std::wstring path_for_request_;
  std::wstring method_;
  // A POST: its body is kept in memory, up to kMaxResponseBodySize, and
  // must be whole within post_deadline_.
  bool body_in_memory_ = false;
  base::TimeDelta post_deadline_ = kPostDeadline;
  base::DelayedTaskHandle post_deadline_task_;
  // The request goes through a proxy: it keeps no connection for others.
  bool through_proxy_ = false;
  // Kept until the send completes: WinHTTP reads it asynchronously.
  std::string request_body_;
  std::string content_type_;

  base::RepeatingClosure continuation_;
  HRESULT result_ = S_OK;
  std::vector<uint8_t> read_buffer_;
  std::string response_body_;
  int response_code_ = 0;
  // The Content-Length, -1 when absent or when the body is decoded from a
  // content encoding (its length then says nothing of the decoded bytes).
  int64_t expected_body_length_ = -1;

  base::FilePath file_path_;
  base::File file_;
  int64_t content_size_ = 0;
  // A file write runs on the blocking runner; the fetcher's sequence does
  // not touch the file or the read buffer meanwhile.
  bool write_pending_ = false;
  bool complete_after_write_ = false;
  bool cancelled_ = false;

  ResponseStartedCallback response_started_callback_;
  ProgressCallback progress_callback_;
  FetchCompleteCallback fetch_complete_callback_;
};

// The value of one header, or the raw header block for the RAW info levels;
// `name` is only read with WINHTTP_QUERY_CUSTOM.
HRESULT ReadHeaderText(HINTERNET request,
                       DWORD info_level,
                       const wchar_t* name,
                       std::wstring* value);
HRESULT ReadHeaderNumber(HINTERNET request,
                         DWORD info_level,
                         const wchar_t* name,
                         int32_t* value);

}  // namespace winhttp

#endif  // COMPONENTS_WINHTTP_NETWORK_FETCHER_H_
