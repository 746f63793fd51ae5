/*
 * Gives COM clients one application to install, check, update and query. RuntimeClassInitialize
 * comes first, because it stores the identity that the other methods read and may register the
 * application before its install. Work that needs the update service or the registered data goes
 * to the server's main sequence: operations and cancels are posted, while registration and version
 * lookups are waited for. The service's callbacks bring progress and results back to the object's
 * own sequence, which stores them under lock_, and a client learns of them by polling
 * get_currentState.
 */
#include "brisel/updater/app/server/win/app_web_impl.h"

#include <utility>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"
#include "base/task/thread_pool.h"
#include "base/time/time.h"
#include "base/version.h"
#include "base/win/registry.h"
#include "brisel/updater/app/server/win/app_command_web_impl.h"
#include "brisel/updater/app/server/win/app_server_access.h"
#include "brisel/updater/app/server/win/com_call_utils.h"
#include "brisel/updater/app/server/win/server_task_wait.h"
#include "brisel/updater/configuration/configurator.h"
#include "brisel/updater/configuration/persisted_data.h"
#include "brisel/updater/registration_data.h"
#include "brisel/updater/updater_scope.h"
#include "brisel/updater/util/app_registry.h"

namespace updater {
namespace {

constexpr base::TimeDelta kSampleWindow = base::Seconds(5);
constexpr base::TimeDelta kSampleMinimumRange = base::Seconds(1);
// The version an application registered for its install has until its
// installer gives it one.
constexpr char kNullVersion[] = "0.0.0.0";

// On the main sequence: the server's persisted data and the version
// registered there for an application; none once the server has shut down.
struct Registration {
  base::SharedRef<PersistedData> persisted_data;
  base::Version version;
};
// Callers must tell two cases apart: no value means the server has no configurator, while a value
// with an invalid version means that the data holds no usable version for the application. The
// returned reference lets a caller change the same persisted data it has just read.
std::optional<Registration> ReadRegistration(const std::string& app_id) {
  const base::SharedRef<Configurator> config =
      GetAppServerWinInstance()->configurator();
  if (!config) {
    return std::nullopt;
  }
  Registration registration{config->GetUpdaterPersistedData(), {}};
  registration.version = registration.persisted_data->GetProductVersion(app_id);
  return registration;
}

}  // namespace

// A reference to the object for work on the main sequence. Its release is
// handed to the object's own sequence, so that the object's destruction,
// which waits for the main sequence, never runs on the main sequence.
class AppWebImpl::MainSequenceHold
    : public base::ThreadSafeRefCounted<MainSequenceHold> {
 public:
  // Takes a COM reference by hand, which the destructor gives back. Callbacks that share one hold
  // therefore share one reference on the object.
  explicit MainSequenceHold(AppWebImpl* app) : app_(app) { app_->AddRef(); }
  MainSequenceHold(const MainSequenceHold&) = delete;
  MainSequenceHold& operator=(const MainSequenceHold&) = delete;

  AppWebImpl* app() const { return app_; }

 private:
  friend class base::ThreadSafeRefCounted<MainSequenceHold>;
  ~MainSequenceHold() {
    AppWebImpl* const app = app_;
    // The runner is copied out first, because the posted Release can destroy the object, and its
    // task_runner_ with it, while PostTask is still under way here.
    const base::SharedRef<base::SequenceTaskRunner> runner = app->task_runner_;
    if (!runner->PostTask(
            FROM_HERE,
            base::BindOnce([](AppWebImpl* app) { app->Release(); }, app))) {
      app->Release();
    }
  }

  AppWebImpl* const app_;
};

// The last Release may run on task_runner_, and the destructor then blocks on a main sequence
// task. The runner therefore needs leave to block and to wait on sync primitives.
AppWebImpl::AppWebImpl()
    : download_sampler_(kSampleWindow, kSampleMinimumRange),
      install_sampler_(kSampleWindow, kSampleMinimumRange),
      task_runner_(base::CreateSequenceTaskRunner(
          base::TaskAttributes().MayBlock().WithBaseSyncPrimitives())) {}

// The server task gets a copy of app_id_ and not a MainSequenceHold: the reference count has
// already run out, so a new reference could not keep the object alive. The wait makes it unsafe to
// destroy a newly installed object on the main sequence, which would be waiting for itself.
AppWebImpl::~AppWebImpl() {
  VLOG(1) << "~AppWebImpl"
          << ": new_install_: " << new_install_;
  if (!new_install_) {
    return;
  }
  // A new install that never got a version leaves no registration behind.
  RunServerTaskAndWait<bool>(
      base::BindOnce(
          [](std::string app_id) -> std::optional<bool> {
            const std::optional<Registration> registration =
                ReadRegistration(app_id);
            if (!registration) {
              return std::nullopt;
            }
            if (registration->version.IsValid() &&
                registration->version != base::Version(kNullVersion)) {
              return false;
            }
            VLOG(1) << "~AppWebImpl"
                    << ": removing " << app_id;
            return registration->persisted_data->RemoveApp(app_id);
          },
          app_id_),
      FROM_HERE);
}

HRESULT AppWebImpl::RuntimeClassInitialize(
    bool is_install,
    const std::string& app_id,
    const std::string& brand_code,
    const std::string& ap,
    const std::string& language,
    UpdateService::PolicySameVersionUpdate policy_same_version_update) {
  VLOG(2) << "RuntimeClassInitialize";
  // Only installs need an administrator; any caller may make an object for an application that is
  // already installed. The check precedes all registry and registration work, so a refused caller
  // changes nothing.
  if (is_install && FAILED(com::IsCOMCallerAdmin())) {
    VLOG(1) << "RuntimeClassInitialize"
            << ": admin rights required for installs";
    return E_ACCESSDENIED;
  }
  if (app_id.empty()) {
    VLOG(1) << "RuntimeClassInitialize"
            << ": refusing to handle an empty app_id.";
    return E_INVALIDARG;
  }
  is_install_ = is_install;
  // These fields are set before any task can see the object and are not changed in this file
  // afterwards, which is why later code reads them from other sequences without lock_.
  app_id_ = app_id;
  brand_code_ = brand_code;
  ap_ = ap;
  language_ = language;
  policy_same_version_update_ = policy_same_version_update;
  if (!is_install_) {
    VLOG(1) << "RuntimeClassInitialize"
            << ": !is_install_, app not pre-registered";
    return S_OK;
  }

  const HKEY root = ScopeToRegistryRoot(GetUpdaterScope());
  const base::win::RegistryKey clients(root, GetAppClientsKey(app_id_).c_str(),
                                       Wow6432Access(KEY_QUERY_VALUE));
  // A version value in the registry marks the application as registered. This path leaves the
  // persisted data alone and needs no round trip to the main sequence.
  if (clients.HasValue(kRegValuePv)) {
    VLOG(1) << "RuntimeClassInitialize"
            << ": app is already registered";
    if (!ap_.empty()) {
      // The install brings the client's ap along; a failed write leaves the
      // old one, which the install's registration replaces.
      SetRegistryString(root, GetAppClientStateKey(app_id_), kRegValueAp,
                        base::ConvertUTF8ToWide(ap_));
    }
    return S_OK;
  }

  // No value means the server could not register the application, so initialization fails. False
  // is still a success: the application had a version in the persisted data already.
  const std::optional<bool> registered = RegisterForInstall();
  if (!registered) {
    return E_FAIL;
  }
  new_install_ = *registered;
  VLOG(1) << "RuntimeClassInitialize"
          << ": new_install_: " << new_install_;
  return S_OK;
}

// Registers the application on the main sequence and returns whether this call created the
// registration, which decides if the destructor may remove it. The caller blocks until the task is
// done.
std::optional<bool> AppWebImpl::RegisterForInstall() {
  return RunServerTaskAndWait<bool>(
      base::BindOnce(
          [](base::SharedRef<MainSequenceHold> hold) -> std::optional<bool> {
            const AppWebImpl& app = *hold->app();
            const std::optional<Registration> registration =
                ReadRegistration(app.app_id_);
            if (!registration) {
              return std::nullopt;
            }
            RegistrationRequest request;
            request.app_id = app.app_id_;
            request.ap = app.ap_;
            bool new_install = false;
            if (!registration->version.IsValid()) {
              new_install = true;
              request.brand_code = app.brand_code_;
              request.version = kNullVersion;
            }
            registration->persisted_data->RegisterApp(request);
            return new_install;
          },
          base::MakeSharedRef<MainSequenceHold>(this)),
      FROM_HERE);
}

HRESULT AppWebImpl::CheckForUpdate() {
  VLOG(2) << "CheckForUpdate";
  StartOperation(AppOperation::kCheck);
  return S_OK;
}

HRESULT AppWebImpl::UpdateOrInstall() {
  VLOG(2) << "UpdateOrInstall";
  StartOperation(AppOperation::kUpdateOrInstall);
  return S_OK;
}

// Posts nothing to the service: the flag is only an input to the state that get_currentState
// computes.
void AppWebImpl::RequestDownload() {
  download_requested_ = true;
}

void AppWebImpl::StartOperation(AppOperation operation) {
  // Set before the task is posted, so a client polling right after the call already sees the new
  // operation, even if the main sequence has not reached it.
  operation_ = operation;
  PostRpcTaskToServer(
      base::BindOnce(&AppWebImpl::RunOperation,
                     base::MakeSharedRef<MainSequenceHold>(this), operation));
}

// static
void AppWebImpl::RunOperation(base::SharedRef<MainSequenceHold> hold,
                              AppOperation operation) {
  AppWebImpl* const app = hold->app();
  // Both callbacks share the hold, so the object outlives the client's last reference for as long
  // as the service keeps either of them.
  auto state_update = base::BindRepeating(
      [](base::SharedRef<MainSequenceHold> hold, const UpdateState& state) {
        hold->app()->StoreState(state);
      },
      hold);
  auto done = base::BindOnce(
      [](base::SharedRef<MainSequenceHold> hold, UpdateService::Result result) {
        hold->app()->StoreResult(result);
      },
      hold);
  const base::SharedRef<UpdateService> service =
      GetAppServerWinInstance()->update_service();
  if (!service) {
    // With no service to call back, the result is stored directly; otherwise a polling client
    // would wait for an end that never comes.
    std::move(done).Run(UpdateService::Result::kServiceStopped);
    return;
  }
  std::string install_data_index;
  {
    // A client may set the index from another thread. It is read when the operation starts
    // running, not when it was requested, so a value put in between still counts.
    base::AutoLock lock(app->lock_);
    install_data_index = app->server_install_data_index_;
  }
  constexpr auto kPriority = UpdateService::Priority::kForeground;
  if (operation == AppOperation::kCheck) {
    VLOG(2) << "CheckForUpdateImpl";
    service->CheckForUpdate(app->app_id_, kPriority,
                            app->policy_same_version_update_, app->language_,
                            std::move(state_update), std::move(done));
  } else if (app->is_install_) {
    RegistrationRequest registration;
    registration.app_id = app->app_id_;
    registration.brand_code = app->brand_code_;
    registration.ap = app->ap_;
    registration.version = kNullVersion;
    service->Install(registration, /*client_install_data=*/std::string(),
                     install_data_index, kPriority, app->language_,
                     std::move(state_update), std::move(done));
  } else {
    service->Update(app->app_id_, install_data_index, kPriority,
                    app->policy_same_version_update_, app->language_,
                    std::move(state_update), std::move(done));
  }
}

// Called on the service's callback. The state is copied into the task because the reference is
// good only during the call. Going through task_runner_ keeps states in the order they arrived,
// and the task counts as server work until it has run.
void AppWebImpl::StoreState(const UpdateState& state) {
  PostRpcTaskToServerRunner(
      task_runner_,
      base::BindOnce(
          [](base::SharedRef<MainSequenceHold> hold, UpdateState state) {
            AppWebImpl* const app = hold->app();
            base::AutoLock lock(app->lock_);
            app->state_update_ = std::move(state);
          },
          base::MakeSharedRef<MainSequenceHold>(this), state));
}

// Uses the same sequence as StoreState, so a result is stored after the states reported before it.
void AppWebImpl::StoreResult(UpdateService::Result result) {
  PostRpcTaskToServerRunner(
      task_runner_, base::BindOnce(
                        [](base::SharedRef<MainSequenceHold> hold,
                           UpdateService::Result result) {
                          AppWebImpl* const app = hold->app();
                          base::AutoLock lock(app->lock_);
                          app->result_ = result;
                        },
                        base::MakeSharedRef<MainSequenceHold>(this), result));
}

IFACEMETHODIMP AppWebImpl::get_appId(BSTR* app_id) {
  // An in-process caller may pass none; the marshaller always passes one.
  if (!app_id) {
    return E_INVALIDARG;
  }
  return WriteBstr(base::ConvertUTF8ToWide(app_id_), app_id);
}

IFACEMETHODIMP AppWebImpl::get_currentVersionWeb(IDispatch** current) {
  if (!current) {
    return E_INVALIDARG;
  }
  *current = nullptr;
  const std::optional<std::string> version = RunServerTaskAndWait<std::string>(
      base::BindOnce(
          [](std::string app_id) -> std::optional<std::string> {
            const std::optional<Registration> registration =
                ReadRegistration(app_id);
            if (!registration || !registration->version.IsValid()) {
              return std::nullopt;
            }
            return registration->version.GetString();
          },
          app_id_),
      FROM_HERE);
  if (!version) {
    return E_FAIL;
  }
  return MakeDualObject<AppVersionWebImpl>(current,
                                           base::ConvertUTF8ToWide(*version));
}

IFACEMETHODIMP AppWebImpl::get_nextVersionWeb(IDispatch** next) {
  if (!next) {
    return E_INVALIDARG;
  }
  *next = nullptr;
  std::wstring version;
  {
    base::AutoLock lock(lock_);
    // Fails until the service has reported a state whose next version parses; an empty version
    // string does not.
    if (!state_update_ ||
        !base::Version(state_update_->next_version).IsValid()) {
      return E_FAIL;
    }
    version = base::ConvertUTF8ToWide(state_update_->next_version);
  }
  return MakeDualObject<AppVersionWebImpl>(next, version);
}

IFACEMETHODIMP AppWebImpl::get_command(BSTR command_id, IDispatch** command) {
  const std::optional<std::string> id = com::ToRequiredString(command_id);
  if (!id || id->empty() || !command) {
    return E_INVALIDARG;
  }
  *command = nullptr;
  AppCommandWebImpl* created = nullptr;
  HRESULT hr = AppCommandWebImpl::Create(
      GetUpdaterScope(), base::ConvertUTF8ToWide(app_id_),
      base::ConvertUTF8ToWide(*id), &created);
  if (FAILED(hr)) {
    return hr;
  }
  // QueryInterface takes the caller's reference and Release drops the one from Create. On success
  // the caller holds the only one; on failure the command is destroyed here.
  hr =
      created->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(command));
  created->Release();
  return hr;
}

