// The update service proper, behind the front that refuses work until the
// end-user agreement is accepted: it owns the update client and the queue
// of periodic tasks, and answers the service's operations on the main
// sequence.
#ifndef BRISEL_UPDATER_APP_UPDATE_SERVICE_IMPL_IMPL_H_
#define BRISEL_UPDATER_APP_UPDATE_SERVICE_IMPL_IMPL_H_

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "base/task/task_runner.h"
#include "base/version.h"
#include "brisel/updater/app/cleanup_task.h"
#include "brisel/updater/app/installer.h"
#include "brisel/updater/registration_data.h"
#include "brisel/updater/update_service.h"
#include "brisel/updater/win/installer_api.h"
#include "components/update_client/crx_component.h"
#include "components/update_client/crx_update_item.h"
#include "components/update_client/update_client.h"

namespace updater {

class Configurator;
class PersistedData;

// The refusals of the per-application policies.
inline constexpr int32_t kErrorAppInstallDisabledByPolicy =
    static_cast<int32_t>(0x80040812);
inline constexpr int32_t kErrorAppUpdateDisabledByPolicy =
    static_cast<int32_t>(0x80040813);
inline constexpr int32_t kErrorAppUpdateDisabledByPolicyManual =
    static_cast<int32_t>(0x8004081F);

// What the caller of RunInstaller says about its installer.
struct InstallSettings {
  // Invalid when not given or not a version.
  base::Version installer_version;
  // Empty when not given.
  std::string install_source;
};

// Reads the JSON text leniently; anything but an object gives no settings.
InstallSettings ParseInstallSettings(const std::string& install_settings);

// The ids of `force_install` that `registered` does not hold, compared
// byte-wise and counted as multisets, in ascending order.
std::vector<std::string> AppIdsToForceInstall(
    std::vector<std::string> force_install,
    std::vector<std::string> registered);

// The service's result for the update client's error.
UpdateService::Result ToUpdateServiceResult(
    update_client::UpdateClientError error);

// Wraps `callback` so that it takes the update client's error.
base::OnceCallback<void(update_client::UpdateClientError)>
MakeUpdateClientCallback(UpdateService::Callback callback);

// Turns the update client's item records into the service's states, with
// the texts the user sees, and forgets a new install that did not succeed.
base::RepeatingCallback<void(const update_client::CrxUpdateItem&)>
MakeUpdateClientCrxStateChangeCallback(
    base::SharedRef<Configurator> config,
    base::SharedRef<PersistedData> persisted_data,
    bool new_install,
    const std::string& language,
    UpdateService::StateChangeCallback callback);

class UpdateServiceImplImpl : public UpdateService {
 public:
  // Needs a current sequenced task runner: the main sequence.
  explicit UpdateServiceImplImpl(base::SharedRef<Configurator> config);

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

  // Installs the applications that policy forces and that are not
  // registered; the result is the first failure among them, if any.
  void ForceInstall(StateChangeCallback state_update, Callback callback);

  // Test seams of the periodic run: the random draw of the update check and
  // where the clean-up works.
  void SetCheckRandomSourceForTesting(base::RepeatingCallback<double()> random);
  void SetCleanupOptionsForTesting(CleanupTask::Options options);

  // The serial queue of periodic tasks: the tasks of one run are queued
  // behind those of earlier runs, and the front starts only when the queue
  // was empty. Each task runs after its own random initial delay and must
  // call TaskDone when it ends.
  void QueueTasks(std::vector<base::OnceClosure> tasks);
  void TaskDone();

 private:
  ~UpdateServiceImplImpl() override;

