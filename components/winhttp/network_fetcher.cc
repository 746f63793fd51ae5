/*
 * Carries out one asynchronous WinHTTP exchange per object: a POST answered into memory or a GET
 * written to a file. Start has the proxy resolved on the pool, SetUpRequest sends, and WinHTTP's
 * notifications are posted back to the fetcher's sequence, where each handler starts the next
 * step. Reads and the stored continuation alternate until an empty read ends the body. Every
 * ending goes through CompleteFetch, which hands `result_` or the HTTP status to the caller once,
 * after which the request is closed. While a request is live the object holds a reference to
 * itself.
 */
#include "components/winhttp/network_fetcher.h"

#include <algorithm>
#include <cstdio>
#include <ios>
#include <limits>
#include <utility>

#include "base/check.h"
#include "base/check_op.h"
#include "base/files/file_util.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/utf_string_conversions.h"
#include "base/task/current_task_runner.h"
#include "base/task/task_traits.h"
#include "base/task/thread_pool.h"
#include "components/winhttp/net_util.h"

namespace winhttp {
namespace {

// The most one read asks for, 16384 bytes, and so also the largest piece written to the file at a
// time.
constexpr size_t kReadBufferSize = 0x4000;

// Proxy resolution, file writes and the final close may block for long; they
// run on the pool, never on the fetcher's own sequence.
base::TaskAttributes BlockingWork() {
  return base::TaskAttributes()
      .WithPriority(base::TaskPriority::kUserVisible)
      .MayBlock()
      .WithShutdownBehaviour(base::TaskShutdownBehaviour::kSkipOnShutdown);
}
// A caller's header of this name is not sent: SetUpRequest takes it out of the map and uses its
// value as the HTTP method.
constexpr char kMethodOverrideHeader[] = "X-HTTP-Method-Override";
constexpr char kContentTypeHeader[] = "Content-Type";

// Serves the log alone. No decision depends on these texts, so a status missing here costs no more
// than a vague log line.
const char* StatusName(DWORD status) {
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_RESOLVING_NAME:
      return "resolving";
    case WINHTTP_CALLBACK_STATUS_NAME_RESOLVED:
      return "resolved";
    case WINHTTP_CALLBACK_STATUS_CONNECTING_TO_SERVER:
      return "connecting";
    case WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER:
      return "connected";
    case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST:
      return "sending";
    case WINHTTP_CALLBACK_STATUS_REQUEST_SENT:
      return "sent";
    case WINHTTP_CALLBACK_STATUS_RECEIVING_RESPONSE:
      return "receiving response";
    case WINHTTP_CALLBACK_STATUS_RESPONSE_RECEIVED:
      return "response received";
    case WINHTTP_CALLBACK_STATUS_CLOSING_CONNECTION:
      return "connection closing";
    case WINHTTP_CALLBACK_STATUS_CONNECTION_CLOSED:
      return "connection closed";
    case WINHTTP_CALLBACK_STATUS_HANDLE_CREATED:
      return "handle created";
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      return "handle closing";
    case WINHTTP_CALLBACK_STATUS_REDIRECT:
      return "redirect";
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      return "https failure";
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      return "headers available";
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      return "data available";
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      return "read complete";
    case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
      return "write complete";
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      return "request error";
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      return "send request complete";
    default:
      return "unknown callback";
  }
}

std::string WideInfoText(const void* info) {
  return info ? base::ConvertWideToUTF8(static_cast<const wchar_t*>(info))
              : std::string();
}

// The Content-Length header as its full 64-bit value; -1 when it is absent
// or not a non-negative decimal number.
int64_t ReadContentLength(HINTERNET request) {
  // Read as text because WinHTTP's numeric query fills a 32-bit DWORD, which a download of
  // 5368709120 bytes (5 GiB) would not fit.
  std::wstring text;
  if (FAILED(ReadHeaderText(request, WINHTTP_QUERY_CONTENT_LENGTH, nullptr,
                            &text))) {
    return -1;
  }
  int64_t length = -1;
  if (!base::StringToInt64(base::ConvertWideToUTF8(text), &length) ||
      length < 0) {
    return -1;
  }
  return length;
}

}  // namespace

