/*
 * Puts a gate in front of UpdateServiceImplImpl, which does the work. Periodic tasks, checks and
 * updates first ask ShouldRefuse, and a refused call still completes its callback, with an error
 * result or through a smaller task. The other calls are handed on ungated. Install also clears the
 * stored EULA requirement, which opens that part of the gate for later calls. Callbacks are moved
 * along, so each path must pass its callback on or run it exactly once.
 */
#include "brisel/updater/app/update_service_impl.h"

#include <memory>
#include <utility>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/task/current_task_runner.h"
#include "brisel/updater/app/maker_service_hooks.h"
#include "brisel/updater/app/remove_uninstalled_apps_task.h"
#include "brisel/updater/app/update_service_impl_impl.h"
#include "brisel/updater/configuration/configurator.h"
#include "brisel/updater/configuration/persisted_data.h"
#include "brisel/updater/net/network.h"
#include "brisel/updater/registration_data.h"
#include "brisel/updater/updater_helper.h"
#include "brisel/updater/util/app_registry.h"
#include "components/prefs/pref_service.h"

namespace updater {
namespace {

// Follows the method's name in the log line of a refused call.
constexpr char kRejected[] = " rejected (EULA required or OEM mode).";

}  // namespace

base::SharedRef<UpdateServiceImpl> UpdateServiceImpl::Create(
    UpdaterScope scope,
    base::SharedRef<Configurator> config) {
  // A counted reference holds the service before the helper sees it. Handing out references from
  // inside the constructor could bring the count back to zero and delete a half-built object.
  base::SharedRef<UpdateServiceImpl> service(
      new UpdateServiceImpl(scope, config));
  if (UpdaterHelper* helper = GetUpdaterHelper()) {
    const NetworkFetcherCreateCallbackMaker make_fetcher_callback =
        GetNetworkFetcherCreateCallbackMaker();
    // Without a maker the helper is still told of the service, but with a null fetcher callback.
    helper->OnUpdateServiceCreated(service,
                                   make_fetcher_callback
                                       ? make_fetcher_callback(config)
                                       : NetworkFetcherCreateCallback(),
                                   config->GetPrefService());
  }
  // Cleared with or without a helper, and after the helper's call, which is handed the same
  // preferences with the value still in them.
  config->GetPrefService()->ClearPref("zel_last_session_id");
  return service;
}

// impl_ is built from config_ and not from the parameter, which has been moved from by then. This
// relies on config_ being declared before impl_ in the class.
UpdateServiceImpl::UpdateServiceImpl(UpdaterScope scope,
                                     base::SharedRef<Configurator> config)
    : scope_(scope),
      config_(std::move(config)),
      impl_(base::MakeSharedRef<UpdateServiceImplImpl>(config_)) {}

UpdateServiceImpl::~UpdateServiceImpl() = default;

// More than a query: it can change the stored state. While the requirement is set, acceptance
// found for a registered application counts for the whole updater and clears it, so later calls
// return at the first check.
bool UpdateServiceImpl::IsEulaAccepted() {
  base::SharedRef<PersistedData> persisted_data =
      config_->GetUpdaterPersistedData();
  if (!persisted_data->GetEulaRequired()) {
    return true;
  }
  if (AnyAppAcceptedEula(persisted_data->GetAppIds())) {
    ClearEulaRequired();
    return true;
  }
  return false;
}

void UpdateServiceImpl::ClearEulaRequired() {
  config_->GetUpdaterPersistedData()->SetEulaRequired(false);
}

// The EULA part is evaluated first, so its clearing of the flag happens even when OEM mode then
// refuses. OEM mode counts for system scope only; a user-scope service is refused for the EULA
// alone.
bool UpdateServiceImpl::ShouldRefuse() {
  return !IsEulaAccepted() || (IsSystemScope() && IsOemInstalling());
}

void UpdateServiceImpl::GetVersion(
    base::OnceCallback<void(const base::Version&)> callback) {
  impl_->GetVersion(std::move(callback));
}

void UpdateServiceImpl::FetchPolicies(int reason,
                                      base::OnceCallback<void(int)> callback) {
  impl_->FetchPolicies(reason, std::move(callback));
}

void UpdateServiceImpl::RegisterApp(const RegistrationRequest& request,
                                    base::OnceCallback<void(int)> callback) {
  impl_->RegisterApp(request, std::move(callback));
}

void UpdateServiceImpl::GetAppStates(
    base::OnceCallback<void(const std::vector<AppState>&)> callback) {
  impl_->GetAppStates(std::move(callback));
}

void UpdateServiceImpl::RunPeriodicTasks(base::OnceClosure callback) {
  if (ShouldRefuse()) {
    VLOG(1) << "RunPeriodicTasks" << kRejected;
    // Registrations of applications that are gone are still dropped.
    base::MakeSharedRef<RemoveUninstalledAppsTask>(config_, scope_)
        ->Run(std::move(callback));
    // The callback now belongs to the cleanup task, which completes the caller's request; going on
    // would pass on an empty callback.
    return;
  }
  impl_->RunPeriodicTasks(std::move(callback));
}

void UpdateServiceImpl::CheckForUpdate(
    const std::string& app_id,
    Priority priority,
    PolicySameVersionUpdate policy_same_version_update,
    const std::string& language,
    StateChangeCallback state_update,
    Callback callback) {
  // Asked before the policy fetch, so a refused check starts no fetch.
  if (ShouldRefuse()) {
    VLOG(1) << "CheckForUpdate" << kRejected;
    // Runs inside this call, before it returns, and without a state update first.
    std::move(callback).Run(Result::kEulaRequiredOrOemMode);
    return;
  }
  // The check runs on the calling sequence whatever the fetch answered.
  impl_->FetchPolicies(
      kFetchReasonOnDemand,
      base::BindOnce(
          [](base::SharedRef<base::SequenceTaskRunner> runner,
             base::OnceCallback<void(int)> check, int status) {
            // The fetch may answer on another sequence. Posting to the runner captured at the call
            // brings the check back to the caller's, with the status bound as its last argument.
            runner->PostTask(
                base::Location("CheckForUpdate", __FILE__, __LINE__),
                base::BindOnce(std::move(check), status));
          },
          base::CurrentSequencedTaskRunner(),
          base::BindOnce(
              [](base::SharedRef<UpdateServiceImplImpl> impl,
                 const std::string& app_id, Priority priority,
                 PolicySameVersionUpdate policy_same_version_update,
                 const std::string& language, StateChangeCallback state_update,
                 Callback callback, int status) {
                // The status is only logged, so a failed fetch does not stop the check.
                VLOG(1) << "Policy fetch result: " << status;
                // Goes straight to the implementation, so the gate is not asked a second time
                // after the fetch. The bound reference keeps the implementation alive if this
                // service goes while the fetch is under way.
                impl->CheckForUpdate(
                    app_id, priority, policy_same_version_update, language,
                    std::move(state_update), std::move(callback));
              },
              impl_, app_id, priority, policy_same_version_update, language,
              std::move(state_update), std::move(callback))));
}

// Gated like CheckForUpdate, but handed on at once: no policy fetch is started here first.
void UpdateServiceImpl::Update(
    const std::string& app_id,
    const std::string& install_data_index,
    Priority priority,
    PolicySameVersionUpdate policy_same_version_update,
    const std::string& language,
    StateChangeCallback state_update,
    Callback callback) {
  if (ShouldRefuse()) {
    VLOG(1) << "Update" << kRejected;
    std::move(callback).Run(Result::kEulaRequiredOrOemMode);
    return;
  }
  impl_->Update(app_id, install_data_index, priority,
                policy_same_version_update, language, std::move(state_update),
                std::move(callback));
}

// A refusal gives one result for the whole request, not one for each application.
void UpdateServiceImpl::UpdateAll(StateChangeCallback state_update,
                                  Callback callback) {
  if (ShouldRefuse()) {
    VLOG(1) << "UpdateAll" << kRejected;
    std::move(callback).Run(Result::kEulaRequiredOrOemMode);
    return;
  }
  impl_->UpdateAll(std::move(state_update), std::move(callback));
}

// Has no gate, so neither the EULA requirement nor OEM mode stops an install here.
void UpdateServiceImpl::Install(const RegistrationRequest& registration,
                                const std::string& client_install_data,
                                const std::string& install_data_index,
                                Priority priority,
                                const std::string& language,
                                StateChangeCallback state_update,
                                Callback callback) {
  // An install is the user's acceptance of the agreement.
  ClearEulaRequired();
  // The flag is cleared before the hand-over, so calls that arrive while the install runs already
  // pass the EULA check. It stays cleared if the install fails, since nothing here sets it again.
  impl_->Install(registration, client_install_data, install_data_index,
                 priority, language, std::move(state_update),
                 std::move(callback));
}

// Ungated like Install: an install can be under way while updates are refused, and it must still
// be possible to cancel it.
void UpdateServiceImpl::CancelInstalls(const std::string& app_id) {
  impl_->CancelInstalls(app_id);
}

// Also ungated, but unlike Install it leaves the EULA requirement as it is, so updates that were
// refused before stay refused afterwards.
void UpdateServiceImpl::RunInstaller(const std::string& app_id,
                                     const base::FilePath& installer_path,
                                     const std::string& install_args,
                                     const std::string& install_data,
                                     const std::string& install_settings,
                                     const std::string& language,
                                     StateChangeCallback state_update,
                                     Callback callback) {
  impl_->RunInstaller(app_id, installer_path, install_args, install_data,
                      install_settings, language, std::move(state_update),
                      std::move(callback));
}

// The value is moved through, as base::Value has no implicit copy; the caller's is spent after the
// call.
void UpdateServiceImpl::FerrowSetPrefs(base::Value prefs,
                                       base::OnceCallback<void(int)> callback) {
  impl_->FerrowSetPrefs(std::move(prefs), std::move(callback));
}

void UpdateServiceImpl::FerrowSendLogMessages(
    base::Value messages,
    base::OnceCallback<void(int)> callback) {
  impl_->FerrowSendLogMessages(std::move(messages), std::move(callback));
}

// Answers while updates are refused too, so the updater's state can be read in that condition.
void UpdateServiceImpl::GetUpdaterState(
    base::OnceCallback<void(const UpdaterState&)> callback) {
  impl_->GetUpdaterState(std::move(callback));
}

void UpdateServiceImpl::GetPoliciesJson(
    base::OnceCallback<void(const std::string&)> callback) {
  impl_->GetPoliciesJson(std::move(callback));
}

}  // namespace updater
