/*
 * Removes the updater, or just the running version of it, in a fixed order. UninstallImpl first
 * lets FindUninstallScript settle what can be checked early, then removes the wake task, registry
 * keys, COM registrations, services and the startup entry, and last starts a script that deletes
 * the files. Nothing between the lookup and the start of the script changes the returned result.
 * The uninstall_all flag widens the work from the internal server and the versioned directory to
 * the active server, the updater's own keys and the whole install directory.
 */
#include "brisel/updater/win/setup/uninstall.h"

#include <shlobj.h>

#include <optional>
#include <vector>

#include "base/check.h"
#include "base/command_line.h"
#include "base/files/file_util.h"
#include "base/files/path_registry.h"
#include "base/logging.h"
#include "base/process/launch.h"
#include "base/threading/platform_thread.h"
#include "base/time/time.h"
#include "base/version.h"
#include "base/win/com_apartment_scope.h"
#include "base/win/registry.h"
#include "brisel/installer/util/install_service_work_item.h"
#include "brisel/installer/util/registry_util.h"
#include "brisel/updater/app_ids.h"
#include "brisel/updater/updater_version.h"
#include "brisel/updater/util/app_registry.h"
#include "brisel/updater/util/util.h"
#include "brisel/updater/win/setup/register_wake_task_work_item.h"
#include "brisel/updater/win/setup/registration.h"
#include "brisel/updater/win/setup/setup_errors.h"

