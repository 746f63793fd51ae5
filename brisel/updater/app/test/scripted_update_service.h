// An update service that answers from a script and records what it was
// asked, for the tests of the modes that drive one. Every reply and state
// report is posted to the calling sequence, later than the call, as the
// service's clients deliver them.
#ifndef BRISEL_UPDATER_APP_TEST_SCRIPTED_UPDATE_SERVICE_H_
#define BRISEL_UPDATER_APP_TEST_SCRIPTED_UPDATE_SERVICE_H_

#include <map>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "base/values.h"
#include "base/version.h"
#include "brisel/updater/registration_data.h"
#include "brisel/updater/update_service.h"

namespace updater::test {

// The reports and the result of one install, installer run or update.
struct ScriptedProgress {
  std::vector<UpdateState> states;
  UpdateService::Result result = UpdateService::Result::kSuccess;
};

class ScriptedUpdateService : public UpdateService {
 public:
  ScriptedUpdateService();

  // The script; set before the calls.
  base::Version version;
  int register_result = 0;
  int ferrow_set_prefs_result = 0;
  std::vector<AppState> app_states;
  // By application id; others get `default_progress`.
  std::map<std::string, ScriptedProgress> progress;
  ScriptedProgress default_progress;
  // Install holds its result until CancelInstalls, which answers
  // kUpdateCanceled.
  bool answer_on_cancel = false;
  // The state callback of the last Install, for a test that reports more.
  StateChangeCallback last_install_states;
  // A server that stalls: every reply and report is kept unsent until
  // SendStalled, which posts them in their order.
  bool stalled = false;
  void SendStalled();

  // What was asked: operation names in call order ("Install", ...), and the
  // arguments the tests look at.
  std::vector<std::string> calls;
  std::vector<RegistrationRequest> registrations;
  std::vector<std::string> cancelled;
  std::vector<base::Value> prefs;
  struct InstallerRun {
    std::string app_id;
    base::FilePath installer_path;
    std::string install_args;
    std::string install_data;
    std::string install_settings;
  };
  std::vector<InstallerRun> installer_runs;
  std::vector<std::string> updated_app_ids;

  // UpdateService.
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
  ~ScriptedUpdateService() override;

  // Posts the app's states, then the result.
  void Play(const std::string& app_id,
            StateChangeCallback state_update,
            Callback callback);

  // Posts `callback` with `args` to the calling sequence, or keeps it while
  // stalled.
  template <typename ReplyCallback, typename... Args>
  void Reply(ReplyCallback callback, Args&&... args);

  Callback held_;
  std::vector<base::OnceClosure> stalled_replies_;
};

}  // namespace updater::test

#endif  // BRISEL_UPDATER_APP_TEST_SCRIPTED_UPDATE_SERVICE_H_
