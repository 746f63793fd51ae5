// The network events of a factory made with a telemetry logger, apart from
// the fetchers themselves: only this file needs the telemetry messages (and
// protobuf with them), so a program whose factories send no telemetry (the
// metainstaller's ping) links none of it.
#include <stdint.h>

#include <memory>
#include <optional>
#include <utility>

#include "base/functional/bind.h"
#include "base/memory/ref_counted.h"
#include "base/task/task_traits.h"
#include "base/task/thread_pool.h"
#include "base/time/time.h"
#include "brisel/enterprise_companion/telemetry_logger/telemetry_logger.h"
#include "brisel/updater/net/network_exchange_reporter.h"
#include "brisel/updater/net/network_fetcher_factory.h"
#include "brisel/updater/protos/tarqa4_metrics.pb.h"
#include "components/winhttp/network_fetcher.h"
#include "url/url.h"

namespace updater {
namespace {

using NetworkEvent = proto::NetworkEvent;

// Turns a finished WinHTTP exchange into a NetworkEvent telemetry message and logs it. A factory
// built with a logger holds a reporter source, which makes reporters that share that logger.
// Started must come before Finished, since it records the URL and the start time that Finished
// measures from. Finished fills in the outcome, looks up the connection cost on the thread pool,
// and the reply lands here, where an absent cost leaves its field unset and the event is still
// logged.
void SendNetworkEvent(base::SharedRef<UpdaterTelemetryLogger> logger,
                      NetworkEvent event,
                      std::optional<int32_t> cost) {
  if (cost) {
    event.set_connection_cost(*cost);
  }
  proto::Tarqa4Metric metric;
  *metric.mutable_network_event() = std::move(event);
  logger->Log(metric);
}

// Any identity other than kSystem is reported as the user identity, so a new enumerator would be
// counted as user until it gets its own case.
NetworkEvent::SessionIdentity EventIdentity(NetworkSessionIdentity identity) {
  return identity == NetworkSessionIdentity::kSystem
             ? NetworkEvent::SESSION_IDENTITY_SYSTEM
             : NetworkEvent::SESSION_IDENTITY_USER;
}

class TelemetryExchangeReporter : public NetworkExchangeReporter {
 public:
  TelemetryExchangeReporter(
      base::SharedRef<UpdaterTelemetryLogger> telemetry_logger,
      NetworkSessionIdentity identity)
      : telemetry_logger_(std::move(telemetry_logger)),
        identity_(EventIdentity(identity)) {
    event_.set_fetcher_kind(NetworkEvent::FETCHER_KIND_WINHTTP);
  }
  TelemetryExchangeReporter(const TelemetryExchangeReporter&) = delete;
  TelemetryExchangeReporter& operator=(const TelemetryExchangeReporter&) =
      delete;
  ~TelemetryExchangeReporter() override = default;

  void Started(const url::Url& url) override {
    // An invalid URL has no text to report; the exchange then fails at once.
    if (url.IsValid()) {
      event_.set_url(url.UrlSpec());
    }
    start_time_ = base::Time::Now();
  }

  void Finished(const winhttp::WinHttpNetworkFetcher& fetcher,
                int value) override {
    event_.set_response_size(fetcher.GetContentSize());
    event_.set_duration_ms((base::Time::Now() - start_time_).InMilliseconds());
    const HRESULT net_error = fetcher.GetNetError();
    // A failed HRESULT is negative and takes precedence over value. Otherwise a value outside 200
    // to 299 becomes the error code: 404 is recorded as 404, while 204 leaves the field unset,
    // which marks success.
    if (net_error < 0) {
      event_.set_error_code(net_error);
    } else if (value < 200 || value > 299) {
      event_.set_error_code(value);
    }
    event_.set_session_identity(identity_);
    NetworkEvent event = std::move(event_);
    event_ = NetworkEvent();
    // The cost lookup may block, so it runs on the pool rather than on the calling sequence. The
    // reply binds its own logger reference and the moved event, not this reporter, so the reporter
    // may be destroyed before the reply runs.
    base::PostTaskAndReplyWithResultOnPool(
        FROM_HERE, base::TaskAttributes().MayBlock(),
        base::BindOnce(&GetNetworkConnectivityCostHint),
        base::BindOnce(&SendNetworkEvent, telemetry_logger_, std::move(event)));
  }

 private:
  const base::SharedRef<UpdaterTelemetryLogger> telemetry_logger_;
  const NetworkEvent::SessionIdentity identity_;
  NetworkEvent event_;
  base::Time start_time_;
};

class TelemetryReporterSource : public NetworkExchangeReporterSource {
 public:
  explicit TelemetryReporterSource(
      base::SharedRef<UpdaterTelemetryLogger> telemetry_logger)
      : telemetry_logger_(std::move(telemetry_logger)) {}

  std::unique_ptr<NetworkExchangeReporter> Make(
      NetworkSessionIdentity identity) const override {
    return std::make_unique<TelemetryExchangeReporter>(telemetry_logger_,
                                                       identity);
  }

 private:
  const base::SharedRef<UpdaterTelemetryLogger> telemetry_logger_;
};

}  // namespace

// A null logger gives the delegated constructor a null source, so no telemetry reporters are made.
// The condition is evaluated before the chosen branch, so testing the logger and then moving it is
// well ordered.
NetworkFetcherFactory::NetworkFetcherFactory(
    std::optional<PolicyProxyConfiguration> policy_proxy_configuration,
    base::SharedRef<UpdaterTelemetryLogger> telemetry_logger)
    : NetworkFetcherFactory(telemetry_logger
                                ? std::make_unique<TelemetryReporterSource>(
                                      std::move(telemetry_logger))
                                : nullptr,
                            std::move(policy_proxy_configuration)) {}

}  // namespace updater
