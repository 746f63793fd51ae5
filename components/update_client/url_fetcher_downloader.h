// The downloader that fetches a package through the updater's network
// fetcher into a fresh temporary directory of its own.
#ifndef COMPONENTS_UPDATE_CLIENT_URL_FETCHER_DOWNLOADER_H_
#define COMPONENTS_UPDATE_CLIENT_URL_FETCHER_DOWNLOADER_H_

#include <stdint.h>

#include <memory>
#include <string>

#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "base/time/time.h"
#include "components/update_client/crx_downloader.h"

namespace updater {
class NetworkFetcher;
class NetworkFetcherFactory;
}  // namespace updater

namespace update_client {

// The marker after the product id in the names of download directories.
inline constexpr wchar_t kUrlFetcherDirectoryMarker[] = L"_brisel_url_fetcher_";

// The error of an attempt that would write more than the package size the
// update answer declares: HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE).
inline constexpr int32_t kDownloadLargerThanDeclared =
    static_cast<int32_t>(0x800700DFu);

class UrlFetcherDownloader : public CrxDownloader {
 public:
  UrlFetcherDownloader(base::SharedRef<CrxDownloader> successor,
                       base::SharedRef<updater::NetworkFetcherFactory> factory,
                       const std::wstring& product_id);

 private:
  ~UrlFetcherDownloader() override;

  // CrxDownloader:
  base::OnceClosure DoStartDownload(const url::Url& url) override;

  void StartURLFetch(const url::Url& url, base::FilePath download_dir);
  void Cancel();
  void OnResponseStarted(int response_code, int64_t content_length);
  void OnFetchProgress(int64_t downloaded);
  void OnNetworkFetcherComplete(int net_error, int64_t content_size);
  // Stops an attempt that would write more than the declared size.
  void StopIfLargerThanDeclared(int64_t size);

  const base::SharedRef<updater::NetworkFetcherFactory> factory_;
  const std::wstring product_id_;
  std::unique_ptr<updater::NetworkFetcher> fetcher_;
  base::FilePath download_dir_;
  base::FilePath file_path_;
  base::TimeTicks download_start_time_;
  base::OnceClosure cancel_fetch_;
  bool cancelled_ = false;
  int response_code_ = -1;
  int64_t content_length_ = -1;
  // This attempt was stopped for going past the declared size.
  bool too_large_ = false;
};

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_URL_FETCHER_DOWNLOADER_H_
