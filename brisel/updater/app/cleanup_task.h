// The last periodic task: it uninstalls and deletes updater versions far
// behind the running one, deletes temporary directories left by downloads
// and unpacking, trims the CRX cache to the registered applications and
// drops a registration under the empty application id.
#ifndef BRISEL_UPDATER_APP_CLEANUP_TASK_H_
#define BRISEL_UPDATER_APP_CLEANUP_TASK_H_

#include <optional>

#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "base/time/time.h"
#include "base/version.h"
#include "brisel/updater/updater_scope.h"

namespace updater {

class Configurator;

class CleanupTask : public base::ThreadSafeRefCounted<CleanupTask> {
 public:
  // Where and how patiently the task works; tests shorten the waits.
  struct Options {
    // Empty: the scope's install directory.
    std::optional<base::FilePath> install_directory;
    // Empty: the secure temporary directory, where downloads and unpacking
    // make theirs.
    std::optional<base::FilePath> temp_directory;
    // Empty: where installs make their temporary directories
    // (GetInstallTempBaseDirectory).
    std::optional<base::FilePath> install_temp_directory;
    // Empty: the running updater's version.
    std::optional<base::Version> running_version;
    base::TimeDelta uninstall_wait = base::Minutes(5);
    base::TimeDelta pause_before_delete = base::Seconds(3);
    base::TimeDelta delete_retry_pause = base::Seconds(30);
  };

  CleanupTask(UpdaterScope scope, base::SharedRef<Configurator> config);
  CleanupTask(UpdaterScope scope,
              base::SharedRef<Configurator> config,
              Options options);
  CleanupTask(const CleanupTask&) = delete;
  CleanupTask& operator=(const CleanupTask&) = delete;

  // Runs `done` on the calling sequence when all is cleaned.
  void Run(base::OnceClosure done);

 private:
  friend class base::ThreadSafeRefCounted<CleanupTask>;
  virtual ~CleanupTask();

  const UpdaterScope scope_;
  const base::SharedRef<Configurator> config_;
  const Options options_;
};

// The newest updater version whose installation is removed: the running
// version's first component minus 8, as a one-component version.
base::Version CleanupCutoffVersion(const base::Version& running_version);

// Ends the application installers that run from an unpack directory in
// `temp_directory` (at any depth) made by a run that has ended and that
// never started (created suspended and never resumed), logging each; an
// installer that has started is left to finish.
void EndLeftoverInstallers(const base::FilePath& temp_directory);

// Deletes the directories that downloads and unpacking leave in
// `temp_directory`, except those in use (IsDirectoryInUse); each gets 5
// attempts, `retry_pause` apart.
void DeleteStaleTempDirs(const base::FilePath& temp_directory,
                         base::TimeDelta retry_pause = base::Seconds(1));

}  // namespace updater

#endif  // BRISEL_UPDATER_APP_CLEANUP_TASK_H_
