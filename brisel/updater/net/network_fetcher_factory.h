// The Windows network fetcher factory: one WinHTTP session, opened as the
// logged-on user in the system scope, with the proxy of the enterprise
// policy or the user's own Windows settings. Its fetchers report every
// exchange to the remote event logger, and every POST as a POST_REQUEST
// pair in the event history.
#ifndef BRISEL_UPDATER_NET_NETWORK_FETCHER_FACTORY_H_
#define BRISEL_UPDATER_NET_NETWORK_FETCHER_FACTORY_H_

#include <stdint.h>

#include <memory>
#include <optional>

#include "base/memory/ref_counted.h"
#include "brisel/enterprise_companion/telemetry_logger/telemetry_logger.h"
#include "brisel/updater/net/network.h"
#include "brisel/updater/policy/policy_proxy_configuration.h"
#include "brisel/updater/protos/tarqa4_metrics.pb.h"

namespace updater {

using UpdaterTelemetryLogger =
    enterprise_companion::TelemetryLogger<proto::Tarqa4Metric>;

class NetworkFetcherImpl;

class NetworkFetcherFactory
    : public base::ThreadSafeRefCounted<NetworkFetcherFactory> {
 public:
  // Without a policy proxy configuration the session leaves the proxy to
  // Windows; without a logger no telemetry is sent.
  NetworkFetcherFactory(
      std::optional<PolicyProxyConfiguration> policy_proxy_configuration,
      base::SharedRef<UpdaterTelemetryLogger> telemetry_logger);
  NetworkFetcherFactory(const NetworkFetcherFactory&) = delete;
  NetworkFetcherFactory& operator=(const NetworkFetcherFactory&) = delete;

  // None when the session could not be opened.
  virtual std::unique_ptr<NetworkFetcher> Create() const;

 protected:
  friend class base::ThreadSafeRefCounted<NetworkFetcherFactory>;
  virtual ~NetworkFetcherFactory();

 private:
  std::unique_ptr<NetworkFetcherImpl> impl_;
};

// The Windows connection-cost hint (0 unknown, 1 unrestricted, 2 fixed,
// 3 variable), when the system can tell; may block.
std::optional<int32_t> GetNetworkConnectivityCostHint();

}  // namespace updater

#endif  // BRISEL_UPDATER_NET_NETWORK_FETCHER_FACTORY_H_