  void StartFrontTask();
  void GetAppStatesImpl(
      base::OnceCallback<void(const std::vector<AppState>&)> callback);
  // On a cloud-managed device without the enterprise companion, installs
  // the companion first; `next` (the policy fetch) runs either way.
  void MaybeInstallEnterpriseCompanionAppOTA(base::OnceClosure next,
                                             bool is_cloud_managed);
  // Where the policy service's fetch of cloud policy joins.
  void FetchPoliciesFromPolicyService(int reason,
                                      base::OnceCallback<void(int)> callback);
  // The preparation chain of an install of `app_id`, which CancelInstalls
  // stops too: `next` learns whether it was cancelled meanwhile.
  void PrepareInstallThen(const std::string& app_id,
                          base::OnceCallback<void(bool)> next);
  // Each ends a call cancelled while it was prepared, without installing.
  void InstallImpl(const RegistrationRequest& registration,
                   const std::string& client_install_data,
                   const std::string& install_data_index,
                   Priority priority,
                   const std::string& language,
                   StateChangeCallback state_update,
                   Callback callback,
                   bool cancelled);
  void RunInstallerImpl(const std::string& app_id,
                        const base::FilePath& installer_path,
                        const std::string& install_args,
                        const std::string& install_data,
                        const std::string& install_settings,
                        const std::string& language,
                        StateChangeCallback state_update,
                        Callback callback,
                        bool cancelled);
  void OnShouldBlockForceInstallForMeteredNetwork(
      const std::vector<std::string>& app_ids,
      const std::map<std::string, std::string>& client_install_data,
      const std::map<std::string, std::string>& install_data_index,
      PolicySameVersionUpdate policy_same_version_update,
      StateChangeCallback state_update,
      Callback callback,
      bool update_blocked);
  // The reply of RunInstaller's installer run, on the main sequence.
  void OnOfflineInstallerDone(const AppInfo& app_info,
                              InstallSettings settings,
                              StateChangeCallback state_update,
                              const std::string& language,
                              bool new_install,
                              Callback callback,
                              const InstallerRunResult& result);

  // The preparation every on-demand operation shares: the inconsistent
  // applications are handled and policies fetched, then `next` runs.
  void PrepareThen(int fetch_reason, base::OnceClosure next);
  void CheckForUpdateImpl(const std::string& app_id,
                          Priority priority,
                          PolicySameVersionUpdate policy_same_version_update,
                          const std::string& language,
                          StateChangeCallback state_update,
                          Callback callback);
  void UpdateImpl(const std::string& app_id,
                  const std::string& install_data_index,
                  Priority priority,
                  PolicySameVersionUpdate policy_same_version_update,
                  const std::string& language,
                  StateChangeCallback state_update,
                  Callback callback);
  // Whether the app's policy refuses the work; `policy` gets the value that
  // decided (1 when none).
  bool IsUpdateDisabledByPolicy(const std::string& app_id,
                                Priority priority,
                                bool is_install,
                                int& policy);
  void HandleUpdateDisabledByPolicy(const std::string& app_id,
                                    int policy,
                                    bool is_install,
                                    const std::string& language,
                                    StateChangeCallback state_update,
                                    Callback callback);
  void OnShouldBlockCheckForUpdateForMeteredNetwork(
      const std::string& app_id,
      Priority priority,
      PolicySameVersionUpdate policy_same_version_update,
      const std::string& language,
      StateChangeCallback state_update,
      Callback callback,
      bool update_blocked);
  void OnShouldBlockUpdateForMeteredNetwork(
      const std::vector<std::string>& app_ids,
      const std::map<std::string, std::string>& client_install_data,
      const std::map<std::string, std::string>& install_data_index,
      Priority priority,
      PolicySameVersionUpdate policy_same_version_update,
      const std::string& language,
      StateChangeCallback state_update,
      Callback callback,
      bool update_blocked);
  // The update client's component callback for these arguments.
  base::OnceCallback<void(
      const std::vector<std::string>&,
      base::OnceCallback<void(
          const std::vector<std::optional<update_client::CrxComponent>>&)>)>
  MakeComponentsCallback(
      const std::map<std::string, std::string>& client_install_data,
      const std::map<std::string, std::string>& install_data_index,
      const std::string& install_source,
      Priority priority,
      bool update_blocked,
      PolicySameVersionUpdate policy_same_version_update);

  base::SharedRef<Configurator> config_;
  base::SharedRef<base::SequenceTaskRunner> main_task_runner_;
  base::SharedRef<update_client::UpdateClient> update_client_;
  // The front entry is emptied while its task runs: the running marker.
  std::deque<base::OnceClosure> tasks_;
  // The cancellation of every running install, by app id; an entry goes
  // when its install completes.
  std::multimap<std::string, base::RepeatingClosure> cancellation_callbacks_;
  base::RepeatingCallback<double()> check_random_for_testing_;
  std::optional<CleanupTask::Options> cleanup_options_for_testing_;
};

}  // namespace updater

#endif  // BRISEL_UPDATER_APP_UPDATE_SERVICE_IMPL_IMPL_H_
