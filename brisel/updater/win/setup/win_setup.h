// Setup of the running version as a candidate for one scope: its files in
// the versioned install directory, the updater's own registry values, the
// internal server, the run-at-startup value and the wake task, all in one
// work-item list that a failure rolls back.
#ifndef BRISEL_UPDATER_WIN_SETUP_WIN_SETUP_H_
#define BRISEL_UPDATER_WIN_SETUP_WIN_SETUP_H_

#include <cstdint>
#include <vector>

#include "base/files/file_path.h"
#include "base/files/temp_dir_scope.h"
#include "brisel/updater/updater_scope.h"

namespace installer {
class WorkItemList;
}  // namespace installer

namespace updater {

// One of the results of setup_errors.h. Blocks for the whole installation:
// run it where blocking is allowed and COM may enter the multithreaded
// apartment. The system scope needs an administrator.
int32_t Setup(UpdaterScope scope);

// Runs Setup's list for `scope`, whose file items keep their backups in
// `backups`, and rolls it back when an item fails; kSetupSucceeded or
// kErrorSetupRolledBack. Backups that the rollback could not put back are
// kept, and marked so, until a later setup of the scope succeeds: success
// deletes what failed rollbacks kept beside `backups`.
int32_t ExecuteSetupItems(UpdaterScope scope,
                          installer::WorkItemList* list,
                          base::TempDirScope& backups);

// The names of the updater's own files (its program and the uninstall
// script), which must all be regular files in `directory`; empty when one is
// missing. Nothing else that lies there is set up: the program may run from
// a download folder.
std::vector<base::FilePath> GetSetupFiles(const base::FilePath& directory);

// Makes Setup take its files from `directory` in place of the running
// program's directory; an empty path restores that.
void SetSetupSourceDirectoryForTesting(const base::FilePath& directory);

}  // namespace updater

#endif  // BRISEL_UPDATER_WIN_SETUP_WIN_SETUP_H_
