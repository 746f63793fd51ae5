// The front of the update service that the server serves: it forwards to
// the service core, but refuses the periodic run and the update calls while
// the end-user agreement has not been accepted or a system-scope process
// finds the machine in OEM mode, and fetches policies before an on-demand
// check.
#ifndef BRISEL_UPDATER_APP_UPDATE_SERVICE_IMPL_H_
#define BRISEL_UPDATER_APP_UPDATE_SERVICE_IMPL_H_

#include <string>
#include <vector>

#include "base/memory/ref_counted.h"
#include "brisel/updater/update_service.h"
#include "brisel/updater/updater_scope.h"

namespace updater {

class Configurator;
class UpdateServiceImplImpl;

class UpdateServiceImpl : public UpdateService {
 public:
  // Makes the front and its core, hands the front to the maker's hook when
  // there is one, and clears the last session id that error texts quote.
  static base::SharedRef<UpdateServiceImpl> Create(
      UpdaterScope scope,
      base::SharedRef<Configurator> config);

  // UpdateService:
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
  void CancelInstalls(const std::string& app_id) override;
  void RunInstaller(const std::string& app_id,
                    const base::FilePath& installer_path,
                    const std::string& install_args,
                    const std::string& install_data,
                    const std::string& install_settings,
                    const std::string& language,
                    StateChangeCallback state_update,
                    Callback callback) override;
  void FerrowSetPrefs(base::Value prefs,
                      base::OnceCallback<void(int)> callback) override;
  void FerrowSendLogMessages(base::Value messages,
                             base::OnceCallback<void(int)> callback) override;
  void GetUpdaterState(
      base::OnceCallback<void(const UpdaterState&)> callback) override;
  void GetPoliciesJson(
      base::OnceCallback<void(const std::string&)> callback) override;

 private:
  UpdateServiceImpl(UpdaterScope scope, base::SharedRef<Configurator> config);
  ~UpdateServiceImpl() override;

  // Whether a registered application accepted the agreement, or none is
  // required; an acceptance found clears the requirement.
  bool IsEulaAccepted();
  void ClearEulaRequired();
  // The gate, evaluated afresh for each gated call.
  bool ShouldRefuse();

  const UpdaterScope scope_;
  base::SharedRef<Configurator> config_;
  base::SharedRef<UpdateServiceImplImpl> impl_;
};

}  // namespace updater

#endif  // BRISEL_UPDATER_APP_UPDATE_SERVICE_IMPL_H_
