/*
 * Builds a package's downloader chain from the back: the URL-fetcher downloader is made first, and
 * the background downloader, when wanted, is put in front with the fetcher as its successor. The
 * factory holds just the network fetcher factory, which the chains it makes share.
 */
#include "components/update_client/crx_downloader_factory.h"

#include <utility>

#include "base/strings/utf_string_conversions.h"
#include "brisel/updater/net/network_fetcher_factory.h"
#include "components/update_client/background_downloader_win.h"
#include "components/update_client/url_fetcher_downloader.h"

namespace update_client {
namespace {

class CrxDownloaderFactoryImpl : public CrxDownloaderFactory {
 public:
  explicit CrxDownloaderFactoryImpl(
      base::SharedRef<updater::NetworkFetcherFactory> network_fetcher_factory)
      : network_fetcher_factory_(std::move(network_fetcher_factory)) {}

  base::SharedRef<CrxDownloader> MakeCrxDownloader(
      const std::string& product_id,
      bool background_download_enabled) const override {
    const std::wstring wide_id = base::ConvertUTF8ToWide(product_id);
    // The null successor makes this the end of the chain: when its URLs run out, the last error
    // goes to the caller.
    base::SharedRef<CrxDownloader> url_fetcher =
        base::MakeSharedRef<UrlFetcherDownloader>(
            nullptr, network_fetcher_factory_, wide_id);
    if (!background_download_enabled) {
      return url_fetcher;
    }
    return base::MakeSharedRef<BackgroundDownloader>(std::move(url_fetcher),
                                                     wide_id);
  }

 private:
  ~CrxDownloaderFactoryImpl() override = default;

  const base::SharedRef<updater::NetworkFetcherFactory>
      network_fetcher_factory_;
};

}  // namespace

base::SharedRef<CrxDownloaderFactory> MakeCrxDownloaderFactory(
    base::SharedRef<updater::NetworkFetcherFactory> network_fetcher_factory,
    std::optional<base::FilePath>) {
  return base::MakeSharedRef<CrxDownloaderFactoryImpl>(
      std::move(network_fetcher_factory));
}

}  // namespace update_client