namespace updater {
namespace {

constexpr wchar_t kClientStateParentKey[] =
    L"Software\\Brackenfold\\Update\\ClientState\\";
constexpr wchar_t kClientsParentKey[] =
    L"Software\\Brackenfold\\Update\\Clients\\";

base::Version ThisVersion() {
  return base::Version(kUpdaterVersion);
}

// The server lists of the internal server, followed by those of the active
// server when everything goes.
template <typename T>
std::vector<T> Servers(std::vector<T> (*list)(UpdaterScope),
                       std::vector<T> (*active_list)(UpdaterScope),
                       UpdaterScope scope,
                       bool uninstall_all) {
  // Returned by value: a range-based for keeps the temporary alive for its whole loop, which is
  // how UninstallImpl uses it.
  std::vector<T> entries = list(scope);
  if (uninstall_all) {
    std::vector<T> active = active_list(scope);
    entries.insert(entries.end(), active.begin(), active.end());
  }
  return entries;
}

// Called only for a full uninstall. ClientState is cleared in both registry views, and a view
// whose parent key does not open is passed over silently; the Clients key is cleared once, through
// the access that Wow6432Access gives.
void DeleteUpdaterKeys(UpdaterScope scope) {
  const HKEY root = ScopeToRegistryRoot(scope);
  // Every application's state goes when the updater leaves because nothing
  // uses it any more.
  const std::wstring client_state_subkey =
      base::CommandLine::HasCurrent() &&
              base::CommandLine::Current()->HasSwitch("uninstall-if-unused")
          ? std::wstring()
          : std::wstring(kUpdaterAppIdWide);
  for (const REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
    base::win::RegistryKey key;
    if (key.Open(root, kClientStateParentKey, KEY_QUERY_VALUE | view) ==
        ERROR_SUCCESS) {
      key.DeleteKey(client_state_subkey.c_str(), true);
    }
  }

  FERROW_LOG(INFO) << "Deleting clients key for the updater app";
  base::win::RegistryKey clients;
  // A failed open does not return: the deletion below is still tried, fails as well and logs a
  // second line. The test of a missing clients key expects both lines.
  if (clients.Open(root, kClientsParentKey, Wow6432Access(KEY_QUERY_VALUE)) !=
      ERROR_SUCCESS) {
    FERROW_LOG(ERROR) << "Failed to open clients key";
  }
  if (clients.DeleteKey(kUpdaterAppIdWide, true) != ERROR_SUCCESS) {
    FERROW_LOG(ERROR) << "Failed to delete clients key for the updater app";
  }
}

// Kept in the temporary directory for support after the install directory
// is gone.
void KeepLog(UpdaterScope scope) {
  const std::optional<base::FilePath> log = GetLogFilePath(scope);
  const int temp_key = scope == UpdaterScope::kSystem
                           ? static_cast<int>(base::SystemTempDirectory)
                           : static_cast<int>(base::TempDirectory);
  base::FilePath temp;
  // Without a log path or a temporary directory there is nothing to copy. The result of the copy
  // is ignored too, so a log that cannot be kept does not stop the uninstall.
  if (!log || !base::PathRegistry::Get(temp_key, &temp)) {
    return;
  }
  base::CopyFilePath(*log, temp.Append(log->BaseName()));
}

// What running the script needs, found before anything is removed: an
// uninstall that would fail after the removals leaves an updater with its
// files and no registration.
struct UninstallScript {
  int32_t error = kSetupSucceeded;
  // Filled only when error is kSetupSucceeded; the failing returns leave it empty.
  std::wstring command_line;
};

UninstallScript FindUninstallScript(UpdaterScope scope, bool uninstall_all) {
  const std::optional<base::FilePath> versioned_dir =
      GetVersionedInstallDirectory(scope);
  if (!versioned_dir) {
    LOG(ERROR) << "GetVersionedInstallDirectory failed.";
    return {kErrorNoVersionedInstallDirectory};
  }
  const std::optional<base::FilePath> install_dir = GetInstallDirectory(scope);
  // Only the system scope's may be missing here: the user scope's holds the
  // versioned directory just found.
  if (!install_dir) {
    LOG(ERROR) << "GetInstallDirectory failed.";
    return {kErrorNoInstallDirectory};
  }
  base::FilePath system_dir;
  if (!base::PathRegistry::Get(base::SystemDirectory, &system_dir)) {
    return {kErrorPathServiceFailed};
  }
  const base::FilePath script = versioned_dir->Append(kUninstallScriptName);
  // cmd.exe starts, fails to find the script and nothing is deleted: that
  // is no uninstall.
  if (!base::PathExists(script) || base::DirectoryExists(script)) {
    LOG(ERROR) << "Uninstall script missing: " << script;
    return {kErrorFailedToRunUninstallScript};
  }
  return {kSetupSucceeded, GetUninstallScriptCommandLine(
                               system_dir.Append(L"cmd.exe"), script,
                               uninstall_all ? *install_dir : *versioned_dir)};
}

// Starts of the script that fail on purpose, for tests.
int g_failed_script_starts_for_testing = 0;

// Everything the script would have deleted is unregistered by now, so a
// start that failed (under load one mostly succeeds a moment later) is
// tried once more; each failure is logged with its system error.
bool StartUninstallScript(const std::wstring& command_line) {
  // If both attempts fail, the first is logged and followed by a pause of 100 ms, and the second
  // is logged and returns false without a pause.
  constexpr int kAttempts = 2;
  constexpr base::TimeDelta kPauseBeforeRetry = base::Milliseconds(100);
  base::ProcessLaunchOptions options;
  options.hide_window = true;
  for (int attempt = 1;; ++attempt) {
    bool started = false;
    // Uses up one forced failure per attempt. With a count of 1 the first attempt fails and the
    // second really launches; with 2 both fail.
    if (g_failed_script_starts_for_testing > 0) {
      --g_failed_script_starts_for_testing;
      ::SetLastError(ERROR_INTERNAL_ERROR);
    } else {
      started = base::LaunchProcess(command_line, options).IsValid();
    }
    if (started)
      return true;
    // Read before the log statement, whose own system calls could replace the value.
    const logging::SystemErrorCode error = ::GetLastError();
    LOG(ERROR) << "Start " << attempt << " of the uninstall script failed: "
               << logging::WindowsErrorToString(error);
    if (attempt == kAttempts)
      return false;
    base::PlatformThread::Sleep(kPauseBeforeRetry);
  }
}

}  // namespace

void FailUninstallScriptStartsForTesting(int count) {
  g_failed_script_starts_for_testing = count;
}

int32_t CheckUninstallPrerequisites(UpdaterScope scope) {
  // Asks for the full uninstall, but the error would be the same for a single version: the flag
  // only chooses the directory named in the command line.
  return FindUninstallScript(scope, true).error;
}

std::wstring GetUninstallScriptCommandLine(const base::FilePath& cmd_exe,
                                           const base::FilePath& script,
                                           const base::FilePath& directory) {
  return L"\"" + cmd_exe.value() + L"\" /Q /C \"\"" + script.value() +
         L"\" --dir=\"" + directory.value() + L"\"\"";
}

int32_t UninstallImpl(UpdaterScope scope, bool uninstall_all) {
  VLOG(1) << "UninstallImpl"
          << ", scope: "
          << (scope == UpdaterScope::kSystem ? "System" : "User");
  CHECK(scope != UpdaterScope::kSystem || ::IsUserAnAdmin());
  // Must stay ahead of the first removal. A failure here leaves registrations and files as they
  // were, so the updater keeps working and the uninstall can be tried again.
  const UninstallScript script = FindUninstallScript(scope, uninstall_all);
  if (script.error != kSetupSucceeded) {
    return script.error;
  }
  const std::wstring& command_line = script.command_line;
  base::win::ComApartmentScope com(
      base::win::ComApartmentScope::Apartment::kMultiThreaded);

  UnregisterWakeTask(scope);

  if (uninstall_all) {
    DeleteUpdaterKeys(scope);
  }

  const HKEY root = ScopeToRegistryRoot(scope);
  for (const InterfaceEntry& entry :
       Servers(&GetInternalServerInterfaces, &GetActiveServerInterfaces, scope,
               uninstall_all)) {
    // Each view is cleared separately, as clearing one would leave the registration that programs
    // of the other bitness read.
    for (const REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
      installer::DeleteRegistryKey(root, ComInterfaceKeyPath(entry.iid), view);
    }
    installer::DeleteRegistryKey(root, ComTypeLibKeyPath(entry.iid), 0);
  }

  if (scope == UpdaterScope::kSystem) {
    CHECK(::IsUserAnAdmin());
    for (const CLSID& clsid :
         Servers(&GetInternalServerClasses, &GetActiveServerClasses,
                 UpdaterScope::kSystem, uninstall_all)) {
      installer::DeleteRegistryKey(HKEY_LOCAL_MACHINE, AppIdKeyPath(clsid), 0);
    }
    // Both service names of this version are tried whatever uninstall_all says, and a failed
    // deletion is only a warning.
    for (const bool internal_service : {true, false}) {
      const std::wstring name = GetServiceName(internal_service, ThisVersion());
      if (installer::DeleteInstalledService(name, kServiceRegistryPath, {},
                                            {})) {
        VLOG(1) << "DeleteService [" << name << "] succeeded.";
      } else {
        LOG(WARNING) << "DeleteService [" << name << "] failed.";
      }
    }
  }

  for (const CLSID& clsid :
       Servers(&GetInternalServerClasses, &GetActiveServerClasses, scope,
               uninstall_all)) {
    installer::DeleteRegistryKey(root, ComClassKeyPath(clsid), 0);
    const std::wstring progid = GetProgIdForClsid(clsid);
    if (!progid.empty()) {
      installer::DeleteRegistryKey(root, ProgIdKeyPath(progid), 0);
    }
  }

  if (scope == UpdaterScope::kUser) {
    UnregisterUserRunAtStartup(GetTaskNamePrefix(scope, ThisVersion()));
  }

  // Copied before the script starts, since a full uninstall has the script delete the install
  // directory with the log in it. Removing one version leaves that directory, so no copy is needed
  // then.
  if (uninstall_all) {
    KeepLog(scope);
  }

  VLOG(1) << "Running " << command_line;
  // Not waited for: the script waits for this process to end.
  if (!StartUninstallScript(command_line)) {
    LOG(ERROR) << "Failed to create process " << command_line;
    // The removals above are done and are not rolled back; the error tells the caller that the
    // script did not start and the files are still there.
    return kErrorFailedToRunUninstallScript;
  }
  return kSetupSucceeded;
}

int32_t UninstallUpdater(UpdaterScope scope) {
  return UninstallImpl(scope, true);
}

int32_t UninstallCandidateVersion(UpdaterScope scope) {
  return UninstallImpl(scope, false);
}

}  // namespace updater
