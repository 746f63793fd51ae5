/*
 * Divides the service's members into operations a test finishes itself and requests answered on
 * the spot. CheckForUpdate, Update and Install pack their arguments and both callbacks into a
 * Call, append it to calls_ and return without running either callback, so the operation stays
 * pending until the test runs them through calls(). The other members that take a completion
 * callback run it before they return, with a fixed answer. CancelInstalls has no callback and only
 * notes the app id, leaving pending entries as they are.
 */
#include "brisel/updater/app/server/win/test/fake_update_service.h"

#include <utility>

#include "base/version.h"

namespace updater::test {

FakeUpdateService::Call::Call() = default;
// Declaring the moves leaves Call without copy operations, so the callbacks in an entry have one
// owner at a time.
FakeUpdateService::Call::Call(Call&&) = default;
FakeUpdateService::Call& FakeUpdateService::Call::operator=(Call&&) = default;
FakeUpdateService::Call::~Call() = default;

FakeUpdateService::~FakeUpdateService() = default;

void FakeUpdateService::GetVersion(
    base::OnceCallback<void(const base::Version&)> callback) {
  std::move(callback).Run(base::Version("1.0"));
}

void FakeUpdateService::FetchPolicies(int reason,
                                      base::OnceCallback<void(int)> callback) {
  // Recorded before the callback runs, so a callback that reads fetch_reasons() already finds this
  // reason there.
  fetch_reasons_.push_back(reason);
  std::move(callback).Run(0);
}

void FakeUpdateService::RegisterApp(const RegistrationRequest&,
                                    base::OnceCallback<void(int)> callback) {
  std::move(callback).Run(0);
}

void FakeUpdateService::GetAppStates(
    base::OnceCallback<void(const std::vector<AppState>&)> callback) {
  // An empty list: the caller is told that no apps are registered, whatever RegisterApp was given
  // before.
  std::move(callback).Run({});
}

void FakeUpdateService::RunPeriodicTasks(base::OnceClosure callback) {
  std::move(callback).Run();
}

void FakeUpdateService::CheckForUpdate(const std::string& app_id,
                                       Priority priority,
                                       PolicySameVersionUpdate policy,
                                       const std::string& language,
                                       StateChangeCallback state_update,
                                       Callback callback) {
  // install_data_index and registration keep their defaults here, since a check receives neither.
  Call call;
  call.kind = "check";
  call.app_id = app_id;
  call.priority = priority;
  call.policy = policy;
  call.language = language;
  call.state_update = std::move(state_update);
  call.callback = std::move(callback);
  calls_.push_back(std::move(call));
}

void FakeUpdateService::Update(const std::string& app_id,
                               const std::string& install_data_index,
                               Priority priority,
                               PolicySameVersionUpdate policy,
                               const std::string& language,
                               StateChangeCallback state_update,
                               Callback callback) {
  Call call;
  call.kind = "update";
  call.app_id = app_id;
  call.install_data_index = install_data_index;
  call.priority = priority;
  call.policy = policy;
  call.language = language;
  call.state_update = std::move(state_update);
  call.callback = std::move(callback);
  calls_.push_back(std::move(call));
}

void FakeUpdateService::UpdateAll(StateChangeCallback, Callback callback) {
  // Not recorded in calls_: the operation ends at once with kAppNotFound, and the state callback
  // is dropped without reporting a state.
  std::move(callback).Run(Result::kAppNotFound);
}

void FakeUpdateService::Install(const RegistrationRequest& registration,
                                const std::string& client_install_data,
                                const std::string& install_data_index,
                                Priority priority,
                                const std::string& language,
                                StateChangeCallback state_update,
                                Callback callback) {
  Call call;
  call.kind = "install";
  // Copied out of the registration so that a test can match entries by app_id whatever their kind.
  call.app_id = registration.app_id;
  call.registration = registration;
  call.install_data_index = install_data_index;
  call.priority = priority;
  call.language = language;
  call.state_update = std::move(state_update);
  call.callback = std::move(callback);
  calls_.push_back(std::move(call));
}

void FakeUpdateService::CancelInstalls(const std::string& app_id) {
  // Ids are kept in call order, repeats included, and are not matched against calls_. A pending
  // install's callback does not run here; a test that wants the install to end as canceled runs it
  // itself.
  canceled_.push_back(app_id);
}

void FakeUpdateService::RunInstaller(const std::string&,
                                     const base::FilePath&,
                                     const std::string&,
                                     const std::string&,
                                     const std::string&,
                                     const std::string&,
                                     StateChangeCallback,
                                     Callback callback) {
  // No installer is started; the caller gets a failure before this returns, with no state reported
  // first.
  std::move(callback).Run(Result::kInvalidArgument);
}

void FakeUpdateService::FerrowSetPrefs(base::Value,
                                       base::OnceCallback<void(int)> callback) {
  std::move(callback).Run(0);
}

void FakeUpdateService::FerrowSendLogMessages(
    base::Value,
    base::OnceCallback<void(int)> callback) {
  std::move(callback).Run(0);
}

void FakeUpdateService::GetUpdaterState(
    base::OnceCallback<void(const UpdaterState&)> callback) {
  std::move(callback).Run(UpdaterState());
}

void FakeUpdateService::GetPoliciesJson(
    base::OnceCallback<void(const std::string&)> callback) {
  // An empty JSON object rather than an empty string, so a caller that parses the answer succeeds
  // and finds no policies.
  std::move(callback).Run("{}");
}

}  // namespace updater::test
