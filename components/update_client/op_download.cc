/*
 * Runs the download step of an update and turns its outcome into events and one operation result.
 * DownloadOperation reports the state, picks a downloader and starts it, with DownloadComplete
 * bound as the completion. DownloadComplete then reports each attempt's metrics and posts the
 * final result to the current sequence. The two share a Cancellation object, which carries the
 * cancel action one way and the cancelled flag the other.
 */
#include "components/update_client/op_download.h"

#include <limits>
#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/task/current_task_runner.h"
#include "components/update_client/cancellation.h"
#include "components/update_client/crx_downloader_factory.h"
#include "components/update_client/crx_update_item.h"
#include "components/update_client/update_client_errors.h"
#include "components/update_client/update_client_metrics.h"

namespace update_client {
namespace {

// 2^53: up to here a double holds each whole number exactly. The event stores its counts as
// doubles, so a count at or past this limit is left out instead of being rounded.
constexpr int64_t kMaxExactDouble = int64_t{1} << 53;

const char* DownloaderName(DownloadMetrics::Downloader downloader) {
  switch (downloader) {
    case DownloadMetrics::kUrlFetcher:
      return "direct";
    case DownloadMetrics::kBits:
      return "bits";
    case DownloadMetrics::kBackgroundSession:
      return "nsurlsession_background";
    default:
      return "unknown";
  }
}

// Queues the task on the current sequence instead of running it inline, so the step's callback
// does not run inside its caller's stack. The location carries the caller's function name but this
// helper's own line.
void Post(const char* function, base::OnceClosure task) {
  base::CurrentSequencedTaskRunner()->PostTask(
      base::Location(function, __FILE__, __LINE__), std::move(task));
}

void DownloadComplete(base::SharedRef<CrxDownloader> downloader,
                      base::SharedRef<Cancellation> cancel,
                      std::string app_id,
                      EventCallback event_callback,
                      OperationCallback callback,
                      const DownloadResult& result) {
  cancel->Clear();
  for (const DownloadMetrics& metrics : downloader->GetDownloadMetrics()) {
    event_callback.Run(MakeDownloadEvent(metrics));
    if (metrics.error == 0) {
      // The duration is built in microseconds, so the milliseconds are multiplied by 1000.
      // Anything above 9223372036854775 ms would overflow int64_t and is logged as the maximum
      // duration instead.
      const uint64_t max_ms =
          static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 1000);
      const base::TimeDelta duration =
          metrics.download_time_ms > max_ms
              ? base::TimeDelta::Max()
              : base::TimeDelta::FromMicroseconds(
                    static_cast<int64_t>(metrics.download_time_ms) * 1000);
      metrics::LogDownloadDuration(duration, app_id);
    }
  }
  OperationResult outcome;
  // Cancellation is tested first: once cancelled, the step answers CANCELLED even if the
  // downloader finished with a file or with an error of its own.
  if (cancel->IsCancelled()) {
    outcome = CategorizedError{ErrorCategory::kService,
                               static_cast<int32_t>(ServiceError::CANCELLED),
                               0};
  } else if (result.error != 0) {
    // A failed download must not carry a file path; a downloader that breaks this rule ends the
    // process here.
    CHECK(result.response.empty());
    outcome = CategorizedError{ErrorCategory::kDownload, result.error,
                               result.extra_code1};
  } else {
    outcome = result.response;
  }
  Post("DownloadComplete", base::BindOnce(std::move(callback), outcome));
}

}  // namespace

// Describes one attempt, successful or not; optional fields are left out when they are zero or
// unknown, so readers must not expect them.
base::Value::Dict MakeDownloadEvent(const DownloadMetrics& metrics) {
  base::Value::Dict event;
  event.Set("eventtype", kEventDownload);
  event.Set("eventresult", metrics.error == 0 ? 1 : 0);
  event.Set("downloader", DownloaderName(metrics.downloader));
  if (metrics.error != 0) {
    event.Set("errorcode", metrics.error);
  }
  if (metrics.extra_code1 != 0) {
    event.Set("extracode1", metrics.extra_code1);
  }
  event.Set("url", metrics.url.UrlSpec());
  // A negative size means it is unknown. Both sizes are checked separately, so one may be present
  // without the other.
  if (metrics.total_bytes >= 0 && metrics.total_bytes < kMaxExactDouble) {
    event.Set("total", static_cast<double>(metrics.total_bytes));
  }
  if (metrics.downloaded_bytes >= 0 &&
      metrics.downloaded_bytes < kMaxExactDouble) {
    event.Set("downloaded", static_cast<double>(metrics.downloaded_bytes));
  }
  // The time is unsigned, so it needs no lower bound; the limit is cast to match and avoid a
  // signed comparison.
  if (metrics.download_time_ms < static_cast<uint64_t>(kMaxExactDouble)) {
    event.Set("download_time_ms",
              static_cast<double>(metrics.download_time_ms));
  }
  return event;
}

base::OnceClosure DownloadOperation(base::SharedRef<Configurator> config,
                                    const std::string& app_id,
                                    bool is_foreground,
                                    const std::vector<url::Url>& urls,
                                    int64_t size,
                                    const std::string& sha256_out,
                                    EventCallback event_callback,
                                    StateCallback state_callback,
                                    DownloadProgressCallback progress_callback,
                                    const base::FilePath&,
                                    OperationCallback callback) {
  state_callback.Run(ComponentState::kDownloading);
  base::SharedRef<Cancellation> cancel = Cancellation::Create();
  // Reports progress as unknown before a downloader exists, so the observer hears of the step
  // before any bytes arrive.
  progress_callback.Run(-1, -1);

  base::SharedRef<CrxDownloaderFactory> factory =
      config->GetCrxDownloaderFactory();
  // The failure is posted, so the caller holds the returned closure before the callback runs.
  // There is nothing to cancel, hence the empty closure.
  if (!factory) {
    // An embedder without downloads: the step fails as a download would.
    Post("DownloadOperation",
         base::BindOnce(
             std::move(callback),
             OperationResult(CategorizedError{
                 ErrorCategory::kDownload,
                 static_cast<int32_t>(CrxDownloaderError::GENERIC_ERROR), 0})));
    return base::BindOnce([] {});
  }
  // Background downloading needs a known size, a request that is not in the foreground and the
  // configurator's consent. A size of -1 therefore gives a foreground downloader even when the
  // other two hold.
  const bool background = size >= 0 && !is_foreground &&
                          config->EnabledBackgroundDownloader();
  base::SharedRef<CrxDownloader> downloader =
      factory->MakeCrxDownloader(config->GetProdId(), background);
  downloader->SetExpectedSize(size);
  // The total given by the downloader is ignored and the declared size reported in its place, with
  // the arguments swapped into (downloaded, total) order.
  downloader->SetProgressCallback(base::BindRepeating(
      [](DownloadProgressCallback progress, int64_t size, int64_t downloaded,
         int64_t) { progress.Run(downloaded, size); },
      progress_callback, size));
  // The completion holds a reference to the downloader, which keeps it alive until its metrics
  // have been read. What StartDownload returns becomes the action that Cancel triggers.
  cancel->OnCancel(downloader->StartDownload(
      urls, sha256_out,
      base::BindOnce(&DownloadComplete, downloader, cancel, app_id,
                     std::move(event_callback), std::move(callback))));
  return base::BindOnce(&Cancellation::Cancel, cancel);
}

}  // namespace update_client
