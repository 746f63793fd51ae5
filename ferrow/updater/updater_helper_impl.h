// The maker's hook object, as far as the update client calls it: it
// records the session id of every update context in the preferences, so
// that error texts can name the last session.
#ifndef FERROW_UPDATER_UPDATER_HELPER_IMPL_H_
#define FERROW_UPDATER_UPDATER_HELPER_IMPL_H_

#include "brisel/updater/updater_helper.h"

namespace ferrow {

// The preference that holds the session id of the last update context.
inline constexpr char kLastSessionIdPref[] = "zel_last_session_id";

class UpdaterHelperImpl : public updater::UpdaterHelper {
 public:
  UpdaterHelperImpl() = default;
  UpdaterHelperImpl(const UpdaterHelperImpl&) = delete;
  UpdaterHelperImpl& operator=(const UpdaterHelperImpl&) = delete;
  ~UpdaterHelperImpl() override = default;

  // updater::UpdaterHelper:
  void OnUpdateContextCreated(
      update_client::Configurator& config,
      const update_client::UpdateContext& context) override;
};

}  // namespace ferrow

#endif  // FERROW_UPDATER_UPDATER_HELPER_IMPL_H_
