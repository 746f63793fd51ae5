/*
 * Answers each service call from values the test set beforehand, after noting the call's name in
 * `calls`. Operations that report progress for one application go through Play, which turns a
 * script into a series of replies; the others make a single reply. Both ways end in Reply, the one
 * place that decides whether an answer is posted or kept back, so stalling affects results, state
 * reports and cancellations alike. The test must run the calling sequence's loop to receive
 * anything.
 */
#include "brisel/updater/app/test/scripted_update_service.h"

#include <utility>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/task/current_task_runner.h"

namespace updater::test {

template <typename ReplyCallback, typename... Args>
void ScriptedUpdateService::Reply(ReplyCallback callback, Args&&... args) {
  base::OnceClosure reply =
      base::BindOnce(std::move(callback), std::forward<Args>(args)...);
  // The flag is read when the reply is made. Clearing it later lets new replies through but leaves
  // the kept ones waiting for SendStalled.
  if (stalled) {
    stalled_replies_.push_back(std::move(reply));
    return;
  }
  base::CurrentSequencedTaskRunner()->PostTask(FROM_HERE, std::move(reply));
}

ScriptedUpdateService::ScriptedUpdateService() = default;
ScriptedUpdateService::~ScriptedUpdateService() = default;

// Posts whatever was kept, whether or not `stalled` is still set, and leaves the flag as it is.
// The list is emptied, so a second call does not send the same replies again.
void ScriptedUpdateService::SendStalled() {
  std::vector<base::OnceClosure> replies = std::move(stalled_replies_);
  stalled_replies_.clear();
  for (base::OnceClosure& reply : replies) {
    base::CurrentSequencedTaskRunner()->PostTask(FROM_HERE, std::move(reply));
  }
}

void ScriptedUpdateService::Play(const std::string& app_id,
                                 StateChangeCallback state_update,
                                 Callback callback) {
  // Looked up with find, since operator[] would add an empty script for an unknown application and
  // hide default_progress from it. With two states in the script, three tasks are posted in order:
  // state, state, result.
  const auto found = progress.find(app_id);
  const ScriptedProgress& script =
      found == progress.end() ? default_progress : found->second;
  for (const UpdateState& state : script.states) {
    Reply(state_update, state);
  }
  Reply(std::move(callback), script.result);
}

void ScriptedUpdateService::GetVersion(
    base::OnceCallback<void(const base::Version&)> callback) {
  calls.push_back("GetVersion");
  Reply(std::move(callback), version);
}

void ScriptedUpdateService::FetchPolicies(
    int,
    base::OnceCallback<void(int)> callback) {
  calls.push_back("FetchPolicies");
  Reply(std::move(callback), 0);
}

void ScriptedUpdateService::RegisterApp(
    const RegistrationRequest& request,
    base::OnceCallback<void(int)> callback) {
  calls.push_back("RegisterApp");
  // Install adds to this list too, so a test that uses both tells the entries apart by the order
  // of `calls`.
  registrations.push_back(request);
  Reply(std::move(callback), register_result);
}

void ScriptedUpdateService::GetAppStates(
    base::OnceCallback<void(const std::vector<AppState>&)> callback) {
  calls.push_back("GetAppStates");
  Reply(std::move(callback), app_states);
}

void ScriptedUpdateService::RunPeriodicTasks(base::OnceClosure callback) {
  calls.push_back("RunPeriodicTasks");
  Reply(std::move(callback));
}

void ScriptedUpdateService::CheckForUpdate(const std::string& app_id,
                                           Priority,
                                           PolicySameVersionUpdate,
                                           const std::string&,
                                           StateChangeCallback state_update,
                                           Callback callback) {
  // Plays the same script as Update; only `calls` and updated_app_ids show which of the two was
  // asked.
  calls.push_back("CheckForUpdate");
  Play(app_id, std::move(state_update), std::move(callback));
}

void ScriptedUpdateService::Update(const std::string& app_id,
                                   const std::string&,
                                   Priority,
                                   PolicySameVersionUpdate,
                                   const std::string&,
                                   StateChangeCallback state_update,
                                   Callback callback) {
  calls.push_back("Update");
  updated_app_ids.push_back(app_id);
  Play(app_id, std::move(state_update), std::move(callback));
}

// Reports no states and does not look at the scripts in `progress`: the answer is the default
// result, even when single applications are scripted to fail.
void ScriptedUpdateService::UpdateAll(StateChangeCallback, Callback callback) {
  calls.push_back("UpdateAll");
  Reply(std::move(callback), default_progress.result);
}

void ScriptedUpdateService::Install(const RegistrationRequest& registration,
                                    const std::string&,
                                    const std::string&,
                                    Priority,
                                    const std::string&,
                                    StateChangeCallback state_update,
                                    Callback callback) {
  calls.push_back("Install");
  registrations.push_back(registration);
  // Copied before state_update is moved into Play below, so that a test can send further reports
  // after the scripted ones.
  last_install_states = state_update;
  // The real callback is set aside and an empty one takes its place. Play then still posts the
  // scripted states, but its result reaches nobody and the install stays open until
  // CancelInstalls.
  if (answer_on_cancel) {
    held_ = std::move(callback);
    callback = base::BindOnce([](Result) {});
  }
  Play(registration.app_id, std::move(state_update), std::move(callback));
}

void ScriptedUpdateService::CancelInstalls(const std::string& app_id) {
  calls.push_back("CancelInstalls");
  cancelled.push_back(app_id);
  // The held install is answered whatever app_id is passed. Moving held_ out empties it, so a
  // second cancel is recorded but answers nothing, as does a cancel with no install held.
  if (held_) {
    Reply(std::move(held_), Result::kUpdateCanceled);
  }
}

void ScriptedUpdateService::RunInstaller(const std::string& app_id,
                                         const base::FilePath& installer_path,
                                         const std::string& install_args,
                                         const std::string& install_data,
                                         const std::string& install_settings,
                                         const std::string&,
                                         StateChangeCallback state_update,
                                         Callback callback) {
  // Unlike Install, this ignores answer_on_cancel: the scripted result follows the states at once.
  calls.push_back("RunInstaller");
  installer_runs.push_back(
      {app_id, installer_path, install_args, install_data, install_settings});
  Play(app_id, std::move(state_update), std::move(callback));
}

void ScriptedUpdateService::FerrowSetPrefs(
    base::Value value,
    base::OnceCallback<void(int)> callback) {
  calls.push_back("FerrowSetPrefs");
  prefs.push_back(std::move(value));
  Reply(std::move(callback), ferrow_set_prefs_result);
}

void ScriptedUpdateService::FerrowSendLogMessages(
    base::Value,
    base::OnceCallback<void(int)> callback) {
  // The messages themselves are dropped; a test can see only that the call was made.
  calls.push_back("FerrowSendLogMessages");
  Reply(std::move(callback), 0);
}

void ScriptedUpdateService::GetUpdaterState(
    base::OnceCallback<void(const UpdaterState&)> callback) {
  calls.push_back("GetUpdaterState");
  Reply(std::move(callback), UpdaterState());
}

void ScriptedUpdateService::GetPoliciesJson(
    base::OnceCallback<void(const std::string&)> callback) {
  calls.push_back("GetPoliciesJson");
  Reply(std::move(callback), std::string());
}

}  // namespace updater::test
