// What the fetchers of a factory tell its telemetry of each exchange. The
// factory's fetchers know only this interface; the network events of the
// telemetry logger live in network_fetcher_telemetry.cc, which only the
// factories made with a logger link.
#ifndef BRISEL_UPDATER_NET_NETWORK_EXCHANGE_REPORTER_H_
#define BRISEL_UPDATER_NET_NETWORK_EXCHANGE_REPORTER_H_

#include <memory>

namespace url {
class Url;
}  // namespace url

namespace winhttp {
class WinHttpNetworkFetcher;
}  // namespace winhttp

namespace updater {

// Whose the factory's WinHTTP session is.
enum class NetworkSessionIdentity { kUser, kSystem };

// One fetcher's reporter.
class NetworkExchangeReporter {
 public:
  virtual ~NetworkExchangeReporter() = default;
  // An exchange with `url` starts.
  virtual void Started(const url::Url& url) = 0;
  // It has ended with `value` (the fetcher's result: the HTTP status, or 0
  // with a net error); its size and net error are read from `fetcher`.
  virtual void Finished(const winhttp::WinHttpNetworkFetcher& fetcher,
                        int value) = 0;
};

// Makes the reporter of each fetcher the factory creates.
class NetworkExchangeReporterSource {
 public:
  virtual ~NetworkExchangeReporterSource() = default;
  virtual std::unique_ptr<NetworkExchangeReporter> Make(
      NetworkSessionIdentity identity) const = 0;
};

}  // namespace updater

#endif  // BRISEL_UPDATER_NET_NETWORK_EXCHANGE_REPORTER_H_
