/*
 * Instantiates the generic AppWorker with the file patcher implementation and the interface it
 * serves, and hands it out as an App.
 */
#include "brisel/updater/app/app_patch_worker.h"

#include "brisel/updater/app/app_worker.h"
#include "components/services/patch_service/file_patcher_impl.h"

namespace updater {

base::SharedRef<App> MakeAppPatchWorker() {
  return base::SharedRef<App>(
      new internal::AppWorker<patch::FilePatcherImpl,
                              patch::mojom::FilePatcher>());
}

}  // namespace updater
