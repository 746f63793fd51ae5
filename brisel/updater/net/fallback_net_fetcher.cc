/*
 * Sends a request through a first fetcher and, unless that ends with net error 0 and HTTP status
 * 200, repeats it through a second one if there is one. The request's arguments and callbacks are
 * kept in members between the two attempts, so an object serves one request at a time. The first
 * attempt reports its status through OnResponseStarted, which has to run before the completion
 * handler judges the result. The second attempt answers the caller directly.
 */
#include "brisel/updater/net/fallback_net_fetcher.h"

#include <utility>

#include "base/functional/bind.h"

namespace updater {

FallbackNetFetcher::FallbackNetFetcher(
    std::unique_ptr<NetworkFetcher> impl,
    std::unique_ptr<NetworkFetcher> next_fetcher)
    : impl_(std::move(impl)), next_fetcher_(std::move(next_fetcher)) {}

FallbackNetFetcher::~FallbackNetFetcher() = default;

void FallbackNetFetcher::PostRequest(
    const url::Url& url,
    const std::string& post_data,
    const std::string& content_type,
    const std::map<std::string, std::string>& post_additional_headers,
    ResponseStartedCallback response_started_callback,
    ProgressCallback progress_callback,
    PostRequestCompleteCallback post_request_complete_callback) {
  // A status belongs to one request: an earlier request's 200 must never
  // stand for this one.
  http_status_code_.reset();
  // Copies, because the reference arguments may be gone by the time the first attempt fails and
  // the request has to be repeated.
  url_ = url;
  post_data_ = post_data;
  content_type_ = content_type;
  post_additional_headers_ = post_additional_headers;
  response_started_callback_ = std::move(response_started_callback);
  // Copied rather than moved: both attempts report progress through the same callback.
  progress_callback_ = progress_callback;
  post_request_complete_callback_ = std::move(post_request_complete_callback);
  impl_->PostRequest(url, post_data, content_type, post_additional_headers,
                     base::BindOnce(&FallbackNetFetcher::OnResponseStarted,
                                    weak_factory_.GetWeakRef()),
                     progress_callback,
                     base::BindOnce(&FallbackNetFetcher::PostRequestDone,
                                    weak_factory_.GetWeakRef()));
}

base::OnceClosure FallbackNetFetcher::DownloadToFile(
    const url::Url& url,
    const base::FilePath& file_path,
    ResponseStartedCallback response_started_callback,
    ProgressCallback progress_callback,
    DownloadToFileCompleteCallback download_to_file_complete_callback) {
  http_status_code_.reset();
  url_ = url;
  file_path_ = file_path;
  response_started_callback_ = std::move(response_started_callback);
  progress_callback_ = progress_callback;
  download_to_file_complete_callback_ =
      std::move(download_to_file_complete_callback);
  return impl_->DownloadToFile(
      url, file_path,
      base::BindOnce(&FallbackNetFetcher::OnResponseStarted,
                     weak_factory_.GetWeakRef()),
      progress_callback,
      base::BindOnce(&FallbackNetFetcher::DownloadToFileDone,
                     weak_factory_.GetWeakRef()));
}

void FallbackNetFetcher::OnResponseStarted(int32_t response_code,
                                           int64_t content_length) {
  http_status_code_ = response_code;
  if (response_started_callback_) {
    std::move(response_started_callback_).Run(response_code, content_length);
  }
}

// With no response started the status is empty, which never equals 200, so the attempt counts as
// failed. So does any other status, even 204 with net error 0.
bool FallbackNetFetcher::Succeeded(int net_error) const {
  return net_error == 0 && http_status_code_ == 200;
}

// The caller's callback runs at most once per request. If the first attempt already used it, say
// for a 503, the second gets a callback that does nothing; if the first failed before any
// response, the second gets the caller's own.
NetworkFetcher::ResponseStartedCallback
FallbackNetFetcher::TakeCallerResponseStarted() {
  if (response_started_callback_) {
    return std::move(response_started_callback_);
  }
  return base::BindOnce([](int, int64_t) {});
}

void FallbackNetFetcher::PostRequestDone(
    std::optional<std::string> response_body,
    int net_error,
    std::string header_etag,
    std::string header_x_cup_server_proof,
    std::string header_set_cookie,
    int64_t xheader_retry_after_sec) {
  // Without a second fetcher a failed result goes to the caller as it is, so the completion
  // callback still runs.
  if (Succeeded(net_error) || !next_fetcher_) {
    std::move(post_request_complete_callback_)
        .Run(std::move(response_body), net_error, std::move(header_etag),
             std::move(header_x_cup_server_proof), std::move(header_set_cookie),
             xheader_retry_after_sec);
    return;
  }
  // The first attempt's body, headers and retry delay are dropped here. The second fetcher gets
  // the caller's completion callback itself, so its result is final and is not checked by
  // Succeeded.
  next_fetcher_->PostRequest(url_, post_data_, content_type_,
                             post_additional_headers_,
                             TakeCallerResponseStarted(), progress_callback_,
                             std::move(post_request_complete_callback_));
}

void FallbackNetFetcher::DownloadToFileDone(int net_error,
                                            int64_t content_size) {
  // Same rule as for a POST; the repeat below is given the same target path as the first attempt.
  if (Succeeded(net_error) || !next_fetcher_) {
    std::move(download_to_file_complete_callback_).Run(net_error, content_size);
    return;
  }
  // The abort closure of the retry is not handed out: the caller holds the
  // first one, which ends only the first transfer.
  next_fetcher_->DownloadToFile(url_, file_path_, TakeCallerResponseStarted(),
                                progress_callback_,
                                std::move(download_to_file_complete_callback_));
}

}  // namespace updater
