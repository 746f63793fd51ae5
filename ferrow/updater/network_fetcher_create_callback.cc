/*
 * Binds the configurator's proxy settings and event logger into a repeating callback that makes
 * fetchers, with a shared holder in which the first run leaves the factory for later runs.
 */
#include "ferrow/updater/network_fetcher_create_callback.h"

#include <optional>
#include <utility>

#include "base/functional/bind.h"
#include "brisel/enterprise_companion/telemetry_logger/telemetry_logger.h"
#include "brisel/updater/app/maker_service_hooks.h"
#include "brisel/updater/net/network_fetcher_factory.h"
#include "brisel/updater/policy/policy_service.h"
#include "brisel/updater/protos/tarqa4_metrics.pb.h"

namespace ferrow {
namespace {

using FactoryHolder =
    std::shared_ptr<base::SharedRef<updater::NetworkFetcherFactory>>;

std::unique_ptr<updater::NetworkFetcher> CreateFetcher(
    const std::optional<updater::PolicyProxyConfiguration>& proxy,
    const base::SharedRef<updater::UpdaterTelemetryLogger>& event_logger,
    const FactoryHolder& holder) {
  // `holder` is const, but the reference it points to is not, so the factory outlasts this run.
  // There is no lock, hence the one-sequence rule.
  if (!*holder) {
    *holder = base::MakeSharedRef<updater::NetworkFetcherFactory>(proxy,
                                                                  event_logger);
  }
  return (*holder)->Create();
}

}  // namespace

NetworkFetcherCreateCallback MakeNetworkFetcherCreateCallback(
    base::SharedRef<updater::Configurator> configurator) {
  if (!configurator) {
    return NetworkFetcherCreateCallback();
  }
  // The arguments are evaluated now, so a later change of policy does not reach the callback;
  // copies of the callback share one holder.
  return base::BindRepeating(
      &CreateFetcher,
      updater::GetProxyConfiguration(configurator->GetPolicyService()),
      configurator->GetEventLogger(),
      std::make_shared<base::SharedRef<updater::NetworkFetcherFactory>>());
}

void InstallNetworkFetcherCreateCallbackMaker() {
  updater::SetNetworkFetcherCreateCallbackMaker(
      &MakeNetworkFetcherCreateCallback);
}

}  // namespace ferrow
