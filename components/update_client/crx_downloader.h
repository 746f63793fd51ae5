// The chain of downloaders that fetches one package: the base tries the
// package's URLs one after another through its concrete downloader, checks
// the SHA-256 of a finished file, keeps one metrics record per attempt and,
// when every URL failed, hands the URLs not yet answered for to its
// successor.
#ifndef COMPONENTS_UPDATE_CLIENT_CRX_DOWNLOADER_H_
#define COMPONENTS_UPDATE_CLIENT_CRX_DOWNLOADER_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "base/task/task_runner.h"
#include "url/url.h"

namespace update_client {

struct DownloadResult {
  int32_t error = 0;
  // The network error that came with an HTTP status.
  int32_t extra_code1 = 0;
  // The downloaded file; empty on failure.
  base::FilePath response;
};

struct DownloadMetrics {
  enum Downloader : int32_t {
    kNone = 0,
    kUrlFetcher = 1,
    kBits = 2,
    // Another platform's kind; never produced here.
    kBackgroundSession = 3,
  };

  url::Url url;
  Downloader downloader = kNone;
  int32_t error = 0;
  int32_t extra_code1 = 0;
  // -1 when unknown.
  int64_t downloaded_bytes = -1;
  int64_t total_bytes = -1;
  uint64_t download_time_ms = 0;
};

class CrxDownloader : public base::ThreadSafeRefCounted<CrxDownloader> {
 public:
  using DownloadCallback = base::OnceCallback<void(const DownloadResult&)>;
  using ProgressCallback =
      base::RepeatingCallback<void(int64_t downloaded, int64_t total)>;

  CrxDownloader(const CrxDownloader&) = delete;
  CrxDownloader& operator=(const CrxDownloader&) = delete;

  void SetProgressCallback(ProgressCallback callback);
  // The package size the update answer declares; an attempt that would
  // write more fails at once. 0 or less: none declared.
  void SetExpectedSize(int64_t size) { expected_size_ = size; }
  // Empty once every URL has been tried.
  url::Url CurrentUrl() const;

  // Runs once for a chain; the action it answers cancels the first attempt
  // only.
  base::OnceClosure StartDownload(const std::vector<url::Url>& urls,
                                  const std::string& expected_hash,
                                  DownloadCallback callback);

  // This downloader's records, then its successor's.
  std::vector<DownloadMetrics> GetDownloadMetrics() const;

  // Called on the main sequence by the concrete downloaders.
  void OnDownloadProgress(int64_t downloaded, int64_t total);
  // Posted at the end of every attempt. `is_handled` says that the URL
  // must not be offered to a successor.
  void OnDownloadComplete(bool is_handled,
                          const DownloadResult& result,
                          const DownloadMetrics& metrics);

 protected:
  friend class base::ThreadSafeRefCounted<CrxDownloader>;

  explicit CrxDownloader(base::SharedRef<CrxDownloader> successor);
  virtual ~CrxDownloader();

  // Starts one attempt; answers the action that cancels it.
  virtual base::OnceClosure DoStartDownload(const url::Url& url) = 0;

  const base::SharedRef<base::SequenceTaskRunner>& main_task_runner() const {
    return main_task_runner_;
  }
  int64_t expected_size() const { return expected_size_; }

 private:
  void OnHashChecked(DownloadResult result,
                     DownloadMetrics metrics,
                     int32_t hash_error);
  void HandleDownloadError(bool is_handled,
                           const DownloadResult& result,
                           const DownloadMetrics& metrics);

  const base::SharedRef<base::SequenceTaskRunner> main_task_runner_;
  std::vector<url::Url> urls_;
  std::string expected_hash_;
  int64_t expected_size_ = 0;
  base::SharedRef<CrxDownloader> successor_;
  DownloadCallback download_callback_;
  ProgressCallback progress_callback_;
  size_t current_url_ = 0;
  std::vector<DownloadMetrics> download_metrics_;
};

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_CRX_DOWNLOADER_H_
