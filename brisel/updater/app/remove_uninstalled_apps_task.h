// The periodic task that removes the registrations of applications whose
// installation is gone, records each removal in the event history and
// sends an uninstall ping for it.
#ifndef BRISEL_UPDATER_APP_REMOVE_UNINSTALLED_APPS_TASK_H_
#define BRISEL_UPDATER_APP_REMOVE_UNINSTALLED_APPS_TASK_H_

#include <vector>

#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "brisel/updater/updater_scope.h"

namespace update_client {
class UpdateClient;
}

namespace updater {

class Configurator;

class RemoveUninstalledAppsTask
    : public base::ThreadSafeRefCounted<RemoveUninstalledAppsTask> {
 public:
  RemoveUninstalledAppsTask(base::SharedRef<Configurator> config,
                            UpdaterScope scope);
  RemoveUninstalledAppsTask(const RemoveUninstalledAppsTask&) = delete;
  RemoveUninstalledAppsTask& operator=(const RemoveUninstalledAppsTask&) =
      delete;

  // On the main sequence; `done` runs once every removal and ping ended.
  void Run(base::OnceClosure done);

 private:
  friend class base::ThreadSafeRefCounted<RemoveUninstalledAppsTask>;
  virtual ~RemoveUninstalledAppsTask();

  struct AppToRemove;

  void RemoveAppIdsAndSendUninstallPings(base::OnceClosure done,
                                         std::vector<AppToRemove> apps);

  base::SharedRef<Configurator> config_;
  base::SharedRef<update_client::UpdateClient> update_client_;
  const UpdaterScope scope_;
};

}  // namespace updater

#endif  // BRISEL_UPDATER_APP_REMOVE_UNINSTALLED_APPS_TASK_H_
