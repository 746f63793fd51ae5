/*
 * Builds a task that does nothing but run its done closure; the bound reference keeps the
 * persisted data alive until the task is run or dropped.
 */
#include "brisel/updater/app/periodic_task.h"

#include <utility>

#include "base/functional/bind.h"
#include "brisel/updater/configuration/persisted_data.h"

namespace updater {

PeriodicTask MakeEmptyPeriodicTask(
    base::SharedRef<PersistedData> persisted_data,
    UpdaterScope scope) {
  return base::BindOnce([](base::SharedRef<PersistedData>, UpdaterScope,
                           base::OnceClosure done) { std::move(done).Run(); },
                        std::move(persisted_data), scope);
}

}  // namespace updater
