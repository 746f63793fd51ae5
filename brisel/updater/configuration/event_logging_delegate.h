// The updater's side of remote event logging: wraps each telemetry batch
// with the updater's metadata, posts it to the event-logging service with
// the service's "NID" cookie, keeps that cookie and the next allowed attempt
// time in the persisted data so that later processes honour them.
#ifndef BRISEL_UPDATER_CONFIGURATION_EVENT_LOGGING_DELEGATE_H_
#define BRISEL_UPDATER_CONFIGURATION_EVENT_LOGGING_DELEGATE_H_

#include <stdint.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "base/task/task_runner.h"
#include "base/time/time.h"
#include "brisel/enterprise_companion/telemetry_logger/telemetry_logger.h"
#include "brisel/updater/configuration/persisted_data.h"
#include "brisel/updater/net/network_fetcher_factory.h"
#include "brisel/updater/protos/tarqa4_metrics.pb.h"
#include "brisel/updater/updater_scope.h"
#include "url/url.h"

namespace updater {

inline constexpr int32_t kEventLoggingLogSource = 2545;

// The cookie of a Set-Cookie value: the last non-empty "NID" value, with
// the last "expires" date that parses, else `request_time` + 180 days.
std::optional<PersistedData::Cookie> ParseLoggingCookie(
    std::string_view set_cookie,
    base::Time request_time);

class EventLoggingDelegate
    : public enterprise_companion::TelemetryLoggerDelegate<proto::Tarqa4Metric> {
 public:
  using Clock = base::RepeatingCallback<base::Time()>;
  using FetcherFactoryGetter =
      base::RepeatingCallback<base::SharedRef<NetworkFetcherFactory>()>;

  // What the delegate reads of the configuration at once. The fetcher
  // factory is asked for at each post (it is made with the logger that owns
  // this delegate).
  struct Settings {
    UpdaterScope scope = UpdaterScope::kUser;
    url::Url event_logging_url;
    bool cloud_managed = false;
    bool externally_managed = false;
    base::TimeDelta minimum_cooldown;
    std::string os_long_name;
  };

  // Work happens on the sequence current here.
  EventLoggingDelegate(Settings settings,
                       base::SharedRef<PersistedData> persisted_data,
                       FetcherFactoryGetter fetcher_factory,
                       Clock clock);
  ~EventLoggingDelegate() override;

  void StoreNextAllowedAttemptTime(base::Time time,
                                   base::OnceClosure done) override;
  void DoPostRequest(const std::string& request_body,
                     PostCallback callback) override;
  int32_t GetLogSource() const override;
  std::string SerializeEventBatch(
      std::span<const proto::Tarqa4Metric> events) const override;
  base::TimeDelta GetMinimumCooldown() const override;

  const proto::Tarqa4UsageStatsMetadata& metadata() const { return metadata_; }

 private:
  static void Post(url::Url url,
                   std::string body,
                   base::Time request_time,
                   base::SharedRef<PersistedData> persisted_data,
                   FetcherFactoryGetter fetcher_factory,
                   PostCallback callback);

  const url::Url event_logging_url_;
  proto::Tarqa4UsageStatsMetadata metadata_;
  const base::TimeDelta minimum_cooldown_;
  const Clock clock_;
  const base::SharedRef<PersistedData> persisted_data_;
  const FetcherFactoryGetter fetcher_factory_;
  const base::SharedRef<base::SequenceTaskRunner> sequence_;
};

}  // namespace updater

#endif  // BRISEL_UPDATER_CONFIGURATION_EVENT_LOGGING_DELEGATE_H_
