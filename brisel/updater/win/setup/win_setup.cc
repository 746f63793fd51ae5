/*
 * Installs the running version for one scope through a single work-item list, so that a failing
 * item undoes the ones before it. Setup checks its preconditions, with an error code for each,
 * before the list exists; then it queues file copies, registry values, COM registration, the
 * run-at-startup value and the wake task. ExecuteSetupItems runs the list and settles what becomes
 * of the backup directory that the file items share. The source directory is process-wide state,
 * which a test sets before it calls Setup.
 */
#include "brisel/updater/win/setup/win_setup.h"

#include <shlobj.h>

#include <memory>
#include <optional>

#include "base/check.h"
#include "base/command_line.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/files/path_registry.h"
#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"
#include "base/time/time.h"
#include "base/version.h"
#include "base/win/com_apartment_scope.h"
#include "brisel/installer/util/work_item.h"
#include "brisel/installer/util/work_item_list.h"
#include "brisel/updater/updater_version.h"
#include "brisel/updater/util/app_registry.h"
#include "brisel/updater/util/process_util.h"
#include "brisel/updater/util/util.h"
#include "brisel/updater/win/setup/register_wake_task_work_item.h"
#include "brisel/updater/win/setup/registration.h"
#include "brisel/updater/win/setup/setup_errors.h"
#include "brisel/updater/win/setup/uninstall.h"

