// The periodic task that, once after the operating system was upgraded,
// starts the application commands that registered applications marked to
// run then, handing each the old and the new OS version.
#ifndef BRISEL_UPDATER_APP_AUTO_RUN_ON_OS_UPGRADE_TASK_H_
#define BRISEL_UPDATER_APP_AUTO_RUN_ON_OS_UPGRADE_TASK_H_

#include <windows.h>

#include <string>

#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "brisel/updater/updater_scope.h"

namespace updater {

class PersistedData;

// "major.minor.build.spmajor.spminor-major.minor.build.spmajor.spminor".
std::string FormatOsUpgrade(const OSVERSIONINFOEXW& previous,
                            const OSVERSIONINFOEXW& current);

class AutoRunOnOsUpgradeTask
    : public base::ThreadSafeRefCounted<AutoRunOnOsUpgradeTask> {
 public:
  AutoRunOnOsUpgradeTask(UpdaterScope scope,
                         base::SharedRef<PersistedData> persisted_data);
  AutoRunOnOsUpgradeTask(const AutoRunOnOsUpgradeTask&) = delete;
  AutoRunOnOsUpgradeTask& operator=(const AutoRunOnOsUpgradeTask&) = delete;

  // Runs `done` on the calling sequence once the commands have started.
  void Run(base::OnceClosure done);

 private:
  friend class base::ThreadSafeRefCounted<AutoRunOnOsUpgradeTask>;
  virtual ~AutoRunOnOsUpgradeTask();

  // Whether the OS is newer than the one last recorded; records the first
  // one seen.
  bool HasOSUpgraded();

  const UpdaterScope scope_;
  const base::SharedRef<PersistedData> persisted_data_;
  std::string os_upgrade_;
};

}  // namespace updater

#endif  // BRISEL_UPDATER_APP_AUTO_RUN_ON_OS_UPGRADE_TASK_H_
