// The application of a legacy app bundle: it registers an application for
// its install, starts checks, updates and installs on the server's main
// sequence, keeps the latest state report and result of them for clients
// that poll its state, and reads its id, versions and commands. A new
// install that never received a version is unregistered again when the
// object goes.
#ifndef BRISEL_UPDATER_APP_SERVER_WIN_APP_WEB_IMPL_H_
#define BRISEL_UPDATER_APP_SERVER_WIN_APP_WEB_IMPL_H_

#include <oaidl.h>
#include <windows.h>

#include <atomic>
#include <optional>
#include <string>

#include "base/memory/ref_counted.h"
#include "base/synchronization/lock.h"
#include "base/task/task_runner.h"
#include "brisel/updater/app/server/win/current_state_impl.h"
#include "brisel/updater/app/server/win/dual_object_impl.h"
#include "brisel/updater/app/server/win/idl/updater_legacy_idl.h"
#include "brisel/updater/progress_sampler.h"
#include "brisel/updater/update_service.h"

namespace updater {

class AppWebImpl
    : public DualObjectImpl<IAppWeb, IID_IAppWebUser, IID_IAppWebSystem> {
 public:
  AppWebImpl();

  // `is_install`: made by createApp (the caller must be allowed to install,
  // and an application not yet registered is registered for the install);
  // otherwise made by createInstalledApp. Strings are UTF-8.
  HRESULT RuntimeClassInitialize(
      bool is_install,
      const std::string& app_id,
      const std::string& brand_code,
      const std::string& ap,
      const std::string& language,
      UpdateService::PolicySameVersionUpdate policy_same_version_update);

  // Both start their work on the main sequence and answer S_OK at once.
  HRESULT CheckForUpdate();
  HRESULT UpdateOrInstall();
  void RequestDownload();

  IFACEMETHODIMP get_appId(BSTR* app_id) override;
  IFACEMETHODIMP get_currentVersionWeb(IDispatch** current) override;
  IFACEMETHODIMP get_nextVersionWeb(IDispatch** next) override;
  IFACEMETHODIMP get_command(BSTR command_id, IDispatch** command) override;
  IFACEMETHODIMP cancel() override;
  IFACEMETHODIMP get_currentState(IDispatch** current_state) override;
  IFACEMETHODIMP launch() override;
  IFACEMETHODIMP uninstall() override;
  IFACEMETHODIMP get_serverInstallDataIndex(BSTR* index) override;
  IFACEMETHODIMP put_serverInstallDataIndex(BSTR index) override;

 private:
  class MainSequenceHold;

  ~AppWebImpl() override;

  // Registers the application when it has no registered version yet;
  // answers whether it did, or nothing when the main sequence did not
  // answer in time.
  std::optional<bool> RegisterForInstall();
  // Posts the operation to the main sequence; without an update service
  // there it ends with kServiceStopped.
  void StartOperation(AppOperation operation);
  static void RunOperation(base::SharedRef<MainSequenceHold> hold,
                           AppOperation operation);
  void StoreState(const UpdateState& state);
  void StoreResult(UpdateService::Result result);

  bool is_install_ = false;
  std::string app_id_;
  std::string brand_code_;
  std::string ap_;
  std::string language_;
  UpdateService::PolicySameVersionUpdate policy_same_version_update_ =
      UpdateService::PolicySameVersionUpdate::kNotAllowed;
  bool new_install_ = false;
  std::atomic<bool> download_requested_{false};
  std::atomic<AppOperation> operation_{AppOperation::kNone};

  // Over the stored reports, the samplers and the install data index (set
  // by a client thread, read by the main sequence).
  base::Lock lock_;
  std::string server_install_data_index_;
  std::optional<UpdateState> state_update_;
  std::optional<UpdateService::Result> result_;
  ProgressSampler download_sampler_;
  ProgressSampler install_sampler_;

  // Where the reports are stored, and where references held by work on the
  // main sequence are dropped.
  const base::SharedRef<base::SequenceTaskRunner> task_runner_;
};

}  // namespace updater

#endif  // BRISEL_UPDATER_APP_SERVER_WIN_APP_WEB_IMPL_H_
