// The unzipper and patcher of a process that runs updates: xz decoding and
// patching in worker children of this updater version, for the scope.
#ifndef BRISEL_UPDATER_OUT_OF_PROCESS_WORKER_FACTORIES_H_
#define BRISEL_UPDATER_OUT_OF_PROCESS_WORKER_FACTORIES_H_

#include "brisel/updater/configuration/configurator.h"
#include "brisel/updater/updater_scope.h"

namespace updater {

// What the code that builds a Configurator hands it.
ConfiguratorFactories MakeWorkerFactories(UpdaterScope scope);

}  // namespace updater

#endif  // BRISEL_UPDATER_OUT_OF_PROCESS_WORKER_FACTORIES_H_
