// The periodic task that makes the registrations follow what is installed:
// it registers the applications that only an older updater's registry
// knows, and records the installed version of an application whose
// installer changed it behind the updater's back, with an install ping.
#ifndef BRISEL_UPDATER_APP_HANDLE_INCONSISTENT_APPS_TASK_H_
#define BRISEL_UPDATER_APP_HANDLE_INCONSISTENT_APPS_TASK_H_

#include <vector>

#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "base/task/task_runner.h"
#include "brisel/updater/updater_scope.h"
#include "components/update_client/crx_component.h"

namespace update_client {
class Configurator;
}

namespace updater {

class Configurator;

class HandleInconsistentAppsTask
    : public base::ThreadSafeRefCounted<HandleInconsistentAppsTask> {
 public:
  // Makes the configurator each over-install ping is sent with.
  using PingConfiguratorFactory =
      base::RepeatingCallback<base::SharedRef<update_client::Configurator>()>;

  HandleInconsistentAppsTask(base::SharedRef<Configurator> config,
                             UpdaterScope scope);
  // Pings through the configurators `ping_configurator_factory` makes.
  HandleInconsistentAppsTask(base::SharedRef<Configurator> config,
                             UpdaterScope scope,
                             PingConfiguratorFactory ping_configurator_factory);
  HandleInconsistentAppsTask(const HandleInconsistentAppsTask&) = delete;
  HandleInconsistentAppsTask& operator=(const HandleInconsistentAppsTask&) =
      delete;

  // On the main sequence; `done` runs once the pings have gone, one after
  // the other.
  void Run(base::OnceClosure done);

 private:
  friend class base::ThreadSafeRefCounted<HandleInconsistentAppsTask>;
  virtual ~HandleInconsistentAppsTask();

  void FindUnregisteredApps(base::OnceClosure next);
  void PingOverinstalledApps(base::OnceClosure done);
  void SendOverinstallPings(
      base::OnceClosure done,
      std::vector<update_client::CrxComponent> components);

  base::SharedRef<Configurator> config_;
  const UpdaterScope scope_;
  PingConfiguratorFactory ping_configurator_factory_;
  // The installed-version lookups and the pings run here, in order.
  base::SharedRef<base::SequenceTaskRunner> task_runner_;
};

}  // namespace updater

#endif  // BRISEL_UPDATER_APP_HANDLE_INCONSISTENT_APPS_TASK_H_
