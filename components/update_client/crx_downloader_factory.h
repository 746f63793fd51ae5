// Builds the chain of downloaders for one package.
#ifndef COMPONENTS_UPDATE_CLIENT_CRX_DOWNLOADER_FACTORY_H_
#define COMPONENTS_UPDATE_CLIENT_CRX_DOWNLOADER_FACTORY_H_

#include <optional>
#include <string>

#include "base/files/file_path.h"
#include "base/memory/ref_counted.h"
#include "components/update_client/crx_downloader.h"

namespace updater {
class NetworkFetcherFactory;
}

namespace update_client {

class CrxDownloaderFactory
    : public base::ThreadSafeRefCounted<CrxDownloaderFactory> {
 public:
  // The URL-fetcher downloader, behind the background downloader when
  // `background_download_enabled`.
  virtual base::SharedRef<CrxDownloader> MakeCrxDownloader(
      const std::string& product_id,
      bool background_download_enabled) const = 0;

 protected:
  friend class base::ThreadSafeRefCounted<CrxDownloaderFactory>;
  virtual ~CrxDownloaderFactory() = default;
};

// `cache_path` is accepted and not kept.
base::SharedRef<CrxDownloaderFactory> MakeCrxDownloaderFactory(
    base::SharedRef<updater::NetworkFetcherFactory> network_fetcher_factory,
    std::optional<base::FilePath> cache_path = std::nullopt);

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_CRX_DOWNLOADER_FACTORY_H_
