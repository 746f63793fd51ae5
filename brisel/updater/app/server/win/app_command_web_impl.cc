/*
 * Launches a registered command through an AppCommandRunner and follows it to a final ping.
 * RuntimeClassInitialize must come first, since it stores either the runner or the error that
 * later calls test for. execute starts the process, then posts CompleteRun to a separate sequence
 * with its own process handle, and the outcome goes from there through ping_callback_, normally
 * SendPing, to the server's sequence. A reference to the object travels along that path inside the
 * closures. lock_ guards process_ and execute_in_progress_, which together decide whether another
 * launch is admitted.
 */
#include "brisel/updater/app/server/win/app_command_web_impl.h"

#include <oleauto.h>

#include <atomic>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"
#include "base/task/thread_pool.h"
#include "brisel/updater/app/server/win/app_server_access.h"
#include "brisel/updater/configuration/configurator.h"
#include "brisel/updater/configuration/persisted_data.h"
#include "brisel/updater/usage_stats_permissions.h"
#include "components/update_client/crx_component.h"
#include "components/update_client/update_client.h"

namespace updater {
namespace {

constexpr base::TimeDelta kCompletionWait = base::Seconds(900);
constexpr int32_t kAppCommandPingEventType = 41;
// HRESULT_FROM_WIN32(ERROR_TIMEOUT).
constexpr int32_t kTimeoutError = static_cast<int32_t>(0x800705B4);

// In microseconds; zero means no override. Atomic because completion tasks read it on their own
// sequences.
std::atomic<int64_t> g_completion_wait_us{0};

base::TimeDelta CompletionWait() {
  const int64_t override_us = g_completion_wait_us.load();
  return override_us ? base::Microseconds(override_us) : kCompletionWait;
}

// A substitution argument's text, or nothing where the list ends.
std::optional<std::wstring> SubstitutionText(const VARIANT& argument) {
  BSTR text = nullptr;
  if (V_VT(&argument) == VT_BSTR) {
    text = V_BSTR(&argument);
  } else if (V_VT(&argument) == (VT_BSTR | VT_BYREF)) {
    // A null reference is treated like a null string: it gives empty text and does not end the
    // list.
    text = V_BSTRREF(&argument) ? *V_BSTRREF(&argument) : nullptr;
  } else {
    // Other types are not converted, so a VT_I4 holding 5 does not become "5".
    return std::nullopt;
  }
  // A null BSTR stands for an empty string by COM convention, so it still fills its position.
  // Taking the stored length keeps embedded null characters.
  return text ? std::wstring(text, ::SysStringLen(text)) : std::wstring();
}

// A reference to a COM object, dropped with the closure that holds it.
struct ComReleaser {
  // unique_ptr does not call its deleter for null, so no check is needed here.
  void operator()(IUnknown* object) const { object->Release(); }
};
using ScopedComHold = std::unique_ptr<IUnknown, ComReleaser>;

// On the command's own sequence: waits for the end, then pings.
void CompleteRun(AppCommandPingCallback ping_callback,
                 UpdaterScope scope,
                 std::string app_id,
                 std::string command_id,
                 base::Process process,
                 HRESULT launch_result,
                 ScopedComHold hold,
                 base::OnceClosure completion) {
  AppCommandErrorParams outcome;
  if (FAILED(launch_result)) {
    VLOG(2) << "operator()"
            << ": AppCommand failed to launch: " << std::hex << launch_result;
    // A failed HRESULT is negative as int32_t, which SendPing later turns into event result 0.
    outcome = {static_cast<int32_t>(launch_result),
               kAppCommandExtraLaunchFailed};
  } else {
    int exit_code = 0;
    // Blocks this sequence for up to the whole wait, which is why execute asks for a runner that
    // may block and use sync primitives.
    if (process.WaitForExitWithTimeout(CompletionWait(), &exit_code)) {
      VLOG(2) << "AppCommand completed: " << exit_code;
      // The exit code is passed on unchanged: a command that exits with 3 gives {3, 0}. The zero
      // extra code tells it apart from a launch failure or timeout.
      outcome = {static_cast<int32_t>(exit_code), 0};
    } else {
      // The command keeps running; only its report ends here.
      VLOG(2) << "AppCommand timed out.";
      outcome = {kTimeoutError, kAppCommandExtraTimedOut};
    }
  }
  // The hold and the completion move into the reply, so the object reference is released whether
  // the reply runs or is destroyed without running.
  ping_callback.Run(scope, app_id, command_id, outcome,
                    base::BindOnce(
                        [](std::string app_id, ScopedComHold hold,
                           base::OnceClosure completion, int result) {
                          VLOG(1) << "App command ping for appid: " << app_id
                                  << " completed or was skipped: " << result;
                          // The reference goes first, so this hold no longer keeps the object
                          // alive when the completion runs.
                          hold.reset();
                          std::move(completion).Run();
                        },
                        app_id, std::move(hold), std::move(completion)));
}

}  // namespace

AppCommandWebImpl::AppCommandWebImpl() = default;

AppCommandWebImpl::~AppCommandWebImpl() = default;

HRESULT AppCommandWebImpl::RuntimeClassInitialize(
    UpdaterScope scope,
    const std::wstring& app_id,
    const std::wstring& command_id,
    AppCommandPingCallback ping_callback) {
  VLOG(2) << "RuntimeClassInitialize";
  app_command_runner_ = ReadAppCommand(scope, app_id, command_id);
  scope_ = scope;
  app_id_ = base::ConvertWideToUTF8(app_id);
  command_id_ = base::ConvertWideToUTF8(command_id);
  ping_callback_ = std::move(ping_callback);
  // The other fields are already set by now, and the error stays in the variant, so a failed
  // object that is kept can still refuse calls cleanly with E_UNEXPECTED.
  if (const HRESULT* error = std::get_if<HRESULT>(&app_command_runner_)) {
    return *error;
  }
  return S_OK;
}

// static
HRESULT AppCommandWebImpl::Create(UpdaterScope scope,
                                  const std::wstring& app_id,
                                  const std::wstring& command_id,
                                  AppCommandWebImpl** object) {
  *object = nullptr;
  auto* const created = new (std::nothrow) AppCommandWebImpl();
  if (!created) {
    return E_OUTOFMEMORY;
  }
  const HRESULT hr = created->RuntimeClassInitialize(
      scope, app_id, command_id,
      base::BindRepeating(&AppCommandWebImpl::SendPing));
  if (FAILED(hr)) {
    // Drops the creation reference, which destroys the object; the caller's pointer stays null.
    created->Release();
    return hr;
  }
  *object = created;
  return S_OK;
}

// static
void AppCommandWebImpl::SetCompletionWaitForTesting(base::TimeDelta wait) {
  g_completion_wait_us.store(wait.InMicroseconds());
}

IFACEMETHODIMP AppCommandWebImpl::get_status(UINT* status) {
  if (!status) {
    return E_INVALIDARG;
  }
  const auto* runner =
      std::get_if<base::SharedRef<AppCommandRunner>>(&app_command_runner_);
  if (!runner) {
    return E_UNEXPECTED;
  }
  bool launched = false;
  {
    // The lock covers only the handle check, so it is not held while the runner is asked. After a
    // failed launch process_ is still invalid and the status remains 1.
    base::AutoLock hold(lock_);
    launched = process_.IsValid();
  }
  if (!launched) {
    *status = 1;
  } else {
    *status = (*runner)->TimedWait(base::TimeDelta()) ? 4 : 2;
  }
  return S_OK;
}

IFACEMETHODIMP AppCommandWebImpl::get_exitCode(ULONG* exit_code) {
  if (!exit_code) {
    return E_INVALIDARG;
  }
  const base::Process process = DuplicateProcess();
  if (!process.IsValid()) {
    // S_FALSE is a success code and leaves the output untouched, so callers must compare with S_OK
    // before reading it.
    return S_FALSE;
  }
  int code = 0;
  if (!process.WaitForExitWithTimeout(base::TimeDelta(), &code)) {
    return S_FALSE;
  }
  *exit_code = static_cast<ULONG>(code);
  return S_OK;
}

IFACEMETHODIMP AppCommandWebImpl::get_output(BSTR* output) {
  if (!output) {
    return E_INVALIDARG;
  }
  const auto* runner =
      std::get_if<base::SharedRef<AppCommandRunner>>(&app_command_runner_);
  if (!runner) {
    return E_UNEXPECTED;
  }
  // The explicit length keeps embedded nulls. The caller owns the returned BSTR and frees it.
  const std::wstring text = base::ConvertUTF8ToWide((*runner)->GetOutput());
  *output = ::SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return *output ? S_OK : E_OUTOFMEMORY;
}

IFACEMETHODIMP AppCommandWebImpl::execute(VARIANT substitution1,
                                          VARIANT substitution2,
                                          VARIANT substitution3,
                                          VARIANT substitution4,
                                          VARIANT substitution5,
                                          VARIANT substitution6,
                                          VARIANT substitution7,
                                          VARIANT substitution8,
                                          VARIANT substitution9) {
  const auto* runner =
      std::get_if<base::SharedRef<AppCommandRunner>>(&app_command_runner_);
  {
    // Test and set happen under one lock, so of two simultaneous calls only one goes on. process_
    // stays valid after the command exits, which allows one successful launch per object, while a
    // failed launch leaves it invalid and can be retried.
    base::AutoLock hold(lock_);
    if (!runner || execute_in_progress_ || process_.IsValid()) {
      return E_UNEXPECTED;
    }
    execute_in_progress_ = true;
  }

  std::vector<std::wstring> substitutions;
  for (const VARIANT* argument :
       {&substitution1, &substitution2, &substitution3, &substitution4,
        &substitution5, &substitution6, &substitution7, &substitution8,
        &substitution9}) {
    std::optional<std::wstring> text = SubstitutionText(*argument);
    if (!text) {
      break;
    }
    VLOG(2) << "execute"
            << " substitution_string: " << *text;
    substitutions.push_back(std::move(*text));
  }

  base::Process process;
  // Runs without the lock, so the status and exit code can be read meanwhile; execute_in_progress_
  // keeps other launches out.
  const HRESULT hr = (*runner)->LaunchAppCommand(substitutions, process);
  base::Process for_completion;
  {
    base::AutoLock hold(lock_);
    if (SUCCEEDED(hr)) {
      // The handle is stored and the flag cleared under the same lock; otherwise another execute
      // could find neither set and launch a second process.
      process_ = std::move(process);
    }
    execute_in_progress_ = false;
    for_completion = process_.Duplicate();
  }

  // The completion task holds this object until the ping's reply has run
  // or is dropped.
  AddRef();
  ScopedComHold drop_hold(static_cast<IAppCommandWeb*>(this));
  // Posted after a failed launch too, so that failure is pinged as well. CompleteRun's last
  // parameter, the completion, is left for the poster to supply.
  PostRpcTaskOnTaskRunner(
      base::CreateSequenceTaskRunner(
          base::TaskAttributes().MayBlock().WithBaseSyncPrimitives()),
      base::BindOnce(&CompleteRun, ping_callback_, scope_, app_id_, command_id_,
                     std::move(for_completion), hr, std::move(drop_hold)));
  return hr;
}

base::Process AppCommandWebImpl::DuplicateProcess() {
  base::AutoLock hold(lock_);
  return process_.Duplicate();
}

// static
void AppCommandWebImpl::SendPing(UpdaterScope scope,
                                 const std::string& app_id,
                                 const std::string& command_id,
                                 AppCommandErrorParams outcome,
                                 base::OnceCallback<void(int)> reply) {
  VLOG(2) << "SendPing";
  if (!AnyAppUsageStatsAllowed(scope)) {
    // The reply is posted here too, so it does not run inside the caller's own call.
    PostRpcTaskToServer(base::BindOnce(
        [](base::OnceCallback<void(int)> reply) { std::move(reply).Run(0); },
        std::move(reply)));
    return;
  }
  PostRpcTaskToServer(base::BindOnce(
      [](std::string app_id, std::string command_id,
         AppCommandErrorParams outcome, base::OnceCallback<void(int)> reply) {
        const base::SharedRef<Configurator> config =
            GetAppServerWinInstance()->configurator();
        if (!config) {
          // The server is shutting down: there is nobody to send it.
          std::move(reply).Run(static_cast<int>(
              update_client::UpdateClientError::kInvalidArgument));
          return;
        }
        const base::SharedRef<PersistedData> persisted_data =
            config->GetUpdaterPersistedData();
        update_client::CrxComponent component;
        // These values are read when the ping is built, after the run, so a version the command
        // itself changed is reported as changed.
        component.app_id = app_id;
        component.ap = persisted_data->GetAp(app_id);
        component.brand = persisted_data->GetBrandCode(app_id);
        component.version = persisted_data->GetProductVersion(app_id);
        // The ping may also go to configured ping URLs that are not
        // encrypted.
        component.requires_network_encryption = false;

        update_client::PingEventParams params;
        params.event_type = kAppCommandPingEventType;
        // Any non-negative code counts as success: exit code 3 gives 1, while 0x800705B4 is
        // negative and gives 0.
        params.result = outcome.error_code >= 0 ? 1 : 0;
        params.error_category = 0;
        params.error_code = outcome.error_code;
        params.extra_code1 = outcome.extra_code1;
        params.app_command_id = command_id;

        const base::SharedRef<update_client::UpdateClient> client =
            update_client::UpdateClientFactory(config);
        // Binding the client into its own callback keeps it alive until the answer arrives.
        client->SendPing(component, std::move(params),
                         base::BindOnce(
                             [](base::SharedRef<update_client::UpdateClient>,
                                base::OnceCallback<void(int)> reply,
                                update_client::UpdateClientError error) {
                               std::move(reply).Run(static_cast<int>(error));
                             },
                             client, std::move(reply)));
      },
      app_id, command_id, outcome, std::move(reply)));
}

}  // namespace updater
