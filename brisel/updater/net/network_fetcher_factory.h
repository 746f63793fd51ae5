// The Windows network fetcher factory: one WinHTTP session, opened as the
// logged-on user in the system scope, with the proxy of the enterprise
// policy or the user's own Windows settings. Its fetchers record every POST
// as a POST_REQUEST pair in the event history and, when the factory has a
// telemetry logger, report every exchange to it as a network event.
#ifndef BRISEL_UPDATER_NET_NETWORK_FETCHER_FACTORY_H_
#define BRISEL_UPDATER_NET_NETWORK_FETCHER_FACTORY_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <optional>
#include <utility>

#include "base/memory/ref_counted.h"
#include "brisel/updater/net/network.h"
#include "brisel/updater/policy/policy_proxy_configuration.h"

// Declared only: the logger and its messages bring the message library's
// headers, which make the standard streams of every file that includes them.
namespace enterprise_companion {
template <typename Event>
class TelemetryLogger;
}  // namespace enterprise_companion

namespace updater::proto {
class Tarqa4Metric;
}  // namespace updater::proto

namespace updater {

using UpdaterTelemetryLogger =
    enterprise_companion::TelemetryLogger<proto::Tarqa4Metric>;

class NetworkExchangeReporterSource;
class NetworkFetcherImpl;

class NetworkFetcherFactory
    : public base::ThreadSafeRefCounted<NetworkFetcherFactory> {
 public:
  // Without a policy proxy configuration the session leaves the proxy to
  // Windows. This form sends no telemetry, and a program that only uses it
  // links none of the telemetry messages.
  explicit NetworkFetcherFactory(
      std::optional<PolicyProxyConfiguration> policy_proxy_configuration);
  // Every exchange is reported to `telemetry_logger`; with a null logger no
  // telemetry is sent, as with the form above (network_fetcher_telemetry.cc).
  NetworkFetcherFactory(
      std::optional<PolicyProxyConfiguration> policy_proxy_configuration,
      base::SharedRef<UpdaterTelemetryLogger> telemetry_logger);
  // The first form, for callers that name no logger (and need not see its
  // type).
  NetworkFetcherFactory(
      std::optional<PolicyProxyConfiguration> policy_proxy_configuration,
      std::nullptr_t)
      : NetworkFetcherFactory(std::move(policy_proxy_configuration)) {}
  NetworkFetcherFactory(const NetworkFetcherFactory&) = delete;
  NetworkFetcherFactory& operator=(const NetworkFetcherFactory&) = delete;

  // None when the session could not be opened.
  virtual std::unique_ptr<NetworkFetcher> Create() const;

 protected:
  friend class base::ThreadSafeRefCounted<NetworkFetcherFactory>;
  virtual ~NetworkFetcherFactory();

 private:
  // `reporters` may be null: no telemetry. (It comes first so that the
  // public forms' (configuration, nullptr) never matches this one.)
  NetworkFetcherFactory(
      std::unique_ptr<NetworkExchangeReporterSource> reporters,
      std::optional<PolicyProxyConfiguration> policy_proxy_configuration);

  std::unique_ptr<NetworkFetcherImpl> impl_;
};

// The Windows connection-cost hint (0 unknown, 1 unrestricted, 2 fixed,
// 3 variable), when the system can tell; may block.
std::optional<int32_t> GetNetworkConnectivityCostHint();

}  // namespace updater

#endif  // BRISEL_UPDATER_NET_NETWORK_FETCHER_FACTORY_H_
