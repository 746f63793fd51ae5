// The services as the server mode serves them: every operation counts as a
// server task from its call until its reply has run (the task-started
// callback before the call, the task-completed one after the reply), so an
// idle server stops only when no operation is in flight. Arguments and
// results pass through unchanged.
#ifndef BRISEL_UPDATER_APP_SERVER_WIN_TASK_TRACKING_UPDATE_SERVICE_H_
#define BRISEL_UPDATER_APP_SERVER_WIN_TASK_TRACKING_UPDATE_SERVICE_H_

#include <string>
#include <vector>

#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "base/values.h"
#include "base/version.h"
#include "brisel/updater/update_service.h"
#include "brisel/updater/update_service_internal.h"

namespace updater {

// Has the same interface as the service it wraps, so it can stand wherever that service could.
// Both closures run synchronously: started on the caller's thread within the call, completed
// wherever the wrapped service runs the reply. An owner that counts with them must allow for both
// places.
class TaskTrackingUpdateService : public UpdateService {
 public:
  // None of the three may be null; the constructor checks them. The closures are repeating because
  // each operation runs both, and operations may overlap: two calls made before the first reply
  // give started, started, completed, completed.
  TaskTrackingUpdateService(base::SharedRef<UpdateService> service,
                            base::RepeatingClosure task_started,
                            base::RepeatingClosure task_completed);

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
  // The one member without a reply, so the completed closure has already run when it returns.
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
  // Private because the object is held through base::SharedRef: releasing the last reference
  // destroys it, not a delete or the end of a scope.
  ~TaskTrackingUpdateService() override;

  // Runs the task-started callback and answers `reply` wrapped so that the
  // task-completed callback runs right after it.
  template <typename... Args>
  base::OnceCallback<void(Args...)> Track(
      base::OnceCallback<void(Args...)> reply);

  // Keeps the wrapped service alive for as long as the wrapper. The three members are const and
  // set at construction, so the wrapper has no state of its own that changes between calls.
  const base::SharedRef<UpdateService> service_;
  const base::RepeatingClosure task_started_;
  // Copied into each wrapped reply, so an operation in flight holds on to this closure without
  // holding the wrapper.
  const base::RepeatingClosure task_completed_;
};

// Does the same for the internal interface, with the same order and the same ban on null
// arguments. If both wrappers are given one pair of closures, their operations add to one count.
class TaskTrackingUpdateServiceInternal : public UpdateServiceInternal {
 public:
  TaskTrackingUpdateServiceInternal(
      base::SharedRef<UpdateServiceInternal> service,
      base::RepeatingClosure task_started,
      base::RepeatingClosure task_completed);

  void Run(base::OnceClosure callback) override;
  void Hello(base::OnceClosure callback) override;

 private:
  ~TaskTrackingUpdateServiceInternal() override;

  // Runs the started closure at once, so the result must go to the wrapped service: a call whose
  // result is unused would leave a task started and not completed.
  base::OnceClosure Track(base::OnceClosure reply);

  const base::SharedRef<UpdateServiceInternal> service_;
  const base::RepeatingClosure task_started_;
  const base::RepeatingClosure task_completed_;
};

}  // namespace updater

#endif  // BRISEL_UPDATER_APP_SERVER_WIN_TASK_TRACKING_UPDATE_SERVICE_H_
