// A network fetcher that repeats a failed exchange on a next fetcher: a
// POST or download that ends with a net error, or without an HTTP 200 from
// its own fetcher, is handed to the next one with the caller's callbacks.
#ifndef BRISEL_UPDATER_NET_FALLBACK_NET_FETCHER_H_
#define BRISEL_UPDATER_NET_FALLBACK_NET_FETCHER_H_

#include <stdint.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/files/file_path.h"
#include "base/memory/weak_ref.h"
#include "brisel/updater/net/network.h"
#include "url/url.h"

namespace updater {

class FallbackNetFetcher : public NetworkFetcher {
 public:
  // `next_fetcher` may be null: then every result goes to the caller.
  FallbackNetFetcher(std::unique_ptr<NetworkFetcher> impl,
                     std::unique_ptr<NetworkFetcher> next_fetcher);
  FallbackNetFetcher(const FallbackNetFetcher&) = delete;
  FallbackNetFetcher& operator=(const FallbackNetFetcher&) = delete;
  ~FallbackNetFetcher() override;

  void PostRequest(
      const url::Url& url,
      const std::string& post_data,
      const std::string& content_type,
      const std::map<std::string, std::string>& post_additional_headers,
      ResponseStartedCallback response_started_callback,
      ProgressCallback progress_callback,
      PostRequestCompleteCallback post_request_complete_callback) override;

  base::OnceClosure DownloadToFile(
      const url::Url& url,
      const base::FilePath& file_path,
      ResponseStartedCallback response_started_callback,
      ProgressCallback progress_callback,
      DownloadToFileCompleteCallback download_to_file_complete_callback)
      override;

  // The status the own fetcher reported for the current request; nothing
  // before it reported one.
  std::optional<int32_t> http_status_code() const { return http_status_code_; }

 private:
  // Bound weakly for each request handed to the own fetcher: records the
  // status of this request and tells the caller.
  void OnResponseStarted(int32_t response_code, int64_t content_length);
  // Whether the own fetcher's exchange succeeded: no net error and a 200
  // that was actually reported.
  bool Succeeded(int net_error) const;
  // What the next fetcher tells the caller: the response start, unless the
  // caller already heard one.
  ResponseStartedCallback TakeCallerResponseStarted();

  void PostRequestDone(std::optional<std::string> response_body,
                       int net_error,
                       std::string header_etag,
                       std::string header_x_cup_server_proof,
                       std::string header_set_cookie,
                       int64_t xheader_retry_after_sec);
  void DownloadToFileDone(int net_error, int64_t content_size);

  std::unique_ptr<NetworkFetcher> impl_;
  std::unique_ptr<NetworkFetcher> next_fetcher_;
  std::optional<int32_t> http_status_code_;

  // The caller's request and callbacks, kept for a retry.
  url::Url url_;
  std::string post_data_;
  std::string content_type_;
  std::map<std::string, std::string> post_additional_headers_;
  base::FilePath file_path_;
  ResponseStartedCallback response_started_callback_;
  ProgressCallback progress_callback_;
  PostRequestCompleteCallback post_request_complete_callback_;
  DownloadToFileCompleteCallback download_to_file_complete_callback_;

  base::WeakRefFactory<FallbackNetFetcher> weak_factory_{this};
};

}  // namespace updater

#endif  // BRISEL_UPDATER_NET_FALLBACK_NET_FETCHER_H_
