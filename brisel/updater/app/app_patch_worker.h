// The `patch-worker` mode: serves patch.mojom.FilePatcher to the parent
// that started this process, over the platform channel named on the
// command line, and ends when the parent goes away.
#ifndef BRISEL_UPDATER_APP_APP_PATCH_WORKER_H_
#define BRISEL_UPDATER_APP_APP_PATCH_WORKER_H_

#include "base/memory/ref_counted.h"
#include "brisel/updater/app/app.h"

namespace updater {

base::SharedRef<App> MakeAppPatchWorker();

}  // namespace updater

#endif  // BRISEL_UPDATER_APP_APP_PATCH_WORKER_H_
