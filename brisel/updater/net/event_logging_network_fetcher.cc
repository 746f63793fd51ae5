/*
 * Wraps another network fetcher and writes a pair of history records around each POST. The START
 * record is written before the wrapped fetcher is called; the END record travels inside the
 * completion callback and is written just before the caller's own callback runs. The caller
 * receives the body, error and headers unchanged.
 */
#include "brisel/updater/net/event_logging_network_fetcher.h"

#include <optional>
#include <utility>

#include "base/base64.h"
#include "base/files/file_path.h"
#include "base/functional/bind.h"
#include "brisel/updater/event_history.h"
#include "brisel/updater/net/response_excerpt.h"
#include "url/url.h"

namespace updater {

EventLoggingNetworkFetcher::EventLoggingNetworkFetcher(
    std::unique_ptr<NetworkFetcher> fetcher)
    : fetcher_(std::move(fetcher)) {}

EventLoggingNetworkFetcher::~EventLoggingNetworkFetcher() = default;

void EventLoggingNetworkFetcher::PostRequest(
    const url::Url& url,
    const std::string& post_data,
    const std::string& content_type,
    const std::map<std::string, std::string>& post_additional_headers,
    ResponseStartedCallback response_started_callback,
    ProgressCallback progress_callback,
    PostRequestCompleteCallback post_request_complete_callback) {
  // The body's size and digest only: a body may hold secrets, and a crash
  // upload's holds the dump and the log.
  PostRequestEndEvent end_event =
      PostRequestStartEvent().SetRequest(post_data).WriteStartAndCreateEnd();
  // The END record is owned by the bound callback, so it outlives this call and is written only if
  // the wrapped fetcher runs that callback.
  fetcher_->PostRequest(
      url, post_data, content_type, post_additional_headers,
      std::move(response_started_callback), std::move(progress_callback),
      base::BindOnce(
          [](PostRequestEndEvent end_event,
             PostRequestCompleteCallback callback,
             std::optional<std::string> response_body, int net_error,
             std::string header_etag, std::string header_x_cup_server_proof,
             std::string header_set_cookie, int64_t xheader_retry_after_sec) {
            // Only a net error counts here: an HTTP status such as 500 with net error 0 adds no
            // error to the record.
            if (net_error != 0) {
              end_event.AddError({0, net_error, 0});
            }
            // A missing body leaves both response fields unset, while an empty one is recorded
            // with size 0.
            if (response_body) {
              // Its size and a bounded excerpt, never the whole body from
              // outside.
              end_event.SetResponse(
                  base::Base64Encode(ResponseExcerpt(*response_body)));
              // The size is that of the whole body, not of the excerpt: a body of 1000000 bytes
              // records 1000000. It must be read before the body is moved to the caller below.
              end_event.SetResponseSize(
                  static_cast<int64_t>(response_body->size()));
            }
            end_event.WriteAsync();
            std::move(callback).Run(
                std::move(response_body), net_error, std::move(header_etag),
                std::move(header_x_cup_server_proof),
                std::move(header_set_cookie), xheader_retry_after_sec);
          },
          std::move(end_event), std::move(post_request_complete_callback)));
}

base::OnceClosure EventLoggingNetworkFetcher::DownloadToFile(
    const url::Url& url,
    const base::FilePath& file_path,
    ResponseStartedCallback response_started_callback,
    ProgressCallback progress_callback,
    DownloadToFileCompleteCallback download_to_file_complete_callback) {
  return fetcher_->DownloadToFile(
      url, file_path, std::move(response_started_callback),
      std::move(progress_callback),
      std::move(download_to_file_complete_callback));
}

}  // namespace updater
