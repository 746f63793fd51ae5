/*
 * Gives the unzipper and patcher factories the same scope, so that one configurator's workers do
 * not mix user and system installs.
 */
#include "brisel/updater/out_of_process/worker_factories.h"

#include "brisel/updater/out_of_process/out_of_process_patcher.h"
#include "brisel/updater/out_of_process/out_of_process_unzipper.h"

namespace updater {

ConfiguratorFactories MakeWorkerFactories(UpdaterScope scope) {
  ConfiguratorFactories factories;
  factories.unzipper = base::MakeSharedRef<OutOfProcessUnzipperFactory>(scope);
  factories.patcher = base::MakeSharedRef<OutOfProcessPatcherFactory>(scope);
  return factories;
}

}  // namespace updater