// Asks twice, first for the size and then for the value. A null `name` selects the header by
// `info_level` alone. `value` is written only on success, so callers may keep a default in it.
HRESULT ReadHeaderText(HINTERNET request,
                       DWORD info_level,
                       const wchar_t* name,
                       std::wstring* value) {
  const wchar_t* header_name = name ? name : WINHTTP_HEADER_NAME_BY_INDEX;
  DWORD size = 0;
  const bool sized = ::WinHttpQueryHeaders(request, info_level, header_name,
                                           WINHTTP_NO_OUTPUT_BUFFER, &size,
                                           WINHTTP_NO_HEADER_INDEX);
  // The sizing call has no buffer and is expected to fail with ERROR_INSUFFICIENT_BUFFER. Another
  // error, such as a header that is absent, goes back to the caller, and an unexpected success is
  // turned into E_FAIL so that it cannot pass for a value.
  const HRESULT hr = sized ? E_FAIL : HResultFromLastError();
  if (hr != HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER)) {
    return hr;
  }
  CHECK_EQ(size % sizeof(wchar_t), 0u);
  // The first size is in bytes and includes the terminator. For "gzip" it is 10, giving a buffer
  // of 5 characters; the second call returns 8 and the text is cut to 4.
  std::wstring buffer(size / sizeof(wchar_t), L'\0');
  DWORD returned = size;
  if (!::WinHttpQueryHeaders(request, info_level, header_name, buffer.data(),
                             &returned, WINHTTP_NO_HEADER_INDEX)) {
    return HResultFromLastError();
  }
  // The second answer counts the bytes of the value without its terminator.
  CHECK_EQ(returned % sizeof(wchar_t), 0u);
  CHECK_LE(returned, size);
  buffer.resize(returned / sizeof(wchar_t));
  *value = std::move(buffer);
  return S_OK;
}

HRESULT ReadHeaderNumber(HINTERNET request,
                         DWORD info_level,
                         const wchar_t* name,
                         int32_t* value) {
  // The numeric flag makes WinHTTP write a DWORD, so a DWORD receives it and is converted
  // afterwards. `value` stays untouched on failure.
  DWORD number = 0;
  DWORD size = sizeof(number);
  if (!::WinHttpQueryHeaders(request, info_level | WINHTTP_QUERY_FLAG_NUMBER,
                             name ? name : WINHTTP_HEADER_NAME_BY_INDEX,
                             &number, &size, WINHTTP_NO_HEADER_INDEX)) {
    return HResultFromLastError();
  }
  *value = static_cast<int32_t>(number);
  return S_OK;
}

// Has to run on the sequence that will use the fetcher, because that sequence is captured here and
// checked in Start. File work gets a sequence of its own, so the writes and the close of one
// download keep their order.
WinHttpNetworkFetcher::WinHttpNetworkFetcher(
    base::SharedRef<SharedSessionHandle> session,
    base::SharedRef<ProxyConfiguration> proxy_configuration)
    : main_task_runner_(base::CurrentSequencedTaskRunner()),
      file_task_runner_(base::CreateSequenceTaskRunner(BlockingWork())),
      session_(std::move(session)),
      proxy_configuration_(std::move(proxy_configuration)) {
  CHECK(session_);
  CHECK(proxy_configuration_);
}

WinHttpNetworkFetcher::~WinHttpNetworkFetcher() {
  // The callback is detached before the handle closes, or WinHTTP would report the closing with a
  // pointer to an object that is being destroyed. The handles then go from child to parent:
  // request, connection, session.
  if (request_handle_) {
    ::WinHttpSetStatusCallback(request_handle_.get(), nullptr,
                               WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0);
  }
  request_handle_.reset();
  connection_handle_.reset();
  request_session_.reset();
}

void WinHttpNetworkFetcher::PostRequest(
    const url::Url& url,
    const std::string& post_data,
    const std::string& content_type,
    const HeaderMap& post_additional_headers,
    ResponseStartedCallback response_started_callback,
    ProgressCallback progress_callback,
    FetchCompleteCallback fetch_complete_callback) {
  content_type_ = content_type;
  // Set before Start, which reads it to decide on the deadline. It also turns on the size limit
  // for an announced body. The continuation may hold a plain pointer because it is a member and
  // cannot outlive the object; a counted reference would be a cycle.
  body_in_memory_ = true;
  Start(url, L"POST",
        base::BindRepeating(&WinHttpNetworkFetcher::AppendDataToBody,
                            base::Unretained(this)),
        std::move(response_started_callback), std::move(progress_callback),
        std::move(fetch_complete_callback), post_data, post_additional_headers);
}

base::OnceClosure WinHttpNetworkFetcher::DownloadToFile(
    const url::Url& url,
    const base::FilePath& file_path,
    ResponseStartedCallback response_started_callback,
    ProgressCallback progress_callback,
    FetchCompleteCallback fetch_complete_callback) {
  // The closure returned below holds a reference, so the fetcher lives at least as long as the
  // caller keeps it. It may be run on another thread, since Cancel moves itself to the right
  // sequence.
  file_path_ = file_path;
  Start(url, L"GET",
        base::BindRepeating(&WinHttpNetworkFetcher::WriteDataToFile,
                            base::Unretained(this)),
        std::move(response_started_callback), std::move(progress_callback),
        std::move(fetch_complete_callback), std::string(), HeaderMap());
  return base::BindOnce(&WinHttpNetworkFetcher::Cancel,
                        base::SharedRef<WinHttpNetworkFetcher>(this));
}

