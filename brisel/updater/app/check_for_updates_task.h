// The periodic task that decides whether an update check is due, by the
// check period, the last successful check and the policy's suppression
// window, and then runs its action (the update of every application).
#ifndef BRISEL_UPDATER_APP_CHECK_FOR_UPDATES_TASK_H_
#define BRISEL_UPDATER_APP_CHECK_FOR_UPDATES_TASK_H_

#include <string>

#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "base/time/time.h"
#include "brisel/updater/update_service.h"

namespace updater {

class Configurator;

class CheckForUpdatesTask
    : public base::ThreadSafeRefCounted<CheckForUpdatesTask> {
 public:
  using Action = base::OnceCallback<void(UpdateService::Callback)>;
  // A number in [0, 1).
  using RandomSource = base::RepeatingCallback<double()>;

  CheckForUpdatesTask(base::SharedRef<Configurator> config,
                      const std::string& task_name,
                      Action action);
  CheckForUpdatesTask(base::SharedRef<Configurator> config,
                      const std::string& task_name,
                      Action action,
                      RandomSource random);
  CheckForUpdatesTask(const CheckForUpdatesTask&) = delete;
  CheckForUpdatesTask& operator=(const CheckForUpdatesTask&) = delete;

  // Runs the action when a check is due; `done` is posted either way.
  void Run(base::OnceClosure done);

 private:
  friend class base::ThreadSafeRefCounted<CheckForUpdatesTask>;
  virtual ~CheckForUpdatesTask();

  bool ShouldSkip();

  const base::SharedRef<Configurator> config_;
  const std::string task_name_;
  Action action_;
  const RandomSource random_;
};

}  // namespace updater

#endif  // BRISEL_UPDATER_APP_CHECK_FOR_UPDATES_TASK_H_
