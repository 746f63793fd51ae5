/*
 * Walks a list of URLs, one attempt at a time, until one of them yields a file with the expected
 * hash. An attempt starts in DoStartDownload and comes back through OnDownloadComplete; a success
 * goes to the thread pool for hashing and returns to OnHashChecked, and either kind of failure
 * ends in HandleDownloadError, which picks the next URL, the successor or the final answer. The
 * caller's callback is kept in one member and moved out by the branch that ends the work. Tasks
 * posted between these steps hold a reference that keeps the downloader alive.
 */
#include "components/update_client/crx_downloader.h"

#include <utility>

#include "base/check.h"
#include "base/check_op.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/task/current_task_runner.h"
#include "base/task/thread_pool.h"
#include "base/trace_event/trace_event.h"
#include "components/update_client/update_client_errors.h"
#include "components/update_client/utils.h"

namespace update_client {
namespace {

constexpr char kTraceCategory[] = "toplevel";

// On the pool: 0 when the file has the expected hash, else 12 after the
// file (and its then empty directory) is gone.
int32_t CheckHash(const base::FilePath& path, const std::string& hash) {
  if (VerifyFileHash256(path, hash)) {
    return 0;
  }
  DeleteFileAndEmptyParentDirectory(path);
  return static_cast<int32_t>(CrxDownloaderError::BAD_HASH);
}

}  // namespace

// The sequence that creates the downloader becomes its main sequence, so it must be built where
// its callbacks are meant to run.
CrxDownloader::CrxDownloader(base::SharedRef<CrxDownloader> successor)
    : main_task_runner_(base::CurrentSequencedTaskRunner()),
      successor_(std::move(successor)) {}

CrxDownloader::~CrxDownloader() {
  TRACE_EVENT(kTraceCategory, "CrxDownloader::~CrxDownloader");
}

void CrxDownloader::SetProgressCallback(ProgressCallback callback) {
  progress_callback_ = std::move(callback);
}

// Once no URL is left, the index is equal to the size of the list, hence the bound check and the
// empty URL.
url::Url CrxDownloader::CurrentUrl() const {
  return current_url_ < urls_.size() ? urls_[current_url_] : url::Url();
}

base::OnceClosure CrxDownloader::StartDownload(
    const std::vector<url::Url>& urls,
    const std::string& expected_hash,
    DownloadCallback callback) {
  TRACE_EVENT(kTraceCategory, "CrxDownloader::StartDownload");
  // Missing URLs take precedence: with both the URLs and the hash absent, the error is NO_URL.
  CrxDownloaderError error = CrxDownloaderError::NO_URL;
  if (!urls.empty()) {
    error = CrxDownloaderError::NO_HASH;
  }
  if (urls.empty() || expected_hash.empty()) {
    DownloadResult result;
    result.error = static_cast<int32_t>(error);
    // Posted rather than run here, so that the caller has its cancel closure before the callback
    // runs.
    main_task_runner_->PostTask(FROM_HERE,
                                base::BindOnce(std::move(callback), result));
    return base::BindOnce([] {});
  }
  urls_ = urls;
  expected_hash_ = expected_hash;
  current_url_ = 0;
  download_callback_ = std::move(callback);
  return DoStartDownload(urls_[current_url_]);
}

std::vector<DownloadMetrics> CrxDownloader::GetDownloadMetrics() const {
  std::vector<DownloadMetrics> metrics = download_metrics_;
  if (successor_) {
    for (const DownloadMetrics& record : successor_->GetDownloadMetrics()) {
      metrics.push_back(record);
    }
  }
  return metrics;
}

void CrxDownloader::OnDownloadProgress(int64_t downloaded, int64_t total) {
  if (progress_callback_) {
    progress_callback_.Run(downloaded, total);
  }
}

void CrxDownloader::OnDownloadComplete(bool is_handled,
                                       const DownloadResult& result,
                                       const DownloadMetrics& metrics) {
  TRACE_EVENT(kTraceCategory, "CrxDownloader::OnDownloadComplete");
  // No progress after the first attempt, not even from the successor.
  progress_callback_ = ProgressCallback();
  if (result.error != 0) {
    main_task_runner_->PostTask(
        FROM_HERE, base::BindOnce(&CrxDownloader::HandleDownloadError,
                                  base::SharedRef<CrxDownloader>(this),
                                  is_handled, result, metrics));
    return;
  }
  // From here on the attempt counts as a success, and a concrete downloader that reports one must
  // also report no metrics error and a handled URL; anything else ends the process.
  CHECK_EQ(metrics.error, 0);
  CHECK(is_handled);
  // Hashing and a possible deletion touch the disk, so they run on the pool and only the error
  // code comes back to OnHashChecked.
  base::PostTaskAndReplyWithResultOnPool(
      FROM_HERE, UpdateClientPoolAttributes(),
      base::BindOnce(&CheckHash, result.response, expected_hash_),
      base::BindOnce(&CrxDownloader::OnHashChecked,
                     base::SharedRef<CrxDownloader>(this), result, metrics));
}

void CrxDownloader::OnHashChecked(DownloadResult result,
                                  DownloadMetrics metrics,
                                  int32_t hash_error) {
  if (hash_error == 0) {
    download_metrics_.push_back(metrics);
    main_task_runner_->PostTask(
        FROM_HERE, base::BindOnce(std::move(download_callback_), result));
    return;
  }
  // A wrong hash becomes a failed attempt. The error goes into both records and the path is
  // cleared, because HandleDownloadError checks that a failure has two errors and no file.
  result.error = hash_error;
  metrics.error = hash_error;
  result.response = base::FilePath();
  main_task_runner_->PostTask(
      FROM_HERE, base::BindOnce(&CrxDownloader::HandleDownloadError,
                                base::SharedRef<CrxDownloader>(this),
                                /*is_handled=*/true, result, metrics));
}

void CrxDownloader::HandleDownloadError(bool is_handled,
                                        const DownloadResult& result,
                                        const DownloadMetrics& metrics) {
  TRACE_EVENT(kTraceCategory, "CrxDownloader::HandleDownloadError");
  CHECK_NE(result.error, 0);
  CHECK(result.response.empty());
  CHECK_NE(metrics.error, 0);
  download_metrics_.push_back(metrics);

  // A handled URL is dropped so that no successor tries it again.
  if (is_handled) {
    // Erasing moves the next URL into this index, so the index stays. With URLs a, b and c of
    // which only b is handled, the list ends as a, c with the index at 2.
    urls_.erase(urls_.begin() + current_url_);
  } else {
    ++current_url_;
  }
  if (current_url_ < urls_.size()) {
    DoStartDownload(urls_[current_url_]);
    return;
  }
  // The URLs still in the list failed here unhandled and go on in their original order. An empty
  // list must not be passed on, as the successor would answer NO_URL in place of the last real
  // error.
  if (successor_ && !urls_.empty()) {
    successor_->SetExpectedSize(expected_size_);
    successor_->StartDownload(urls_, expected_hash_,
                              std::move(download_callback_));
    return;
  }
  main_task_runner_->PostTask(
      FROM_HERE, base::BindOnce(std::move(download_callback_), result));
}

}  // namespace update_client
