// A periodic task of the update service: work that takes a "done" closure
// and runs it exactly once when it is over, whatever the outcome.
#ifndef BRISEL_UPDATER_APP_PERIODIC_TASK_H_
#define BRISEL_UPDATER_APP_PERIODIC_TASK_H_

#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "brisel/updater/updater_scope.h"

namespace updater {

class PersistedData;

using PeriodicTask = base::OnceCallback<void(base::OnceClosure done)>;

// A task that has nothing to do: it runs its done closure at once.
PeriodicTask MakeEmptyPeriodicTask(
    base::SharedRef<PersistedData> persisted_data,
    UpdaterScope scope);

}  // namespace updater

#endif  // BRISEL_UPDATER_APP_PERIODIC_TASK_H_
