/*
 * Fetches one URL at a time into a new temporary directory and reports the outcome to the
 * CrxDownloader base. The directory is made on a pool thread, then StartURLFetch resets the
 * per-attempt state and starts the fetch, whose callbacks watch the size while the body arrives.
 * OnNetworkFetcherComplete turns the end of the fetch into a result and metrics, and has the
 * directory of a failed attempt deleted on the pool. One object serves several URLs in turn, so
 * cancelled_ is never cleared while the rest of the state belongs to one attempt.
 */
#include "components/update_client/url_fetcher_downloader.h"

#include <limits>
#include <utility>

#include "base/files/file_util.h"
#include "base/files/temp_file_util.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/task/thread_pool.h"
#include "brisel/updater/net/network.h"
#include "brisel/updater/net/network_fetcher_factory.h"
#include "components/update_client/download_file_name.h"
#include "components/update_client/update_client_errors.h"
#include "components/update_client/utils.h"

namespace update_client {
namespace {

// Five tries with a pause between them mean at most four pauses, so a deletion can hold its pool
// thread for about four seconds.
constexpr int kRetryTries = 5;
constexpr base::TimeDelta kRetryPause = base::Seconds(1);

// Empty when the directory could not be made.
base::FilePath CreateDownloadDir(const std::wstring& product_id) {
  base::FilePath dir;
  if (!base::CreateNewTempDirectory(product_id + kUrlFetcherDirectoryMarker,
                                    &dir)) {
    return base::FilePath();
  }
  return dir;
}

// Blocks while it retries, so it is posted to the pool and not run on the main task runner. The
// outcome is not reported to anyone.
void DeleteDownloadDir(const base::FilePath& dir) {
  RetryFileOperation(base::BindRepeating(&base::DeletePathRecursively), dir,
                     kRetryTries, kRetryPause);
}

uint64_t ElapsedMilliseconds(base::TimeTicks start) {
  const int64_t ms = (base::TimeTicks::Now() - start).InMilliseconds();
  // The clamp comes before the cast, since -1 would become 18446744073709551615 as an unsigned
  // value.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace

UrlFetcherDownloader::UrlFetcherDownloader(
    base::SharedRef<CrxDownloader> successor,
    base::SharedRef<updater::NetworkFetcherFactory> factory,
    const std::wstring& product_id)
    : CrxDownloader(std::move(successor)),
      factory_(std::move(factory)),
      product_id_(product_id) {}

UrlFetcherDownloader::~UrlFetcherDownloader() = default;

base::OnceClosure UrlFetcherDownloader::DoStartDownload(const url::Url& url) {
  // The reference bound into the tasks and into the returned closure keeps this object alive until
  // they have run or been dropped.
  auto self = base::SharedRef<UrlFetcherDownloader>(this);
  if (cancelled_) {
    // A cancelled chain makes no more directories for its remaining URLs.
    main_task_runner()->PostTask(
        FROM_HERE, base::BindOnce(&UrlFetcherDownloader::StartURLFetch, self,
                                  url, base::FilePath()));
  } else {
    // The reply passes the new path as the last argument of StartURLFetch. An empty path means the
    // directory could not be made, and the attempt fails there.
    base::PostTaskAndReplyWithResultOnPool(
        FROM_HERE, UpdateClientPoolAttributes(),
        base::BindOnce(&CreateDownloadDir, product_id_),
        base::BindOnce(&UrlFetcherDownloader::StartURLFetch, self, url));
  }
  return base::BindOnce(&UrlFetcherDownloader::Cancel, self);
}

// The flag covers the time when no fetch exists yet, and the URLs still to come. The stored action
// stops a running fetch; moving it out means that a second call does not run it again.
void UrlFetcherDownloader::Cancel() {
  cancelled_ = true;
  if (cancel_fetch_) {
    std::move(cancel_fetch_).Run();
  }
}

void UrlFetcherDownloader::StartURLFetch(const url::Url& url,
                                         base::FilePath download_dir) {
  download_dir_ = std::move(download_dir);
  // The flag is tested again because a cancel can arrive while the pool is making the directory.
  // If both conditions hold, the cancel decides the error.
  if (cancelled_ || download_dir_.empty()) {
    if (!download_dir_.empty()) {
      // Made before the cancel arrived; nothing will use it.
      base::PostTaskOnPool(FROM_HERE, UpdateClientPoolAttributes(),
                           base::BindOnce(&DeleteDownloadDir, download_dir_));
      download_dir_ = base::FilePath();
    }
    DownloadResult result;
    result.error = static_cast<int32_t>(
        cancelled_ ? CrxDownloaderError::DOWNLOAD_CANCELLED
                   : CrxDownloaderError::DOWNLOAD_DIR_FAILED);
    DownloadMetrics metrics;
    metrics.url = url;
    metrics.downloader = DownloadMetrics::kUrlFetcher;
    // The metrics carry -1 for either cause; only the result tells a cancel from a missing
    // directory.
    metrics.error = -1;
    main_task_runner()->PostTask(
        FROM_HERE,
        base::BindOnce(&CrxDownloader::OnDownloadComplete,
                       base::SharedRef<CrxDownloader>(this),
                       /*is_handled=*/false, result, metrics));
    return;
  }

  file_path_ = download_dir_.Append(SafeDownloadFileName(url));
  fetcher_ = factory_->Create();
  // -1 stands for no response so far, which is how OnNetworkFetcherComplete tells a network
  // failure from an HTTP status.
  response_code_ = -1;
  content_length_ = -1;
  too_large_ = false;
  download_start_time_ = base::TimeTicks::Now();
  if (!fetcher_) {
    // No session: the attempt fails as a network failure would.
    OnNetworkFetcherComplete(static_cast<int>(CrxDownloaderError::GENERIC_ERROR),
                             0);
    return;
  }
  auto self = base::SharedRef<UrlFetcherDownloader>(this);
  cancel_fetch_ = fetcher_->DownloadToFile(
      url, file_path_,
      base::BindOnce(&UrlFetcherDownloader::OnResponseStarted, self),
      base::BindRepeating(&UrlFetcherDownloader::OnFetchProgress, self),
      base::BindOnce(&UrlFetcherDownloader::OnNetworkFetcherComplete, self));
  // A fetcher that reported before it returned its cancel action.
  if (too_large_ && cancel_fetch_) {
    std::move(cancel_fetch_).Run();
  }
}

void UrlFetcherDownloader::OnResponseStarted(int response_code,
                                             int64_t content_length) {
  VLOG(1) << "url fetcher response started for: " << CurrentUrl().UrlSpec();
  response_code_ = response_code;
  content_length_ = content_length;
  // An announced length past the declared size is not written at all.
  StopIfLargerThanDeclared(content_length);
}

// The size check comes first, so a count beyond the declared size is never passed on as progress.
void UrlFetcherDownloader::OnFetchProgress(int64_t downloaded) {
  StopIfLargerThanDeclared(downloaded);
  if (too_large_) {
    return;
  }
  CrxDownloader::OnDownloadProgress(downloaded, content_length_);
}

void UrlFetcherDownloader::StopIfLargerThanDeclared(int64_t size) {
  // An expected size of 0 or less means no limit. With 5000 declared, 5000 bytes pass and 5001
  // stop the fetch; an unknown length of -1 passes too, and the progress reports then do the
  // check.
  if (too_large_ || expected_size() <= 0 || size <= expected_size()) {
    return;
  }
  LOG(ERROR) << "The download from " << CurrentUrl().UrlSpec() << " has "
             << size << " bytes, more than the " << expected_size()
             << " declared; it is stopped.";
  // Set before the fetch is cancelled, so that a completion run from inside the cancel action
  // already sees it.
  too_large_ = true;
  if (cancel_fetch_) {
    std::move(cancel_fetch_).Run();
  }
}

void UrlFetcherDownloader::OnNetworkFetcherComplete(int net_error,
                                                    int64_t content_size) {
  cancel_fetch_ = base::OnceClosure();
  int32_t error = 0;
  int32_t extra_code1 = 0;
  // Tested before net_error, because a stopped fetch may bring an error of its own that would hide
  // the real cause.
  if (too_large_) {
    // The server answered, wrongly: no successor asks it again.
    error = kDownloadLargerThanDeclared;
  } else if (net_error != 0 || response_code_ != 200) {
    if (response_code_ == -1) {
      error = net_error;
    } else {
      // Once a response has started, its status is the error and the network error moves to the
      // extra code: status 404 with net_error 0 gives 404 and 0.
      error = response_code_;
      extra_code1 = net_error;
    }
    if (error == 0) {
      extra_code1 = 0;
    }
  }
  const bool succeeded = error == 0;
  // A 503 counts as handled, while a 404 or a network error does not.
  const bool is_handled =
      succeeded || too_large_ || (error >= 500 && error <= 599);

  DownloadResult result;
  result.error = error;
  result.extra_code1 = extra_code1;
  if (succeeded) {
    result.response = file_path_;
  }
  DownloadMetrics metrics;
  metrics.url = CurrentUrl();
  metrics.downloader = DownloadMetrics::kUrlFetcher;
  metrics.error = error;
  metrics.extra_code1 = extra_code1;
  metrics.downloaded_bytes = succeeded ? content_size : -1;
  // A download refused for its size was to be the size the answer
  // declared, whatever length the server announced.
  metrics.total_bytes = too_large_ ? expected_size() : content_length_;
  metrics.download_time_ms = ElapsedMilliseconds(download_start_time_);

  VLOG(1) << "Downloaded " << content_size << " bytes in "
          << metrics.download_time_ms << "ms from " << metrics.url.UrlSpec()
          << " to " << result.response;

  // The task holds its own copy of the path, since the next attempt overwrites download_dir_.
  // After a success the directory stays, because the result points into it.
  if (!succeeded && !download_dir_.empty()) {
    base::PostTaskOnPool(FROM_HERE, UpdateClientPoolAttributes(),
                         base::BindOnce(&DeleteDownloadDir, download_dir_));
  }
  // Posted and not called, so that a next attempt can only start after this method has returned
  // and fetcher_ has been moved out.
  main_task_runner()->PostTask(
      FROM_HERE, base::BindOnce(&CrxDownloader::OnDownloadComplete,
                                base::SharedRef<CrxDownloader>(this),
                                is_handled, result, metrics));
  // Not destroyed inside its own completion.
  main_task_runner()->PostTask(
      FROM_HERE, base::BindOnce([](std::unique_ptr<updater::NetworkFetcher>) {},
                                std::move(fetcher_)));
}

}  // namespace update_client