// Runs once per object, on the sequence that built it. When BeginFetch fails at once, the
// completion callback runs inside this call, before PostRequest or DownloadToFile has returned, so
// a caller must be ready for it by then.
void WinHttpNetworkFetcher::Start(
    const url::Url& url,
    std::wstring method,
    base::RepeatingClosure continuation,
    ResponseStartedCallback response_started_callback,
    ProgressCallback progress_callback,
    FetchCompleteCallback fetch_complete_callback,
    std::string body,
    HeaderMap headers) {
  CHECK(main_task_runner_->RunsTasksInCurrentSequence());
  CHECK(!started_);
  started_ = true;
  url_ = url;
  response_started_callback_ = std::move(response_started_callback);
  progress_callback_ = std::move(progress_callback);
  fetch_complete_callback_ = std::move(fetch_complete_callback);
  CrackUrl(url);
  method_ = std::move(method);
  continuation_ = std::move(continuation);
  // Started before BeginFetch so that the time spent on proxy resolution counts too, and so that
  // an immediate failure finds the task in place and cancels it. Downloads have no such deadline.
  if (body_in_memory_) {
    post_deadline_task_ = main_task_runner_->PostCancelableDelayedTask(
        FROM_HERE,
        base::BindOnce(&WinHttpNetworkFetcher::OnPostDeadline,
                       base::SharedRef<WinHttpNetworkFetcher>(this)),
        post_deadline_);
  }
  result_ = BeginFetch(std::move(body), std::move(headers));
  if (FAILED(result_)) {
    CompleteFetch();
  }
}

void WinHttpNetworkFetcher::CrackUrl(const url::Url& url) {
  // Only a valid HTTP(S) URL is sent; BeginFetch refuses the others.
  if (!url.IsValid() || !url.SchemeIsHttpOrHttps()) {
    return;
  }
  is_https_ = url.SchemeIs("https");
  host_ = base::ConvertUTF8ToWide(url.ComponentText(url::UrlPart::kHost));
  port_ = url.EffectivePort();
  path_for_request_ = base::ConvertUTF8ToWide(url.RequestPath());
}

// S_OK says only that the proxy lookup was posted; later outcomes arrive through SetUpRequest. A
// failure is returned without calling back, and Start completes the fetch.
HRESULT WinHttpNetworkFetcher::BeginFetch(std::string post_data,
                                          HeaderMap headers) {
  if (!url_.IsValid() || !url_.SchemeIsHttpOrHttps()) {
    return E_INVALIDARG;
  }
  // Names the target without any network traffic yet. It belongs to the shared session and is
  // replaced in UseSessionOfProxy when the resolved proxy needs another one.
  connection_handle_.reset(::WinHttpConnect(
      session_->handle(), host_.c_str(), static_cast<INTERNET_PORT>(port_), 0));
  if (!connection_handle_) {
    return HResultFromLastError();
  }
  // One-off: a slow resolution holds up no other fetcher.
  const bool posted = base::PostTaskAndReplyWithResultOnPool(
      FROM_HERE, BlockingWork(),
      base::BindOnce(
          [](base::SharedRef<ProxyConfiguration> proxy_configuration,
             base::SharedRef<SharedSessionHandle> session, url::Url url) {
            // Runs on a pool thread. The session and the configuration are bound as references, so
            // the handle stays open however long the lookup takes.
            return proxy_configuration->GetProxyForUrl(session->handle(), url);
          },
          proxy_configuration_, session_, url_),
      base::BindOnce(&WinHttpNetworkFetcher::SetUpRequest,
                     base::SharedRef<WinHttpNetworkFetcher>(this),
                     std::move(post_data), std::move(headers)));
  return posted ? S_OK : E_FAIL;
}

// Keeps the shared session when it already uses this proxy and bypass list; otherwise opens a
// session for this fetcher alone and connects anew under it. False means that the fetch has
// already been completed with the error, so the caller has only to return.
bool WinHttpNetworkFetcher::UseSessionOfProxy(const WINHTTP_PROXY_INFO& proxy) {
  if (session_->HasNamedProxy(proxy.lpszProxy, proxy.lpszProxyBypass)) {
    return true;
  }
  request_session_ = session_->OpenWithNamedProxy(
      proxy.lpszProxy, proxy.lpszProxyBypass ? proxy.lpszProxyBypass : L"");
  if (!request_session_) {
    FailRequest(HResultFromLastError());
    return false;
  }
  connection_handle_.reset(
      ::WinHttpConnect(request_session_.get(), host_.c_str(),
                       static_cast<INTERNET_PORT>(port_), 0));
  if (!connection_handle_) {
    FailRequest(HResultFromLastError());
    return false;
  }
  return true;
}

// Takes success as well as failure. A failing code completes the fetch, while S_OK is just
// recorded and leaves it open for the next notification, which is why callers can pass the result
// of a step such as ReadData straight in.
void WinHttpNetworkFetcher::FailRequest(HRESULT result) {
  result_ = result;
  if (FAILED(result_)) {
    CompleteFetch();
  }
}

