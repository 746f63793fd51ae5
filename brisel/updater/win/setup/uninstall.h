// Removal of what setup and registration put on the machine for one scope,
// then a script (uninstall.cmd, beside the program in every versioned
// directory) that deletes the directory once this process has ended.
// Removals are immediate and go on past failures.
#ifndef BRISEL_UPDATER_WIN_SETUP_UNINSTALL_H_
#define BRISEL_UPDATER_WIN_SETUP_UNINSTALL_H_

#include <cstdint>
#include <string>

#include "base/files/file_path.h"
#include "brisel/updater/updater_scope.h"

namespace updater {

// The script's name, beside the program in every versioned directory.
inline constexpr wchar_t kUninstallScriptName[] = L"uninstall.cmd";

// `uninstall_all`: the updater altogether (both servers, its own keys, the
// whole install directory); else only this version. One of the results of
// setup_errors.h; only the directory lookups and the script's presence and
// start decide it, and the first two are checked before anything is
// removed; a failed start of the script is tried once more. The system
// scope needs an administrator.
int32_t UninstallImpl(UpdaterScope scope, bool uninstall_all);
int32_t UninstallUpdater(UpdaterScope scope);
int32_t UninstallCandidateVersion(UpdaterScope scope);

// kSetupSucceeded when UninstallUpdater finds what it needs (the install
// directories and this version's script); else the error it would end with,
// before it removed anything.
int32_t CheckUninstallPrerequisites(UpdaterScope scope);

// Makes the next `count` starts of the uninstall script fail, for tests.
void FailUninstallScriptStartsForTesting(int count);

// `cmd_exe` /Q /C running `script` with --dir= and `directory`.
std::wstring GetUninstallScriptCommandLine(const base::FilePath& cmd_exe,
                                           const base::FilePath& script,
                                           const base::FilePath& directory);

}  // namespace updater

#endif  // BRISEL_UPDATER_WIN_SETUP_UNINSTALL_H_
