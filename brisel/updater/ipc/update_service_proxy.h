// The update service of another process of the same scope as its modes
// reach it: every operation goes to the transport beneath and is issued
// again while the transport fails, three attempts in all; then the caller
// gets the operation's fallback value. The caller never sees a transport
// error.
#ifndef BRISEL_UPDATER_IPC_UPDATE_SERVICE_PROXY_H_
#define BRISEL_UPDATER_IPC_UPDATE_SERVICE_PROXY_H_

#include <string>
#include <vector>

#include "base/memory/ref_counted.h"
#include "brisel/updater/ipc/update_service_proxy_impl.h"
#include "brisel/updater/update_service.h"
#include "brisel/updater/updater_scope.h"

namespace updater {

class UpdateServiceProxy : public UpdateService {
 public:
  explicit UpdateServiceProxy(base::SharedRef<UpdateServiceProxyImpl> impl);

  void GetVersion(
      base::OnceCallback<void(const base::Version&)> callback) override;
  void FetchPolicies(int reason,
                     base::OnceCallback<void(int)> callback) override;
  void RegisterApp(const RegistrationRequest& request,
                   base::OnceCallback<void(int)> callback) override;
  void GetAppStates(
      base::OnceCallback<void(const std::vector<AppState>&)> callback) override;
  void RunPeriodicTasks(base::OnceClosure callback) override;
  void CheckForUpdate(const std::string& app_id,
                      Priority priority,
                      PolicySameVersionUpdate policy_same_version_update,
                      const std::string& language,
                      StateChangeCallback state_update,
                      Callback callback) override;
  void Update(const std::string& app_id,
              const std::string& install_data_index,
              Priority priority,
              PolicySameVersionUpdate policy_same_version_update,
              const std::string& language,
              StateChangeCallback state_update,
              Callback callback) override;
  void UpdateAll(StateChangeCallback state_update, Callback callback) override;
  void Install(const RegistrationRequest& registration,
               const std::string& client_install_data,
               const std::string& install_data_index,
               Priority priority,
               const std::string& language,
               StateChangeCallback state_update,
               Callback callback) override;
  // Issued once, whatever happens.
  void CancelInstalls(const std::string& app_id) override;
  void RunInstaller(const std::string& app_id,
                    const base::FilePath& installer_path,
                    const std::string& install_args,
                    const std::string& install_data,
                    const std::string& install_settings,
                    const std::string& language,
                    StateChangeCallback state_update,
                    Callback callback) override;
  // Not a dictionary, or a list, answers 75035 without a call.
  void FerrowSetPrefs(base::Value prefs,
                      base::OnceCallback<void(int)> callback) override;
  void FerrowSendLogMessages(base::Value messages,
                             base::OnceCallback<void(int)> callback) override;
  void GetUpdaterState(
      base::OnceCallback<void(const UpdaterState&)> callback) override;
  void GetPoliciesJson(
      base::OnceCallback<void(const std::string&)> callback) override;

 private:
  ~UpdateServiceProxy() override;

  const base::SharedRef<UpdateServiceProxyImpl> impl_;
};

// The COM client of the scope's active update service, retried, announced
// to the maker's hook. No server is contacted before the first call.
base::SharedRef<UpdateService> CreateUpdateServiceProxy(UpdaterScope scope);

}  // namespace updater

#endif  // BRISEL_UPDATER_IPC_UPDATE_SERVICE_PROXY_H_
