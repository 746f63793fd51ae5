// The telemetry exporter's HTTP client: the HTTP-client interface of the
// OpenTelemetry library carried over the updater's own network fetchers, so
// that telemetry goes through the same WinHTTP stack, proxies and policies
// as update checks. Every request is a POST run on a pool sequence of the
// client's own; the exporter's thread waits on a per-session event. The
// process-wide factory slot holds the callback that makes the fetchers.
#ifndef FERROW_UPDATER_OTEL_HTTP_CLIENT_H_
#define FERROW_UPDATER_OTEL_HTTP_CLIENT_H_

#include <stdint.h>

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/memory/ref_counted.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/task_runner.h"
#include "brisel/updater/net/network.h"
#include "brisel/updater/updater_helper.h"
#include "opentelemetry/ext/http/client/http_client.h"
#include "opentelemetry/ext/http/client/http_client_factory.h"

namespace ferrow {

namespace otel_http = opentelemetry::ext::http::client;

class OtelHttpRequest : public otel_http::Request {
 public:
  OtelHttpRequest();
  ~OtelHttpRequest() override;

  // otel_http::Request, in the library's order:
  void SetMethod(otel_http::Method method) noexcept override;
  void SetUri(opentelemetry::nostd::string_view uri) noexcept override;
  void SetSslOptions(
      const otel_http::HttpSslOptions& options) noexcept override;
  void SetBody(otel_http::Body& body) noexcept override;
  void AddHeader(opentelemetry::nostd::string_view name,
                 opentelemetry::nostd::string_view value) noexcept override;
  void ReplaceHeader(opentelemetry::nostd::string_view name,
                     opentelemetry::nostd::string_view value) noexcept override;
  void SetTimeoutMs(std::chrono::milliseconds timeout_ms) noexcept override;
  void SetCompression(
      const otel_http::Compression& compression) noexcept override;
  void EnableLogging(bool is_log_enabled) noexcept override;
  void SetRetryPolicy(
      const otel_http::RetryPolicy& retry_policy) noexcept override;

  otel_http::Method method() const { return method_; }
  const std::string& uri() const { return uri_; }
  const std::optional<std::string>& content_type() const {
    return content_type_;
  }
  const otel_http::Headers& headers() const { return headers_; }
  const otel_http::Body& body() const { return body_; }
  otel_http::Compression compression() const { return compression_; }

 private:
  otel_http::Method method_ = otel_http::Method::Post;
  std::string uri_;
  std::optional<std::string> content_type_;
  otel_http::Headers headers_;
  otel_http::Body body_;
  otel_http::Compression compression_ = otel_http::Compression::kNone;
};

class OtelHttpResponse : public otel_http::Response {
 public:
  OtelHttpResponse(otel_http::StatusCode status_code, otel_http::Body body);
  ~OtelHttpResponse() override;

  // otel_http::Response, in the library's order:
  const otel_http::Body& GetBody() const noexcept override;
  bool ForEachHeader(opentelemetry::nostd::function_ref<
                     bool(opentelemetry::nostd::string_view name,
                          opentelemetry::nostd::string_view value)> callable)
      const noexcept override;
  bool ForEachHeader(const opentelemetry::nostd::string_view& key,
                     opentelemetry::nostd::function_ref<bool(
                         opentelemetry::nostd::string_view name,
                         opentelemetry::nostd::string_view value)> callable)
      const noexcept override;
  otel_http::StatusCode GetStatusCode() const noexcept override;

 private:
  const otel_http::StatusCode status_code_;
  const otel_http::Body body_;
};

class OtelHttpSession : public otel_http::Session {
 public:
  OtelHttpSession(std::string url,
                  updater::NetworkFetcherCreateCallback fetcher_create,
                  base::SharedRef<base::SequenceTaskRunner> task_runner);
  ~OtelHttpSession() override;

  // otel_http::Session, in the library's order:
  std::shared_ptr<otel_http::Request> CreateRequest() noexcept override;
  void SendRequest(
      std::shared_ptr<otel_http::EventHandler> handler) noexcept override;
  bool IsSessionActive() noexcept override;
  bool CancelSession() noexcept override;
  bool FinishSession() noexcept override;

  const std::string& url() const { return url_; }

 private:
  const std::string url_;
  const updater::NetworkFetcherCreateCallback fetcher_create_;
  const base::SharedRef<base::SequenceTaskRunner> task_runner_;
  std::shared_ptr<OtelHttpRequest> request_;
  // Shared with the fetch in flight, which may outlive the session when the
  // library drops it after cancelling all sessions.
  const std::shared_ptr<base::WaitableEvent> done_;
};

class OtelHttpClient : public otel_http::HttpClient {
 public:
  explicit OtelHttpClient(updater::NetworkFetcherCreateCallback fetcher_create);
  ~OtelHttpClient() override;

  // otel_http::HttpClient, in the library's order:
  std::shared_ptr<otel_http::Session> CreateSession(
      opentelemetry::nostd::string_view url) noexcept override;
  bool CancelAllSessions() noexcept override;
  bool FinishAllSessions() noexcept override;
  void SetMaxSessionsPerConnection(
      std::size_t max_requests_per_connection) noexcept override;

  size_t session_count_for_testing();

 private:
  const updater::NetworkFetcherCreateCallback fetcher_create_;
  const base::SharedRef<base::SequenceTaskRunner> task_runner_;
  // CreateSession runs on the exporter's thread, the other two on the
  // thread that shuts the exporter down.
  base::Lock lock_;
  std::unordered_map<const OtelHttpSession*, std::shared_ptr<OtelHttpSession>>
      sessions_;
};

// Destroying it unregisters the callback it registered.
class NetworkFetcherCreateCallbackRegistration {
 public:
  NetworkFetcherCreateCallbackRegistration() = default;
  NetworkFetcherCreateCallbackRegistration(
      const NetworkFetcherCreateCallbackRegistration&) = delete;
  NetworkFetcherCreateCallbackRegistration& operator=(
      const NetworkFetcherCreateCallbackRegistration&) = delete;
  ~NetworkFetcherCreateCallbackRegistration();
};

// Fills the process-wide factory slot with one that makes a new client
// around `fetcher_create` on each call.
std::unique_ptr<NetworkFetcherCreateCallbackRegistration>
RegisterNetworkFetcherCreateCallback(
    updater::NetworkFetcherCreateCallback fetcher_create);
void UnregisterNetworkFetcherCreateCallback();

// The factory the exporter is given: each Create runs the slot's factory
// under its lock. An empty slot ends the process.
std::shared_ptr<otel_http::HttpClientFactory> GetOtelHttpClientFactory();

}  // namespace ferrow

#endif  // FERROW_UPDATER_OTEL_HTTP_CLIENT_H_
