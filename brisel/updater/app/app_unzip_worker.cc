#include "brisel/updater/app/app_unzip_worker.h"

#include "brisel/updater/app/app_worker.h"
#include "components/services/unzip/unzipper_impl.h"

namespace updater {

base::SharedRef<App> MakeAppUnzipWorker() {
  return base::SharedRef<App>(
      new internal::AppWorker<unzip::UnzipperImpl, unzip::mojom::Unzipper>());
}

}  // namespace updater
