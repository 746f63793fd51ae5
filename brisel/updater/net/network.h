// The one interface through which the updater talks HTTP, and the factory
// that makes its fetchers. A fetcher serves one exchange: a POST whose
// response comes back in memory with the headers the update protocol reads,
// or a download into a file. Net errors are 0 or the negative HRESULT of the
// failed step; an HTTP status outside 200..299 is not a net error and shows
// only to the response-started callback.
#ifndef BRISEL_UPDATER_NET_NETWORK_H_
#define BRISEL_UPDATER_NET_NETWORK_H_

#include <stdint.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"

namespace base {
class FilePath;
}

namespace url {
class Url;
}

namespace updater {

// Owned by one caller and used on one sequence; every callback runs there.
class NetworkFetcher {
 public:
  // HTTP status and content length (-1 when unknown), once.
  using ResponseStartedCallback =
      base::OnceCallback<void(int response_code, int64_t content_length)>;
  // Bytes so far, after every chunk.
  using ProgressCallback = base::RepeatingCallback<void(int64_t current)>;
  // The retry-after value is in seconds, -1 when absent or not a number.
  using PostRequestCompleteCallback =
      base::OnceCallback<void(std::optional<std::string> response_body,
                              int net_error,
                              std::string header_etag,
                              std::string header_x_cup_server_proof,
                              std::string header_set_cookie,
                              int64_t xheader_retry_after_sec)>;
  using DownloadToFileCompleteCallback =
      base::OnceCallback<void(int net_error, int64_t content_size)>;

  // Destroying a fetcher before it completes drops its completion callback.
  virtual ~NetworkFetcher() = default;

  // `post_additional_headers` are sent in name order.
  virtual void PostRequest(
      const url::Url& url,
      const std::string& post_data,
      const std::string& content_type,
      const std::map<std::string, std::string>& post_additional_headers,
      ResponseStartedCallback response_started_callback,
      ProgressCallback progress_callback,
      PostRequestCompleteCallback post_request_complete_callback) = 0;

  // Running the returned closure aborts the transfer.
  virtual base::OnceClosure DownloadToFile(
      const url::Url& url,
      const base::FilePath& file_path,
      ResponseStartedCallback response_started_callback,
      ProgressCallback progress_callback,
      DownloadToFileCompleteCallback download_to_file_complete_callback) = 0;
};

}  // namespace updater

#endif  // BRISEL_UPDATER_NET_NETWORK_H_