namespace updater {
namespace {

constexpr wchar_t kUpdaterAppName[] = L"QuorviaUpdater";
constexpr wchar_t kValueVersion[] = L"pv";
constexpr wchar_t kValueName[] = L"name";

// An empty path means that no test has set a directory. The returned reference lets the setter
// below change the one object in place.
base::FilePath& SourceDirectoryForTesting() {
  static base::FilePath* const directory = new base::FilePath();
  return *directory;
}

// The running program's directory, unless a test named another.
std::optional<base::FilePath> GetSourceDirectory() {
  if (!SourceDirectoryForTesting().empty()) {
    return SourceDirectoryForTesting();
  }
  base::FilePath exe;
  if (!base::PathRegistry::Get(base::ExecutableFile, &exe)) {
    return std::nullopt;
  }
  return exe.DirName();
}

// The versioned program with "wake", and "system" in the system scope.
base::CommandLine GetWakeCommandLine(UpdaterScope scope,
                                     const base::FilePath& versioned_dir) {
  // Both the run-at-startup value and the wake task start this command; for the user scope it is
  // updater.exe in the versioned directory with --wake alone.
  base::CommandLine command_line(versioned_dir.Append(GetUpdaterExeName()));
  command_line.AppendSwitch("wake");
  if (scope == UpdaterScope::kSystem) {
    command_line.AppendSwitch("system");
  }
  return command_line;
}

}  // namespace

void SetSetupSourceDirectoryForTesting(const base::FilePath& directory) {
  SourceDirectoryForTesting() = directory;
}

std::vector<base::FilePath> GetSetupFiles(const base::FilePath& directory) {
  std::vector<base::FilePath> names = {GetUpdaterExeName(),
                                       base::FilePath(kUninstallScriptName)};
  for (const base::FilePath& name : names) {
    const base::FilePath path = directory.Append(name);
    // PathExists is also true for a directory, so a directory named uninstall.cmd needs the second
    // test to count as missing.
    if (!base::PathExists(path) || base::DirectoryExists(path)) {
      LOG(ERROR) << "GetSetupFiles"
                 << ": the updater's file is missing: " << path;
      return {};
    }
  }
  return names;
}

int32_t Setup(UpdaterScope scope) {
  VLOG(1) << "Setup"
          << ", scope: "
          << (scope == UpdaterScope::kSystem ? "System" : "User");
  CHECK(scope != UpdaterScope::kSystem || ::IsUserAnAdmin());
  // Declared first and so destroyed last: the apartment stays open until the list and its wake
  // task item are gone.
  base::win::ComApartmentScope com(
      base::win::ComApartmentScope::Apartment::kMultiThreaded);

  const std::optional<base::FilePath> versioned_dir =
      GetVersionedInstallDirectory(scope);
  if (!versioned_dir) {
    LOG(ERROR) << "GetVersionedInstallDirectory failed.";
    return kErrorNoVersionedInstallDirectory;
  }
  // Windows does not let the file of a running program be overwritten, so processes from an
  // earlier setup of this version must end before the copies.
  StopProcessesUnderPath(*versioned_dir, base::Seconds(15));

  const std::optional<base::FilePath> source_dir = GetSourceDirectory();
  if (!source_dir) {
    LOG(ERROR) << "PathService failed.";
    return kErrorPathServiceFailed;
  }
  const std::vector<base::FilePath> setup_files = GetSetupFiles(*source_dir);
  if (setup_files.empty()) {
    LOG(ERROR) << "No files to set up.";
    return kErrorNoSetupFiles;
  }
  // Declared before the list: the backups must outlive the items.
  const std::unique_ptr<base::TempDirScope> temp_dir = CreateSecureTempDir();
  if (!temp_dir) {
    LOG(ERROR) << "CreateSecureTempDir failed.";
    return kErrorCreateSecureTempDirFailed;
  }

  std::unique_ptr<installer::WorkItemList> list = installer::NewWorkItemList();
  // Every item gets the same backup directory, so ExecuteSetupItems can tell from that one
  // directory whether a file was left unrestored.
  for (const base::FilePath& name : setup_files) {
    list->AppendCopyTreeItem(source_dir->Append(name),
                             versioned_dir->Append(name), temp_dir->GetPath());
  }

  const HKEY root = ScopeToRegistryRoot(scope);
  const std::wstring version = base::ConvertUTF8ToWide(kUpdaterVersion);
  for (const std::wstring& key :
       {GetUpdaterClientsKey(), GetUpdaterClientStateKey()}) {
    // The key comes first because the two values are set in it. KEY_WOW64_32KEY selects the 32-bit
    // registry view, so builds of either bitness use the same keys.
    list->AppendCreateRegKeyItem(root, key, KEY_WOW64_32KEY);
    list->AppendSetRegValueItem(root, key, KEY_WOW64_32KEY, kValueVersion,
                                version, true);
    list->AppendSetRegValueItem(root, key, KEY_WOW64_32KEY, kValueName,
                                kUpdaterAppName, true);
  }

  const base::FilePath versioned_exe =
      versioned_dir->Append(GetUpdaterExeName());
  if (scope == UpdaterScope::kSystem) {
    AppendComServiceRegistration(versioned_exe, true, list.get());
  } else {
    AppendComServerRegistration(versioned_exe, true, list.get());
  }

  const base::CommandLine wake_command_line =
      GetWakeCommandLine(scope, *versioned_dir);
  // Unlike the wake task, this value is required: when the Run key is missing, the item fails and
  // the setup is rolled back.
  if (scope == UpdaterScope::kUser) {
    RegisterUserRunAtStartup(
        GetTaskNamePrefix(scope, base::Version(kUpdaterVersion)),
        wake_command_line, list.get());
  }
  // The task is not needed for the version to work: its failure never fails
  // the setup.
  auto wake_task =
      std::make_unique<RegisterWakeTaskWorkItem>(wake_command_line, scope);
  // Set before the move below, which leaves wake_task null.
  installer::SetIgnoreFailure(wake_task.get(), true);
  list->AppendWorkItem(std::move(wake_task));

  const int32_t result = ExecuteSetupItems(scope, list.get(), *temp_dir);
  list.reset();
  return result;
}

int32_t ExecuteSetupItems(UpdaterScope scope,
                          installer::WorkItemList* list,
                          base::TempDirScope& backups) {
  if (installer::ExecuteWorkItem(list)) {
    VLOG(1) << "Setup succeeded.";
    // The scope's files are whole again: what failed rollbacks kept of
    // earlier setups is no longer needed.
    const base::FilePath base_directory = backups.GetPath().DirName();
    // Looks beside the current backups: a setup using run_2 clears what was kept in run_1 of the
    // same parent, but not what is marked for the other scope.
    DeleteKeptRollbackBackups(scope, base_directory);
    return kSetupSucceeded;
  }
  LOG(ERROR) << "Install failed, rolling back...";
  installer::RollbackWorkItem(list);
  // A fully reversed file item leaves its backup directory empty; what is
  // still there could not be put back and would be lost with it.
  if (!base::IsDirectoryEmpty(backups.GetPath())) {
    // Take gives up ownership, so the destructor of backups no longer deletes the directory when
    // Setup returns.
    const base::FilePath kept = backups.Take();
    // Else the next run's sweep of ended runs' directories would delete it.
    if (!KeepRollbackBackups(scope, kept)) {
      LOG(ERROR) << "Cannot mark " << kept << " as kept";
    }
    LOG(ERROR) << "Rollback incomplete: the replaced files are kept in "
               << kept;
    // The same code as after a complete rollback: the log alone tells the two apart.
    return kErrorSetupRolledBack;
  }
  LOG(ERROR) << "Rollback complete.";
  return kErrorSetupRolledBack;
}

}  // namespace updater
