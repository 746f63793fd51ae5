// A network fetcher that records every POST in the event history: a
// POST_REQUEST START record with the body's size and digest when it begins
// and the matching END record, with the response's size and excerpt or the
// net error, when it completes. Downloads pass through unrecorded.
#ifndef BRISEL_UPDATER_NET_EVENT_LOGGING_NETWORK_FETCHER_H_
#define BRISEL_UPDATER_NET_EVENT_LOGGING_NETWORK_FETCHER_H_

#include <map>
#include <memory>
#include <string>

#include "brisel/updater/net/network.h"

namespace updater {

class EventLoggingNetworkFetcher : public NetworkFetcher {
 public:
  explicit EventLoggingNetworkFetcher(std::unique_ptr<NetworkFetcher> fetcher);
  EventLoggingNetworkFetcher(const EventLoggingNetworkFetcher&) = delete;
  EventLoggingNetworkFetcher& operator=(const EventLoggingNetworkFetcher&) =
      delete;
  ~EventLoggingNetworkFetcher() override;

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

 private:
  const std::unique_ptr<NetworkFetcher> fetcher_;
};

}  // namespace updater

#endif  // BRISEL_UPDATER_NET_EVENT_LOGGING_NETWORK_FETCHER_H_
