/*
 * Gives a configurator its default downloader, unzipper and patcher factories, all three null, so
 * code that takes one must test it before use.
 */
#include "components/update_client/configurator.h"

#include "components/update_client/crx_downloader_factory.h"
#include "components/update_client/unzipper.h"

namespace update_client {

base::SharedRef<CrxDownloaderFactory> Configurator::GetCrxDownloaderFactory() {
  return nullptr;
}

base::SharedRef<UnzipperFactory> Configurator::GetUnzipperFactory() {
  return nullptr;
}

base::SharedRef<PatcherFactory> Configurator::GetPatcherFactory() {
  return nullptr;
}

}  // namespace update_client
