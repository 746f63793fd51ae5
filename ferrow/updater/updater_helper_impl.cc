#include "ferrow/updater/updater_helper_impl.h"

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

}  // namespace ferrow