IFACEMETHODIMP AppWebImpl::cancel() {
  VLOG(2) << "cancel";
  // Any user makes an object for an installed application: without the
  // check, any user would end an administrator's install.
  if (FAILED(com::IsCOMCallerAdmin())) {
    return E_ACCESSDENIED;
  }
  // Success means only that the cancel was posted. The task carries just the id, so it still works
  // if the client releases this object at once, and it does nothing if no service is left.
  PostRpcTaskToServer(base::BindOnce(
      [](std::string app_id) {
        if (const base::SharedRef<UpdateService> service =
                GetAppServerWinInstance()->update_service()) {
          service->CancelInstalls(app_id);
        }
      },
      app_id_));
  return S_OK;
}

IFACEMETHODIMP AppWebImpl::get_currentState(IDispatch** current_state) {
  if (!current_state) {
    return E_INVALIDARG;
  }
  CurrentStateValues values;
  {
    base::AutoLock lock(lock_);
    // State, result and samplers are used under one lock, so the values belong together. The COM
    // object is built from the copied values after the lock is released.
    values = ComputeCurrentState(state_update_, result_, operation_.load(),
                                 download_requested_.load(), download_sampler_,
                                 install_sampler_, base::Time::Now());
  }
  return MakeDualObject<CurrentStateImpl>(current_state, values);
}

IFACEMETHODIMP AppWebImpl::launch() {
  return ReachedUnimplemented("launch");
}

IFACEMETHODIMP AppWebImpl::uninstall() {
  return ReachedUnimplemented("uninstall");
}

IFACEMETHODIMP AppWebImpl::get_serverInstallDataIndex(BSTR* index) {
  if (!index) {
    return E_INVALIDARG;
  }
  // Held while the string is converted, so that a concurrent put cannot replace it midway.
  base::AutoLock lock(lock_);
  return WriteBstr(base::ConvertUTF8ToWide(server_install_data_index_), index);
}

IFACEMETHODIMP AppWebImpl::put_serverInstallDataIndex(BSTR index) {
  // Converted before the lock is taken, so a bad argument leaves the old index in place. The new
  // one affects only operations that have not yet started running.
  std::optional<std::string> value = com::ToRequiredString(index);
  if (!value) {
    return E_INVALIDARG;
  }
  base::AutoLock lock(lock_);
  server_install_data_index_ = std::move(*value);
  return S_OK;
}

}  // namespace updater
