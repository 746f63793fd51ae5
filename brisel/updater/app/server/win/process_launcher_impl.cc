/*
 * Starts a registered system-scope command for a COM caller and gives that caller a narrow handle
 * to the new process. LaunchCmdElevated checks its arguments, matches the claimed process id
 * against the real caller, opens that process, and then creates and executes the command. The
 * refusals that need no command come first, so they start nothing. The remaining launch methods
 * log an error and return E_NOTIMPL without touching their out-parameters.
 */
#include "brisel/updater/app/server/win/process_launcher_impl.h"

#include <oleauto.h>

#include <optional>
#include <string>

#include "base/logging.h"
#include "base/process/process.h"
#include "base/win/scoped_handle.h"
#include "brisel/updater/app/server/win/app_command_web_impl.h"
#include "brisel/updater/app/server/win/com_call_utils.h"
#include "brisel/updater/updater_scope.h"
#include "brisel/updater/util/small_util.h"

namespace updater {
namespace {

// What a caller may do with the handle it gets: wait and read the exit code.
constexpr DWORD kCallerHandleAccess =
    SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION;

}  // namespace

ProcessLauncherImpl::ProcessLauncherImpl() = default;

ProcessLauncherImpl::~ProcessLauncherImpl() = default;

// The object has two interface branches, so each id must get the pointer of its own branch.
// IUnknown is answered from the IProcessLauncher2 branch whichever pointer is asked, which keeps
// COM identity comparisons valid.
IFACEMETHODIMP ProcessLauncherImpl::QueryInterface(REFIID requested,
                                                   void** object) {
  if (!object) {
    return E_POINTER;
  }
  *object = nullptr;
  const IID id = CopyOfIid(requested);
  if (::IsEqualIID(id, IID_IUnknown) ||
      ::IsEqualIID(id, __uuidof(IProcessLauncher)) ||
      ::IsEqualIID(id, __uuidof(IProcessLauncher2))) {
    *object = static_cast<IProcessLauncher2*>(this);
  } else if (::IsEqualIID(id, __uuidof(IProcessLauncherSystem)) ||
             ::IsEqualIID(id, __uuidof(IProcessLauncher2System))) {
    *object = static_cast<IProcessLauncher2System*>(this);
  } else {
    return E_NOINTERFACE;
  }
  AddRefImpl();
  return S_OK;
}

IFACEMETHODIMP_(ULONG) ProcessLauncherImpl::AddRef() {
  return AddRefImpl();
}

IFACEMETHODIMP_(ULONG) ProcessLauncherImpl::Release() {
  return ReleaseImpl();
}

IFACEMETHODIMP ProcessLauncherImpl::LaunchCmdLine(LPCWSTR /*cmd_line*/) {
  LOG(ERROR) << "Reached unimplemented COM method: "
             << "LaunchCmdLine";
  return E_NOTIMPL;
}

IFACEMETHODIMP ProcessLauncherImpl::LaunchBrowser(ULONG /*browser_type*/,
                                                  LPCWSTR /*url*/) {
  LOG(ERROR) << "Reached unimplemented COM method: "
             << "LaunchBrowser";
  return E_NOTIMPL;
}

IFACEMETHODIMP ProcessLauncherImpl::LaunchCmdLineEx(
    LPCWSTR /*cmd_line*/,
    ULONG* /*server_proc_id*/,
    ULONG_PTR* /*proc_handle*/,
    ULONG_PTR* /*stdout_handle*/) {
  LOG(ERROR) << "Reached unimplemented COM method: "
             << "LaunchCmdLineEx";
  return E_NOTIMPL;
}

IFACEMETHODIMP ProcessLauncherImpl::LaunchCmdElevated(LPCWSTR app_guid,
                                                      LPCWSTR cmd_id,
                                                      ULONG caller_proc_id,
                                                      ULONG_PTR* proc_handle) {
  VLOG(2) << "LaunchCmdElevated";
  // The converted id only serves as a check; the original app_guid goes on to Create.
  const std::optional<std::string> app_id = com::ToAppId(app_guid);
  if (!app_id) {
    return E_INVALIDARG;
  }
  const std::optional<std::string> command_id = com::ToRequiredString(cmd_id);
  // A null proc_handle is refused before the launch, as the started process could not be reported.
  if (!command_id || command_id->empty() || !proc_handle) {
    return E_INVALIDARG;
  }
  // The handle goes to the caller alone: any other id would have this
  // server open a process of the caller's choosing and put a handle in it.
  const DWORD calling_process = com::GetCallerProcessId();
  if (caller_proc_id != calling_process) {
    LOG(ERROR) << "LaunchCmdElevated: process " << caller_proc_id
               << " is not the calling process " << calling_process << ".";
    return E_ACCESSDENIED;
  }

  // Opened before the command exists, so a failure here starts nothing. DuplicateHandle needs
  // PROCESS_DUP_HANDLE on the target process.
  base::win::ScopedHandle caller(
      ::OpenProcess(PROCESS_DUP_HANDLE, FALSE, caller_proc_id));
  if (!caller.IsValid()) {
    // Read before logging, which may change the last error.
    const HRESULT hr = HResultFromLastError();
    VLOG(1) << "failed to open caller's handle " << std::hex << hr;
    return hr;
  }

  AppCommandWebImpl* command = nullptr;
  HRESULT hr = AppCommandWebImpl::Create(UpdaterScope::kSystem, app_guid,
                                         cmd_id, &command);
  if (FAILED(hr)) {
    return hr;
  }
  VARIANT none;
  ::VariantInit(&none);
  // All nine parameters are empty, so a command line with a placeholder such as %1 fails with
  // E_INVALIDARG.
  hr = command->execute(none, none, none, none, none, none, none, none, none);
  if (SUCCEEDED(hr)) {
    const base::Process process = command->DuplicateProcess();
    HANDLE duplicate = nullptr;
    // The new handle value is valid in the caller's process, not here, so the caller must close
    // it. Options of 0 make the access mask apply instead of copying this server's rights.
    if (::DuplicateHandle(::GetCurrentProcess(), process.Handle(), caller.Get(),
                          &duplicate, kCallerHandleAccess, FALSE, 0)) {
      *proc_handle = reinterpret_cast<ULONG_PTR>(duplicate);
      hr = S_OK;
    } else {
      // The command keeps running and is still pinged.
      hr = HResultFromLastError();
      VLOG(1) << "Failed to duplicate the handle " << std::hex << hr;
    }
  }
  // Reached whether execute or the duplication succeeded or failed, to drop the reference from
  // Create.
  command->Release();
  return hr;
}

}  // namespace updater
