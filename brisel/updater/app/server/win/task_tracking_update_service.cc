/*
 * Wraps two service interfaces so that an owner can count the work in flight. A member that takes
 * a reply passes it through Track, which runs the started closure at once and returns a new reply;
 * the wrapped service gets that one in place of the caller's. When the service runs it, the lambda
 * in ThenCompleted runs the caller's reply with the same arguments and then the completed closure.
 * CancelInstalls has no reply to wrap and runs both closures around its call. The wrappers keep no
 * count themselves, so the balance rests on each reply being run.
 */
#include "brisel/updater/app/server/win/task_tracking_update_service.h"

#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "brisel/updater/registration_data.h"

namespace updater {
namespace {

// Runs the reply the service was given, then counts the task completed.
template <typename... Args>
base::OnceCallback<void(Args...)> ThenCompleted(
    base::OnceCallback<void(Args...)> reply,
    base::RepeatingClosure task_completed) {
  // Binds the reply and the closure but nothing of the wrapper object, so the result can still run
  // after the wrapper is gone. The completed closure runs only if the result is run, so a wrapped
  // service must run each reply it takes.
  return base::BindOnce(
      [](base::OnceCallback<void(Args...)> reply,
         base::RepeatingClosure task_completed, Args... args) {
        // Args may be references, such as const base::Version& for GetVersion; std::forward hands
        // those on without a copy and moves arguments that come by value.
        std::move(reply).Run(std::forward<Args>(args)...);
        // Comes after the reply, so an operation that the reply starts through the wrapper is
        // counted before this task ends. The other way round, the count could reach zero with the
        // reply still to run.
        task_completed.Run();
      },
      std::move(reply), std::move(task_completed));
}

}  // namespace

TaskTrackingUpdateService::TaskTrackingUpdateService(
    base::SharedRef<UpdateService> service,
    base::RepeatingClosure task_started,
    base::RepeatingClosure task_completed)
    : service_(std::move(service)),
      task_started_(std::move(task_started)),
      task_completed_(std::move(task_completed)) {
  // Tests the members, as the parameters have been moved from by now. A null closure fails here,
  // at construction, and not at the first operation.
  CHECK(service_);
  CHECK(!task_started_.is_null());
  CHECK(!task_completed_.is_null());
}

TaskTrackingUpdateService::~TaskTrackingUpdateService() = default;

// Args is deduced from the reply, so one template serves closures, int replies and Callback alike.
// It is private and used by the members defined below, so the definition can stay out of the
// header.
template <typename... Args>
base::OnceCallback<void(Args...)> TaskTrackingUpdateService::Track(
    base::OnceCallback<void(Args...)> reply) {
  // Track is evaluated as an argument of the forwarded call, so this runs before the wrapped
  // service is entered. Even a service that replies inside the call gives started, reply,
  // completed in that order.
  task_started_.Run();
  return ThenCompleted(std::move(reply), task_completed_);
}

void TaskTrackingUpdateService::GetVersion(
    base::OnceCallback<void(const base::Version&)> callback) {
  service_->GetVersion(Track(std::move(callback)));
}

void TaskTrackingUpdateService::FetchPolicies(
    int reason,
    base::OnceCallback<void(int)> callback) {
  service_->FetchPolicies(reason, Track(std::move(callback)));
}

void TaskTrackingUpdateService::RegisterApp(
    const RegistrationRequest& request,
    base::OnceCallback<void(int)> callback) {
  service_->RegisterApp(request, Track(std::move(callback)));
}

void TaskTrackingUpdateService::GetAppStates(
    base::OnceCallback<void(const std::vector<AppState>&)> callback) {
  service_->GetAppStates(Track(std::move(callback)));
}

void TaskTrackingUpdateService::RunPeriodicTasks(base::OnceClosure callback) {
  service_->RunPeriodicTasks(Track(std::move(callback)));
}

void TaskTrackingUpdateService::CheckForUpdate(
    const std::string& app_id,
    Priority priority,
    PolicySameVersionUpdate policy_same_version_update,
    const std::string& language,
    StateChangeCallback state_update,
    Callback callback) {
  // Only the final callback is tracked. state_update is passed on as it came, so progress reports
  // neither start nor end a task; the same holds for the other operations that take one.
  service_->CheckForUpdate(app_id, priority, policy_same_version_update,
                           language, std::move(state_update),
                           Track(std::move(callback)));
}

void TaskTrackingUpdateService::Update(
    const std::string& app_id,
    const std::string& install_data_index,
    Priority priority,
    PolicySameVersionUpdate policy_same_version_update,
    const std::string& language,
    StateChangeCallback state_update,
    Callback callback) {
  service_->Update(app_id, install_data_index, priority,
                   policy_same_version_update, language,
                   std::move(state_update), Track(std::move(callback)));
}

void TaskTrackingUpdateService::UpdateAll(StateChangeCallback state_update,
                                          Callback callback) {
  service_->UpdateAll(std::move(state_update), Track(std::move(callback)));
}

void TaskTrackingUpdateService::Install(const RegistrationRequest& registration,
                                        const std::string& client_install_data,
                                        const std::string& install_data_index,
                                        Priority priority,
                                        const std::string& language,
                                        StateChangeCallback state_update,
                                        Callback callback) {
  service_->Install(registration, client_install_data, install_data_index,
                    priority, language, std::move(state_update),
                    Track(std::move(callback)));
}

void TaskTrackingUpdateService::CancelInstalls(const std::string& app_id) {
  // No reply: the task ends with the call.
  task_started_.Run();
  // Stands between the two closures so that the call counts as in flight while it runs. Work it
  // sets off that outlasts the call is not covered by this task.
  service_->CancelInstalls(app_id);
  task_completed_.Run();
}

void TaskTrackingUpdateService::RunInstaller(
    const std::string& app_id,
    const base::FilePath& installer_path,
    const std::string& install_args,
    const std::string& install_data,
    const std::string& install_settings,
    const std::string& language,
    StateChangeCallback state_update,
    Callback callback) {
  service_->RunInstaller(app_id, installer_path, install_args, install_data,
                         install_settings, language, std::move(state_update),
                         Track(std::move(callback)));
}

void TaskTrackingUpdateService::FerrowSetPrefs(
    base::Value prefs,
    base::OnceCallback<void(int)> callback) {
  service_->FerrowSetPrefs(std::move(prefs), Track(std::move(callback)));
}

void TaskTrackingUpdateService::FerrowSendLogMessages(
    base::Value messages,
    base::OnceCallback<void(int)> callback) {
  service_->FerrowSendLogMessages(std::move(messages),
                                  Track(std::move(callback)));
}

void TaskTrackingUpdateService::GetUpdaterState(
    base::OnceCallback<void(const UpdaterState&)> callback) {
  service_->GetUpdaterState(Track(std::move(callback)));
}

void TaskTrackingUpdateService::GetPoliciesJson(
    base::OnceCallback<void(const std::string&)> callback) {
  service_->GetPoliciesJson(Track(std::move(callback)));
}

TaskTrackingUpdateServiceInternal::TaskTrackingUpdateServiceInternal(
    base::SharedRef<UpdateServiceInternal> service,
    base::RepeatingClosure task_started,
    base::RepeatingClosure task_completed)
    : service_(std::move(service)),
      task_started_(std::move(task_started)),
      task_completed_(std::move(task_completed)) {
  CHECK(service_);
  CHECK(!task_started_.is_null());
  CHECK(!task_completed_.is_null());
}

TaskTrackingUpdateServiceInternal::~TaskTrackingUpdateServiceInternal() =
    default;

// No template is needed here: both operations reply with a plain closure, for which ThenCompleted
// deduces an empty Args.
base::OnceClosure TaskTrackingUpdateServiceInternal::Track(
    base::OnceClosure reply) {
  task_started_.Run();
  return ThenCompleted(std::move(reply), task_completed_);
}

void TaskTrackingUpdateServiceInternal::Run(base::OnceClosure callback) {
  service_->Run(Track(std::move(callback)));
}

void TaskTrackingUpdateServiceInternal::Hello(base::OnceClosure callback) {
  service_->Hello(Track(std::move(callback)));
}

}  // namespace updater