void WinHttpNetworkFetcher::SetUpRequest(
    std::string post_data,
    HeaderMap headers,
    std::optional<ScopedWinHttpProxyInfo> proxy_info) {
  // A cancel that came while the proxy was being resolved: nothing is sent.
  if (cancelled_) {
    // After Cancel this is what ends the fetch, since there was no request to close at that time.
    // After the deadline the completion callback is already gone, and the call does not report a
    // second time.
    FailRequest(kCancelledHResult);
    return;
  }

  if (auto it = headers.find(kMethodOverrideHeader); it != headers.end()) {
    method_ = base::ConvertUTF8ToWide(it->second);
    FERROW_VLOG(1) << "Overriding HTTP method to "
                   << base::ConvertWideToUTF8(method_);
    headers.erase(it);
  }

  // True when the session or the lookup names a proxy. Below it turns off connection reuse, and
  // CompleteFetch uses it to explain a TLS error.
  through_proxy_ = session_->HasNamedProxy();
  if (proxy_info && proxy_info->get().lpszProxy) {
    through_proxy_ = true;
    if (!UseSessionOfProxy(proxy_info->get())) {
      return;
    }
  }

  DWORD flags = WINHTTP_FLAG_REFRESH;
  if (is_https_) {
    flags |= WINHTTP_FLAG_SECURE;
  }
  request_handle_.reset(::WinHttpOpenRequest(
      connection_handle_.get(), method_.c_str(), path_for_request_.c_str(),
      nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
  if (!request_handle_) {
    FailRequest(HResultFromLastError());
    return;
  }

  ApplyProxyToRequest(request_handle_.get(), std::move(proxy_info));

  // Installed on the request alone, so other users of the shared session do not get its
  // notifications. If this or the next step fails, no self reference exists yet and CloseRequest
  // detaches the callback again.
  if (::WinHttpSetStatusCallback(request_handle_.get(),
                                 &WinHttpNetworkFetcher::WinHttpStatusCallback,
                                 WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS,
                                 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
    FailRequest(HResultFromLastError());
    return;
  }

  // WinHTTP gives this pointer back as `context` and does not count it as a reference, hence the
  // self reference taken next.
  void* context = this;
  if (!::WinHttpSetOption(request_handle_.get(), WINHTTP_OPTION_CONTEXT_VALUE,
                          &context, sizeof(context))) {
    FailRequest(HResultFromLastError());
    return;
  }

  // From here until the handle-closing notification has been handled the object keeps itself
  // alive, even if the caller drops it. CloseRequest looks at this reference to decide whether the
  // callback must stay attached to receive that notification.
  self_reference_ = base::SharedRef<WinHttpNetworkFetcher>(this);

  // Turns off WinHTTP's own cookie handling, so a cookie set by one answer is not added to later
  // requests of the same session.
  DWORD disabled_feature = WINHTTP_DISABLE_COOKIES;
  if (!::WinHttpSetOption(request_handle_.get(), WINHTTP_OPTION_DISABLE_FEATURE,
                          &disabled_feature, sizeof(disabled_feature))) {
    FailRequest(HResultFromLastError());
    return;
  }
  // A connection through a proxy serves this one request: some WinHTTP pool
  // connections by the proxy alone, so a tunnel opened for one host would
  // carry later requests for another, past that host's certificate check.
  if (through_proxy_) {
    DWORD no_keep_alive = WINHTTP_DISABLE_KEEP_ALIVE;
    if (!::WinHttpSetOption(request_handle_.get(),
                            WINHTTP_OPTION_DISABLE_FEATURE, &no_keep_alive,
                            sizeof(no_keep_alive))) {
      FailRequest(HResultFromLastError());
      return;
    }
  }

  // Empty for a download, which therefore names no content type.
  if (!content_type_.empty()) {
    headers.emplace(kContentTypeHeader, content_type_);
  }
  for (const auto& [name, value] : headers) {
    const std::string line = name + ": " + value + "\r\n";
    const std::wstring wide_line = base::ConvertUTF8ToWide(line);
    // Replaces a header of the same name or adds it. A header that is refused is logged and the
    // request still goes out without it.
    if (!::WinHttpAddRequestHeaders(
            request_handle_.get(), wide_line.c_str(),
            static_cast<DWORD>(wide_line.size()),
            WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
      // The name alone: values may be credentials (mobile keys, gateway
      // logins), which must stay out of the log and the telemetry it feeds.
      PLOG(ERROR) << "Failed to set the request header: " << name;
    }
  }

  VLOG(2) << post_data;
  // Kept in a member because WinHTTP reads the buffer after the send call has returned; a local
  // string would be gone by then.
  request_body_ = std::move(post_data);
  const DWORD body_length = static_cast<DWORD>(std::min<size_t>(
      request_body_.size(), std::numeric_limits<DWORD>::max()));
  // The same length stands for the part sent now and for the total, so no later write call is
  // expected. Success means that sending has begun, and its end is reported by a notification.
  const bool sent = ::WinHttpSendRequest(
      request_handle_.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
      request_body_.empty() ? nullptr : request_body_.data(), body_length,
      body_length, reinterpret_cast<DWORD_PTR>(this));
  FailRequest(sent ? S_OK : HResultFromLastError());
}

// static
void CALLBACK WinHttpNetworkFetcher::WinHttpStatusCallback(HINTERNET handle,
                                                           DWORD_PTR context,
                                                           DWORD status,
                                                           void* info,
                                                           DWORD info_length) {
  // May run on a WinHTTP thread, so it gathers log text and posts an action, leaving the state of
  // the fetch to its own sequence. Each action holds a reference to the fetcher. What `info`
  // points to is valid only during this call, so values are copied out of it here.
  CHECK(handle);
  CHECK(context);
  auto* fetcher = reinterpret_cast<WinHttpNetworkFetcher*>(context);

  std::string info_text;
  base::OnceClosure action;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_RESOLVING_NAME:
      info_text = WideInfoText(info);
      VLOG(1) << "hostname: " << info_text;
      break;
    case WINHTTP_CALLBACK_STATUS_CONNECTING_TO_SERVER:
      info_text = WideInfoText(info);
      VLOG(1) << "ip: " << info_text;
      break;
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE: {
      CHECK_EQ(info_length, sizeof(DWORD));
      // The longest text, "0xffffffff", takes 11 characters with its terminator. The flags are
      // only logged; a fetch fails through the request error notification.
      char flags[16];
      std::snprintf(flags, sizeof(flags), "%#lx",
                    *static_cast<const unsigned long*>(info));
      info_text = flags;
      break;
    }
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      CHECK_EQ(info_length, sizeof(DWORD));
      info_text = base::NumberToString(*static_cast<const DWORD*>(info));
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      // For this status `info` is the buffer given to WinHttpReadData and `info_length` the bytes
      // placed in it. The checks hold because the fetcher leaves the buffer alone while a read is
      // pending.
      CHECK(!fetcher->read_buffer_.empty());
      CHECK_EQ(info, static_cast<void*>(fetcher->read_buffer_.data()));
      info_text = base::NumberToString(info_length);
      action = base::BindOnce(&WinHttpNetworkFetcher::OnReadComplete,
                              base::SharedRef<WinHttpNetworkFetcher>(fetcher),
                              info_length);
      break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      action = base::BindOnce(&WinHttpNetworkFetcher::OnHandleClosing,
                              base::SharedRef<WinHttpNetworkFetcher>(fetcher));
      break;
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      action = base::BindOnce(&WinHttpNetworkFetcher::OnHeadersAvailable,
                              base::SharedRef<WinHttpNetworkFetcher>(fetcher));
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      action = base::BindOnce(
          &WinHttpNetworkFetcher::OnRequestError,
          base::SharedRef<WinHttpNetworkFetcher>(fetcher),
          static_cast<const WINHTTP_ASYNC_RESULT*>(info)->dwError);
      break;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      action = base::BindOnce(&WinHttpNetworkFetcher::OnSendRequestComplete,
                              base::SharedRef<WinHttpNetworkFetcher>(fetcher));
      break;
    default:
      break;
  }

  std::string text = "status=";
  text += StatusName(status);
  if (!info_text.empty()) {
    text += ", info=" + info_text;
  }
  VLOG(3) << "WinHttp status callback:"
          << " handle=" << handle << ", " << text;

  // A status without an action ends here, as a log line. Posted actions run in the order in which
  // the notifications queued them.
  if (action) {
    fetcher->main_task_runner_->PostTask(FROM_HERE, std::move(action));
  }
}

void WinHttpNetworkFetcher::OnHandleClosing() {
  // The last word on the request: a fetch still open ends here.
  EndCancelledFetch();
  // May drop the last lasting reference. The posted task still holds one, so the object survives
  // to the end of this method.
  self_reference_.reset();
}

void WinHttpNetworkFetcher::EndCancelledFetch() {
  // A read completion still in the queue then finds no continuation and its data is ignored.
  continuation_.Reset();
  // After a normal end the callback is already taken, so the closing notification of a finished
  // request changes nothing. The same test lets Cancel's posted task and that notification both
  // arrive.
  if (!fetch_complete_callback_) {
    return;
  }
  // A failure recorded earlier is kept, as it tells more than the cancellation that followed it.
  if (SUCCEEDED(result_)) {
    result_ = kCancelledHResult;
  }
  CompleteFetch();
}

void WinHttpNetworkFetcher::OnSendRequestComplete() {
  // The handle can be gone although the notification was good: Cancel may have closed it while
  // this task waited in the queue.
  if (!request_handle_) {
    FailRequest(kCancelledHResult);
    return;
  }
  // Only starts the wait for the answer; OnHeadersAvailable goes on when the headers are there.
  FailRequest(::WinHttpReceiveResponse(request_handle_.get(), nullptr)
                  ? S_OK
                  : HResultFromLastError());
}

void WinHttpNetworkFetcher::OnHeadersAvailable() {
  if (!request_handle_) {
    FailRequest(kCancelledHResult);
    return;
  }
  if (VLOG_IS_ON(3)) {
    std::wstring request_headers;
    std::wstring response_headers;
    winhttp::ReadHeaderText(
        request_handle_.get(),
        WINHTTP_QUERY_RAW_HEADERS_CRLF | WINHTTP_QUERY_FLAG_REQUEST_HEADERS,
        nullptr, &request_headers);
    winhttp::ReadHeaderText(request_handle_.get(),
                            WINHTTP_QUERY_RAW_HEADERS_CRLF, nullptr,
                            &response_headers);
    VLOG(3) << "request headers:"
            << "\n"
            << base::ConvertWideToUTF8(RedactCredentialHeaders(request_headers))
            << "response headers:"
            << "\n"
            << base::ConvertWideToUTF8(
                   RedactCredentialHeaders(response_headers));
  }

  int32_t response_code = 0;
  const HRESULT hr = winhttp::ReadHeaderNumber(request_handle_.get(),
                                               WINHTTP_QUERY_STATUS_CODE,
                                               nullptr, &response_code);
  if (FAILED(hr)) {
    FailRequest(hr);
    return;
  }
  response_code_ = response_code;
  const int64_t content_length = ReadContentLength(request_handle_.get());
  std::wstring content_encoding;
  const bool encoded =
      SUCCEEDED(winhttp::ReadHeaderText(request_handle_.get(),
                                        WINHTTP_QUERY_CONTENT_ENCODING, nullptr,
                                        &content_encoding)) &&
      !content_encoding.empty();
  // With a content encoding the header counts encoded bytes, while the reads may give decoded
  // ones, so the two cannot be compared. A body announced as 300 bytes may decode to 1000. The
  // value -1 turns off both the check for a short body and the early size limit.
  expected_body_length_ = encoded ? -1 : content_length;

  CHECK(response_started_callback_);
  // Runs once, before the first read of the body, and gets the announced length even for an
  // encoded body, or -1 when there is none.
  std::move(response_started_callback_).Run(response_code_, content_length);

  // A POST whose answer announces more than it may keep is not read at all.
  if (body_in_memory_ &&
      expected_body_length_ > static_cast<int64_t>(kMaxResponseBodySize)) {
    LogResponseTooLarge(expected_body_length_, 0);
    FailRequest(kResponseTooLargeHResult);
    return;
  }
  // If the callback above cancelled the fetch, ReadData finds no handle and the fetch ends as
  // cancelled.
  FailRequest(ReadData());
}

void WinHttpNetworkFetcher::OnReadComplete(DWORD bytes_read) {
  CHECK_LE(bytes_read, read_buffer_.size());
  // Cuts the buffer to what arrived: a read of 16384 that brought 100 bytes leaves 100. A read of
  // 0 bytes is the end of the body, and the continuation recognises it by the empty buffer.
  read_buffer_.resize(bytes_read);
  if (!continuation_) {
    FailRequest(kCancelledHResult);
    return;
  }
  continuation_.Run();
}

void WinHttpNetworkFetcher::OnRequestError(DWORD error) {
  // The Win32 code is wrapped, so 12007 (name not resolved) reaches the caller as 0x80072EE7.
  result_ = HRESULT_FROM_WIN32(error);
  CompleteFetch();
}

void WinHttpNetworkFetcher::OnPostDeadline() {
  if (!fetch_complete_callback_) {
    return;
  }
  LOG(ERROR) << "The answer from " << base::ConvertWideToUTF8(host_)
             << " was not whole within " << post_deadline_.InSecondsF()
             << " seconds (" << response_body_.size()
             << " bytes read); the exchange is abandoned.";
  result_ = kPostDeadlineHResult;
  // A request still being set up is not sent, and no later read counts.
  cancelled_ = true;
  // Has to come before CompleteFetch, which runs the caller's callback and closes the request.
  // Bytes already read stay in `response_body_`.
  continuation_.Reset();
  CompleteFetch();
}

HRESULT WinHttpNetworkFetcher::ReadData() {
  if (!request_handle_) {
    return kCancelledHResult;
  }
  // Brought back to full size each time, because OnReadComplete has cut it. From the call below
  // until the read is reported, the buffer belongs to WinHTTP and must not be resized or moved.
  read_buffer_.resize(kReadBufferSize);
  return ::WinHttpReadData(request_handle_.get(), read_buffer_.data(),
                           static_cast<DWORD>(read_buffer_.size()), nullptr)
             ? S_OK
             : HResultFromLastError();
}

HRESULT WinHttpNetworkFetcher::EndOfBodyResult(int64_t received) const {
  // Fewer bytes than announced are an error, so 600 of 1000 fail. Without a usable length (-1) the
  // end of the body is accepted wherever it comes.
  if (expected_body_length_ >= 0 && received < expected_body_length_) {
    LOG(ERROR) << "The response body ended after " << received << " of "
               << expected_body_length_ << " bytes.";
    return kBodyCutShortHResult;
  }
  return S_OK;
}

// static
void WinHttpNetworkFetcher::LogResponseTooLarge(int64_t announced,
                                                size_t read) {
  std::string text = "The response body is larger than " +
                     base::NumberToString(kMaxResponseBodySize) + " bytes";
  // A negative `announced` means that the limit was met while reading, so there is no length to
  // report.
  if (announced >= 0) {
    text += " (announced: " + base::NumberToString(announced) + ")";
  }
  LOG(ERROR) << text << "; it is refused after " << read << " bytes.";
}

void WinHttpNetworkFetcher::AppendDataToBody() {
  if (read_buffer_.empty()) {
    // The size only: the body comes from outside and may be large.
    VLOG(2) << "Response body: " << response_body_.size() << " bytes";
    result_ = EndOfBodyResult(static_cast<int64_t>(response_body_.size()));
    CompleteFetch();
    return;
  }
  // The room left is computed by subtraction, which cannot wrap because the body kept so far is
  // never above the limit, whereas adding the sizes could. With 100 bytes of room a piece of 100
  // is taken and one of 101 is refused whole.
  if (read_buffer_.size() > kMaxResponseBodySize - response_body_.size()) {
    // What was kept stays, as of a body cut short: the caller's log and
    // history tell how much came before the refusal.
    LogResponseTooLarge(-1, response_body_.size());
    FailRequest(kResponseTooLargeHResult);
    return;
  }
  response_body_.append(read_buffer_.begin(), read_buffer_.end());
  content_size_ += static_cast<int64_t>(read_buffer_.size());
  if (progress_callback_) {
    progress_callback_.Run(content_size_);
  }
  FailRequest(ReadData());
}

void WinHttpNetworkFetcher::WriteDataToFile() {
  VLOG(3) << "WriteDataToFile";
  // Set before posting. While it is true the file sequence owns `file_` and `read_buffer_`, no new
  // read starts, and CompleteFetch puts the end of the fetch off.
  write_pending_ = true;
  const bool posted = file_task_runner_->PostTaskAndReplyWithResult(
      FROM_HERE,
      base::BindOnce(&WinHttpNetworkFetcher::WriteDataToFileBlocking,
                     base::SharedRef<WinHttpNetworkFetcher>(this)),
      base::BindOnce(&WinHttpNetworkFetcher::WriteDataToFileComplete,
                     base::SharedRef<WinHttpNetworkFetcher>(this)));
  if (!posted) {
    write_pending_ = false;
    FailRequest(E_FAIL);
  }
}

// Runs on the file sequence. It returns its outcome instead of setting `result_` or
// `content_size_`, which belong to the fetcher's own sequence.
WinHttpNetworkFetcher::WriteOutcome
WinHttpNetworkFetcher::WriteDataToFileBlocking() {
  VLOG(3) << "WriteDataToFileBlocking";
  WriteOutcome outcome;
  if (read_buffer_.empty()) {
    file_.Close();
    outcome.done = true;
    return outcome;
  }
  // The file is created with the first piece that has data, replacing an existing one, and stays
  // open for the following pieces. An empty body therefore creates no file.
  if (!file_.IsValid()) {
    file_.Initialize(file_path_, base::File::kCreateAlways |
                                     base::File::kWrite |
                                     base::File::kSequentialScan);
    if (!file_.IsValid()) {
      outcome.result = HResultFromLastError();
      return outcome;
    }
  }
  if (file_.WriteAtCurrentPosAndCheck(read_buffer_)) {
    outcome.bytes_written = static_cast<int64_t>(read_buffer_.size());
    return outcome;
  }
  // The error is saved first, since closing and deleting may change the thread's last error. The
  // file is closed before the deletion because an open handle can prevent it on Windows.
  outcome.result = HResultFromLastError();
  file_.Close();
  base::DeleteFile(file_path_);
  return outcome;
}

void WinHttpNetworkFetcher::WriteDataToFileComplete(WriteOutcome outcome) {
  VLOG(3) << "WriteDataToFileComplete";
  write_pending_ = false;
  content_size_ += outcome.bytes_written;
  if (FAILED(outcome.result)) {
    result_ = outcome.result;
  } else if (outcome.done) {
    result_ = EndOfBodyResult(content_size_);
  }
  // Also called for the closing step and after a failed write, when the count has not grown, so a
  // caller may see the same number twice.
  if (progress_callback_) {
    progress_callback_.Run(content_size_);
  }
  // Reads on only if the body has not ended, no completion was put off during the write and
  // nothing has failed. In the other cases, and when the read cannot start, the fetch ends below.
  if (!outcome.done && !complete_after_write_ && SUCCEEDED(result_)) {
    result_ = ReadData();
    if (SUCCEEDED(result_)) {
      return;
    }
  }
  CompleteFetch();
}

void WinHttpNetworkFetcher::CompleteFetch() {
  // The callback is moved out further down, so a second call stops here and the caller hears of
  // the end once.
  if (!fetch_complete_callback_) {
    return;
  }
  // The file and the read buffer belong to the write until it reports back.
  if (write_pending_) {
    // WriteDataToFileComplete sees this flag and calls back here when the write is over.
    complete_after_write_ = true;
    return;
  }
  // The deadline task holds a reference that its cancel releases.
  base::SharedRef<WinHttpNetworkFetcher> keep_alive(this);
  post_deadline_task_.CancelTask();
  if (result_ == HRESULT_FROM_WIN32(ERROR_WINHTTP_SECURE_CHANNEL_ERROR) &&
      through_proxy_) {
    // Some WinHTTP fail a proxy's 407 to CONNECT so, as if TLS had failed.
    LOG(ERROR) << "The exchange through the proxy failed (0x" << std::hex
               << static_cast<uint32_t>(result_) << std::dec
               << "): TLS error or proxy authentication required.";
  }
  FetchCompleteCallback callback = std::move(fetch_complete_callback_);
  // Failing HRESULTs are negative and HTTP statuses are not, so one int carries both. An answer of
  // 404 is a finished exchange and is passed on as 404.
  const int value = FAILED(result_) ? result_ : response_code_;
  // Still open only when the fetch ended before the closing step, for instance through a cancel or
  // a lost connection. The file is closed but not deleted, so the part already written stays on
  // disk.
  if (file_.IsValid()) {
    // The caller sees the file closed when its callback runs.
    file_task_runner_->PostTaskAndReply(
        FROM_HERE,
        base::BindOnce([](base::File file) { file.Close(); }, std::move(file_)),
        base::BindOnce(&WinHttpNetworkFetcher::RunFetchComplete,
                       base::SharedRef<WinHttpNetworkFetcher>(this),
                       std::move(callback), value));
    return;
  }
  RunFetchComplete(std::move(callback), value);
}

void WinHttpNetworkFetcher::RunFetchComplete(FetchCompleteCallback callback,
                                             int value) {
  // The callback may drop the caller's last reference.
  base::SharedRef<WinHttpNetworkFetcher> keep_alive(this);
  // Runs before the request is closed, so the callback can still read response headers.
  std::move(callback).Run(value);
  // The exchange is over: closing the request lets WinHTTP release it, and
  // its handle-closing notification drops the self reference.
  CloseRequest();
}

void WinHttpNetworkFetcher::Cancel() {
  if (!main_task_runner_->RunsTasksInCurrentSequence()) {
    main_task_runner_->PostTask(
        FROM_HERE,
        base::BindOnce(&WinHttpNetworkFetcher::Cancel,
                       base::SharedRef<WinHttpNetworkFetcher>(this)));
    return;
  }
  // SetUpRequest looks at this flag when the proxy lookup comes back, the one stage at which there
  // is no handle to close.
  cancelled_ = true;
  // Has to be read before CloseRequest clears the handle. If there was none, either SetUpRequest
  // will end the fetch or it is over already.
  const bool had_request = static_cast<bool>(request_handle_);
  CloseRequest();
  // WinHTTP need not report a read, send or receive that was pending when
  // the handle closed, nor even the closing itself. The notifications it
  // did post before the close run first; after them the fetch ends, once.
  if (had_request) {
    main_task_runner_->PostTask(
        FROM_HERE,
        base::BindOnce(&WinHttpNetworkFetcher::EndCancelledFetch,
                       base::SharedRef<WinHttpNetworkFetcher>(this)));
  }
}

void WinHttpNetworkFetcher::CloseRequest() {
  // Allows repeated calls, such as a cancel after the fetch has finished.
  if (!request_handle_) {
    return;
  }
  // Without a self reference nothing would keep the object alive for the closing notification, so
  // the callback is detached. With one it stays attached, because that notification is what
  // releases the reference.
  if (!self_reference_) {
    ::WinHttpSetStatusCallback(request_handle_.get(), nullptr,
                               WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0);
  }
  request_handle_.reset();
}

HRESULT WinHttpNetworkFetcher::ReadHeaderText(std::wstring_view name,
                                              std::wstring* value) const {
  // Headers can be read from their arrival until the completion callback returns. Before and after
  // that time there may be no request, and the answer is then the cancelled code.
  if (!request_handle_) {
    return kCancelledHResult;
  }
  // A string view need not end in a null character, which WinHTTP needs, so the name is copied.
  const std::wstring header(name);
  return winhttp::ReadHeaderText(request_handle_.get(), WINHTTP_QUERY_CUSTOM,
                                 header.c_str(), value);
}

HRESULT WinHttpNetworkFetcher::ReadHeaderNumber(std::wstring_view name,
                                                int32_t* value) const {
  // The same limit in time applies as for the text form, and `value` is left as it was on failure.
  if (!request_handle_) {
    return kCancelledHResult;
  }
  const std::wstring header(name);
  return winhttp::ReadHeaderNumber(request_handle_.get(), WINHTTP_QUERY_CUSTOM,
                                   header.c_str(), value);
}

}  // namespace winhttp
