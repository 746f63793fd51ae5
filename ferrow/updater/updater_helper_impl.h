// The maker's hook object: it records the session id of every update
// context in the preferences, so that error texts can name the last
// session, and keeps the served update service through which buffered
// telemetry is flushed. The telemetry buffer and its export come with the
// maker's telemetry client; until then nothing is buffered, so a shutdown
// has nothing to flush and no log record can be emitted.
#ifndef FERROW_UPDATER_UPDATER_HELPER_IMPL_H_
#define FERROW_UPDATER_UPDATER_HELPER_IMPL_H_

#include "base/memory/ref_counted.h"
#include "brisel/updater/update_service.h"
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
  void OnUpdateServiceCreated(
      base::SharedRef<updater::UpdateService> update_service,
      updater::NetworkFetcherCreateCallback network_fetcher_create_callback,
      prefs::PrefService* prefs) override;
  void OnAppShutdown(base::OnceClosure done) override;
  void ReleaseUpdateService() override;
  bool EmitOtelLogRecords(const base::Value::List& messages) override;

 private:
  base::SharedRef<updater::UpdateService> update_service_;
};

}  // namespace ferrow

#endif  // FERROW_UPDATER_UPDATER_HELPER_IMPL_H_
