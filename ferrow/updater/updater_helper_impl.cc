#include "ferrow/updater/updater_helper_impl.h"

#include <utility>

#include "base/logging.h"
#include "components/prefs/pref_service.h"
#include "components/update_client/configurator.h"
#include "components/update_client/update_engine.h"

namespace ferrow {

void UpdaterHelperImpl::OnUpdateContextCreated(
    update_client::Configurator& config,
    const update_client::UpdateContext& context) {
  FERROW_VLOG(1) << "An update context was created";
  // A configurator without preferences (a ping-only one) has nowhere to
  // keep the id; the hook never fails.
  if (prefs::PrefService* prefs = config.GetPrefService()) {
    prefs->SetString(kLastSessionIdPref, context.session_id);
  }
}

void UpdaterHelperImpl::OnUpdateServiceCreated(
    base::SharedRef<updater::UpdateService> update_service,
    updater::NetworkFetcherCreateCallback network_fetcher_create_callback,
    prefs::PrefService* prefs) {
  FERROW_VLOG(1) << "The update service was created";
  update_service_ = std::move(update_service);
}

void UpdaterHelperImpl::OnAppShutdown(base::OnceClosure done) {
  // Nothing is buffered yet, held service or not: the closure runs at once.
  std::move(done).Run();
}

void UpdaterHelperImpl::ReleaseUpdateService() {
  update_service_ = nullptr;
}

bool UpdaterHelperImpl::EmitOtelLogRecords(const base::Value::List&) {
  return false;
}

}  // namespace ferrow
