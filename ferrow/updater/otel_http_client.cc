/*
 * Carries an OpenTelemetry export as one POST through an updater network fetcher. A session's
 * request gathers headers and body on the caller's thread; SendRequest checks them, copies them
 * into a Fetch and posts it to the client's task runner, where RunFetch starts the fetcher and
 * OnFetchComplete tells the handler of a response or an error. The session's event is reset when a
 * fetch is posted and signalled when it ends, so it is both the busy flag and what FinishSession
 * waits on. Clients come from a lock-guarded, process-wide slot that must be filled before the
 * factory's Create is called.
 */
#include "ferrow/updater/otel_http_client.h"

#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/strings/string_util.h"
#include "base/task/thread_pool.h"
#include "base/threading/thread_restrictions.h"
#include "third_party/zlib/zembla/compression_utils.h"
#include "url/url.h"

namespace ferrow {
namespace {

using opentelemetry::nostd::string_view;

constexpr char kContentType[] = "Content-Type";
constexpr char kContentEncoding[] = "Content-Encoding";

// Header names compare without regard to case. The size check turns the prefix test into a
// whole-name test; without it "Content-Type-X" would match "Content-Type".
bool IsName(string_view name, std::string_view expected) {
  return name.size() == expected.size() &&
         base::StartsWith(std::string_view(name.data(), name.size()), expected,
                          base::CompareCase::kInsensitiveAscii);
}

void WaitUntilIdle(base::WaitableEvent& done) {
  // The exporter blocks its own thread, or the main sequence at shutdown,
  // until the fetch ends; nothing on the fetch path needs either.
  base::ScopedAllowBaseSyncPrimitivesOutsideBlockingScope allow(
      base::Location("FinishSession", __FILE__, __LINE__));
  done.Wait(base::Location("FinishSession", __FILE__, __LINE__));
}

// What one POST needs on the client's sequence.
struct Fetch {
  updater::NetworkFetcherCreateCallback fetcher_create;
  url::Url url;
  std::string body;
  std::string content_type;
  std::map<std::string, std::string> headers;
  std::shared_ptr<otel_http::EventHandler> handler;
  std::shared_ptr<base::WaitableEvent> done;
};

// Ends a fetch that was started. The bound callback is the fetcher's only owner, which keeps it
// alive until this call; `status` was filled earlier by the response-started callback.
void OnFetchComplete(std::shared_ptr<otel_http::EventHandler> handler,
                     std::shared_ptr<base::WaitableEvent> done,
                     std::shared_ptr<int> status,
                     std::unique_ptr<updater::NetworkFetcher> fetcher,
                     std::optional<std::string> response_body,
                     int net_error,
                     std::string,
                     std::string,
                     std::string,
                     int64_t) {
  // Signalled first: a handler may end the session it is told about.
  done->Signal();
  // A network error becomes an event. An HTTP error such as 503 comes with net_error 0 and goes on
  // to OnResponse like any other status.
  if (net_error != 0) {
    handler->OnEvent(otel_http::SessionState::SendFailed,
                     "net_error=" + std::to_string(net_error));
    return;
  }
  otel_http::Body body;
  if (response_body) {
    body.assign(response_body->begin(), response_body->end());
  }
  OtelHttpResponse response(static_cast<otel_http::StatusCode>(*status),
                            std::move(body));
  // The response lives on this stack frame, so a handler has to copy whatever it wants to keep.
  handler->OnResponse(response);
}

// Runs on the client's task runner. The Fetch is taken by value and owns all it needs, because the
// session and the client may be gone by now.
void RunFetch(Fetch fetch) {
  std::unique_ptr<updater::NetworkFetcher> fetcher;
  if (fetch.fetcher_create) {
    fetcher = fetch.fetcher_create.Run();
  }
  if (!fetcher) {
    // No completion callback follows on this path, so the event has to be signalled here or
    // FinishSession would wait for ever.
    fetch.done->Signal();
    fetch.handler->OnEvent(otel_http::SessionState::CreateFailed,
                           "NetworkFetcherFactory::Create() returned null");
    return;
  }
  auto status = std::make_shared<int>(0);
  // `fetcher` is moved into the completion callback among the arguments of the call below, so the
  // call goes through a pointer taken beforehand.
  updater::NetworkFetcher* const raw = fetcher.get();
  raw->PostRequest(
      fetch.url, fetch.body, fetch.content_type, fetch.headers,
      base::BindOnce([](std::shared_ptr<int> status, int response_code,
                        int64_t) { *status = response_code; },
                     status),
      base::BindRepeating([](int64_t) {}),
      base::BindOnce(&OnFetchComplete, std::move(fetch.handler),
                     std::move(fetch.done), status, std::move(fetcher)));
}

// The process-wide factory slot.
using ClientFactory = std::function<std::shared_ptr<otel_http::HttpClient>()>;

struct FactorySlot {
  base::Lock lock;
  ClientFactory factory;
};

// The slot is allocated once and never freed, so it stays usable while other static objects are
// destroyed at exit.
FactorySlot& Slot() {
  static FactorySlot* const slot = new FactorySlot();
  return *slot;
}

// Holds no state: each Create reads the slot anew, so a factory object obtained before
// registration works once a callback is registered.
class SlotHttpClientFactory : public otel_http::HttpClientFactory {
 public:
  std::shared_ptr<otel_http::HttpClientSync> CreateSync() override {
    // The exporter never asks for a synchronous client.
    return nullptr;
  }
  std::shared_ptr<otel_http::HttpClient> Create() override {
    FactorySlot& slot = Slot();
    base::AutoLock lock(slot.lock);
    CHECK(slot.factory) << "no network fetcher callback is registered";
    std::shared_ptr<otel_http::HttpClient> client = slot.factory();
    CHECK(client);
    return client;
  }
  std::shared_ptr<otel_http::HttpClient> Create(
      const std::shared_ptr<opentelemetry::sdk::common::ThreadInstrumentation>&)
      override {
    return Create();
  }
};

}  // namespace

// --- OtelHttpRequest -------------------------------------------------------

OtelHttpRequest::OtelHttpRequest() = default;
OtelHttpRequest::~OtelHttpRequest() = default;

void OtelHttpRequest::SetMethod(otel_http::Method method) noexcept {
  method_ = method;
}

// Used just for the text of the invalid-URL event; the POST goes to the session's URL.
void OtelHttpRequest::SetUri(string_view uri) noexcept {
  uri_.assign(uri.data(), uri.size());
}

void OtelHttpRequest::SetSslOptions(const otel_http::HttpSslOptions&) noexcept {
}

void OtelHttpRequest::SetBody(otel_http::Body& body) noexcept {
  body_ = body;
}

// Content-Type is kept apart because PostRequest takes it as its own argument, and a later value
// overwrites an earlier one. Other names accumulate: adding X-One twice stores both values here.
void OtelHttpRequest::AddHeader(string_view name, string_view value) noexcept {
  if (IsName(name, kContentType)) {
    content_type_.emplace(value.data(), value.size());
    return;
  }
  headers_.emplace(std::string(name.data(), name.size()),
                   std::string(value.data(), value.size()));
}

void OtelHttpRequest::ReplaceHeader(string_view name,
                                    string_view value) noexcept {
  if (IsName(name, kContentType)) {
    content_type_.emplace(value.data(), value.size());
    return;
  }
  const std::string key(name.data(), name.size());
  // The library's header map ignores case in names, so this drops each value under any spelling:
  // with X-Gone and x-gone stored, replacing X-GONE leaves the new X-GONE alone.
  headers_.erase(key);
  headers_.emplace(key, std::string(value.data(), value.size()));
}

void OtelHttpRequest::SetTimeoutMs(std::chrono::milliseconds) noexcept {}

void OtelHttpRequest::SetCompression(
    const otel_http::Compression& compression) noexcept {
  compression_ = compression;
}

void OtelHttpRequest::EnableLogging(bool) noexcept {}

void OtelHttpRequest::SetRetryPolicy(const otel_http::RetryPolicy&) noexcept {}

// --- OtelHttpResponse ------------------------------------------------------

OtelHttpResponse::OtelHttpResponse(otel_http::StatusCode status_code,
                                   otel_http::Body body)
    : status_code_(status_code), body_(std::move(body)) {}

OtelHttpResponse::~OtelHttpResponse() = default;

const otel_http::Body& OtelHttpResponse::GetBody() const noexcept {
  return body_;
}

bool OtelHttpResponse::ForEachHeader(
    opentelemetry::nostd::function_ref<bool(string_view, string_view)>)
    const noexcept {
  // Response headers are not kept, so there is nothing to visit; true reports a walk that no
  // callback cut short.
  return true;
}

bool OtelHttpResponse::ForEachHeader(
    const string_view&,
    opentelemetry::nostd::function_ref<bool(string_view, string_view)>)
    const noexcept {
  return true;
}

otel_http::StatusCode OtelHttpResponse::GetStatusCode() const noexcept {
  return status_code_;
}

// --- OtelHttpSession -------------------------------------------------------

OtelHttpSession::OtelHttpSession(
    std::string url,
    updater::NetworkFetcherCreateCallback fetcher_create,
    base::SharedRef<base::SequenceTaskRunner> task_runner)
    : url_(std::move(url)),
      fetcher_create_(std::move(fetcher_create)),
      task_runner_(std::move(task_runner)),
      done_(std::make_shared<base::WaitableEvent>(
          base::WaitableEvent::ResetPolicy::kManual,
          base::WaitableEvent::InitialState::kSignaled)) {}

OtelHttpSession::~OtelHttpSession() = default;

// Replaces any earlier request, so a reused session starts without the headers and body of its
// last export. Session and caller share the object, and what it holds when SendRequest runs is
// what gets sent.
std::shared_ptr<otel_http::Request> OtelHttpSession::CreateRequest() noexcept {
  request_ = std::make_shared<OtelHttpRequest>();
  return request_;
}

// The checks all come before the event is reset, so a refused request is reported on the caller's
// thread and leaves the session idle. A null handler means that nothing is sent.
void OtelHttpSession::SendRequest(
    std::shared_ptr<otel_http::EventHandler> handler) noexcept {
  if (!handler) {
    return;
  }
  if (!request_) {
    handler->OnEvent(otel_http::SessionState::CreateFailed,
                     "no request configured");
    return;
  }
  url::Url url(url_);
  if (!url.IsValid()) {
    handler->OnEvent(otel_http::SessionState::CreateFailed,
                     "invalid URL: " + url_ + " + " + request_->uri());
    return;
  }
  if (!request_->content_type()) {
    handler->OnEvent(otel_http::SessionState::CreateFailed,
                     "missing Content-Type header");
    return;
  }
  Fetch fetch;
  fetch.fetcher_create = fetcher_create_;
  fetch.url = std::move(url);
  fetch.content_type = *request_->content_type();
  // Byte order, the first value of each name.
  for (const auto& [name, value] : request_->headers()) {
    // emplace keeps an entry that already exists, so X-One with `first` then `second` sends
    // `first`. X-Case and x-case differ in bytes and both go through.
    fetch.headers.emplace(name, value);
  }
  const otel_http::Body& body = request_->body();
  fetch.body.assign(body.begin(), body.end());
  if (request_->compression() == otel_http::Compression::kGzip) {
    std::string compressed;
    if (!compression::GzipCompress(std::string_view(fetch.body), &compressed)) {
      handler->OnEvent(otel_http::SessionState::CreateFailed,
                       "failed to gzip request body");
      return;
    }
    fetch.body = std::move(compressed);
    // One encoding header whatever the spelling it was added under.
    std::erase_if(fetch.headers, [](const auto& header) {
      return IsName(header.first, kContentEncoding);
    });
    fetch.headers[kContentEncoding] = "gzip";
  }
  fetch.handler = std::move(handler);
  fetch.done = done_;
  // This must precede PostTask: the task may run and signal before PostTask returns, and a later
  // Reset would wipe out that signal and leave FinishSession waiting for ever.
  done_->Reset();
  task_runner_->PostTask(base::Location("SendRequest", __FILE__, __LINE__),
                         base::BindOnce(&RunFetch, std::move(fetch)));
}

// The event is signalled just before the handler is called, so a session can read as inactive
// while its handler is still running.
bool OtelHttpSession::IsSessionActive() noexcept {
  return !done_->IsSignaled();
}

bool OtelHttpSession::CancelSession() noexcept {
  return true;
}

bool OtelHttpSession::FinishSession() noexcept {
  WaitUntilIdle(*done_);
  return true;
}

// --- OtelHttpClient --------------------------------------------------------

OtelHttpClient::OtelHttpClient(
    updater::NetworkFetcherCreateCallback fetcher_create)
    : fetcher_create_(std::move(fetcher_create)),
      task_runner_(base::CreateSequenceTaskRunner(base::TaskAttributes())) {
  sessions_.max_load_factor(1.0f);
}

OtelHttpClient::~OtelHttpClient() = default;

std::shared_ptr<otel_http::Session> OtelHttpClient::CreateSession(
    string_view url) noexcept {
  const std::string text(url.data(), url.size());
  base::AutoLock lock(lock_);
  // The exporter makes a session per export and lets go of it when the
  // export ends; an idle one nobody else holds serves the next export, so
  // a long-running server does not keep one session per export it made.
  for (auto& [key, session] : sessions_) {
    // A count of 1 is the map's own reference. Copies out of the map are made under `lock_`, so
    // the count cannot rise meanwhile. A released session may still have a fetch running, hence
    // the activity check.
    if (session.use_count() == 1 && session->url() == text &&
        !session->IsSessionActive()) {
      session->CreateRequest();
      return session;
    }
  }
  auto session =
      std::make_shared<OtelHttpSession>(text, fetcher_create_, task_runner_);
  sessions_.emplace(session.get(), session);
  return session;
}

bool OtelHttpClient::CancelAllSessions() noexcept {
  decltype(sessions_) sessions;
  {
    // Swapping lets the sessions be destroyed after the lock is released. This does not wait:
    // fetches already posted go on and still report to their handlers.
    base::AutoLock lock(lock_);
    sessions.swap(sessions_);
  }
  return true;
}

bool OtelHttpClient::FinishAllSessions() noexcept {
  // The waits use copies taken under the lock, because one can last as long as a fetch and would
  // otherwise block CreateSession.
  std::vector<std::shared_ptr<OtelHttpSession>> sessions;
  {
    base::AutoLock lock(lock_);
    for (auto& [key, session] : sessions_) {
      sessions.push_back(session);
    }
  }
  for (const std::shared_ptr<OtelHttpSession>& session : sessions) {
    session->FinishSession();
  }
  base::AutoLock lock(lock_);
  sessions_.clear();
  return true;
}

void OtelHttpClient::SetMaxSessionsPerConnection(std::size_t) noexcept {}

size_t OtelHttpClient::session_count_for_testing() {
  base::AutoLock lock(lock_);
  return sessions_.size();
}

// --- the factory slot --------------------------------------------------------

NetworkFetcherCreateCallbackRegistration::
    ~NetworkFetcherCreateCallbackRegistration() {
  UnregisterNetworkFetcherCreateCallback();
}

std::unique_ptr<NetworkFetcherCreateCallbackRegistration>
RegisterNetworkFetcherCreateCallback(
    updater::NetworkFetcherCreateCallback fetcher_create) {
  // The callback is copied into the lambda and then into each client, so clients already made keep
  // theirs after the slot is emptied.
  ClientFactory factory = [fetcher_create]() {
    return std::make_shared<OtelHttpClient>(fetcher_create);
  };
  // Declared outside the locked scope so that a replaced factory, and whatever its callback holds,
  // is destroyed after the lock is released.
  ClientFactory old;
  {
    FactorySlot& slot = Slot();
    base::AutoLock lock(slot.lock);
    old = std::exchange(slot.factory, std::move(factory));
  }
  return std::make_unique<NetworkFetcherCreateCallbackRegistration>();
}

void UnregisterNetworkFetcherCreateCallback() {
  // Locals are destroyed in reverse order, so declaring this before `lock` makes the old factory
  // go after the lock is released. Emptying an empty slot changes nothing.
  ClientFactory old;
  FactorySlot& slot = Slot();
  base::AutoLock lock(slot.lock);
  old = std::exchange(slot.factory, ClientFactory());
}

std::shared_ptr<otel_http::HttpClientFactory> GetOtelHttpClientFactory() {
  return std::make_shared<SlotHttpClientFactory>();
}

}  // namespace ferrow
