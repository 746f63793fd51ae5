/*
 * Moves serialized telemetry from the caller's sequence to the one the delegate was built on,
 * where the persisted data is used, and sends the outcome back. DoPostRequest makes the hop; Post
 * picks the cookie, starts the fetch and, on completion, stores any new cookie before answering.
 * The posted tasks hold their own references and copies rather than the delegate, so pending work
 * does not depend on its lifetime. Metadata is gathered once at construction and stamped on each
 * serialized batch.
 */
#include "brisel/updater/configuration/event_logging_delegate.h"

#include <map>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/strings/string_split.h"
#include "base/strings/string_util.h"
#include "base/system/sys_info.h"
#include "base/task/current_task_runner.h"
#include "brisel/updater/updater_version.h"

namespace updater {
namespace {

constexpr char kUpdaterAppId[] = "{6655ec75-dfcc-4cf6-8d9c-43e1495faa81}";
// 180 days in seconds (180 * 86400).
constexpr base::TimeDelta kDefaultCookieLifetime = base::Seconds(15552000);
// Two literal quote characters, not an empty string: without a usable stored cookie the header
// reads NID="".
constexpr char kNoCookie[] = "\"\"";

// One post: the fetcher lives until its completion has run.
struct PostState {
  std::unique_ptr<NetworkFetcher> fetcher;
  // Filled by the response-code callback and read by the completion; still empty if no response
  // code came.
  std::optional<int32_t> status;
};

}  // namespace

std::optional<PersistedData::Cookie> ParseLoggingCookie(
    std::string_view set_cookie,
    base::Time request_time) {
  std::optional<std::string> value;
  std::optional<base::Time> expiration;
  // The parts may come in either order, so value and date are collected separately and joined
  // after the loop. A later match overwrites an earlier one.
  for (std::string_view part : base::SplitStringPiece(
           set_cookie, ";", base::WhitespaceHandling::kTrimWhitespace,
           base::SplitResult::kWantNonEmpty)) {
    // Splits at the first '=', so "NID=a=b" yields "a=b". Parts without one, such as HttpOnly, are
    // skipped.
    const size_t equals = part.find('=');
    if (equals == std::string_view::npos) {
      continue;
    }
    const std::string_view name = part.substr(0, equals);
    const std::string_view text = part.substr(equals + 1);
    // The attribute name matches in any letter case, while NID below must match exactly. A date
    // that fails to parse leaves an earlier one in place.
    if (name.size() == 7 && base::ToLowerAscii(name) == "expires") {
      base::Time parsed;
      if (base::Time::FromUTCString(std::string(text).c_str(), &parsed)) {
        expiration = parsed;
      }
    } else if (name == "NID" && !text.empty()) {
      value = std::string(text);
    }
  }
  if (!value) {
    return std::nullopt;
  }
  // A date already in the past is returned as given; Post compares it with the request time before
  // sending the cookie.
  return PersistedData::Cookie{
      *value, expiration.value_or(request_time + kDefaultCookieLifetime)};
}

EventLoggingDelegate::EventLoggingDelegate(
    Settings settings,
    base::SharedRef<PersistedData> persisted_data,
    FetcherFactoryGetter fetcher_factory,
    Clock clock)
    : event_logging_url_(std::move(settings.event_logging_url)),
      minimum_cooldown_(settings.minimum_cooldown),
      clock_(std::move(clock)),
      persisted_data_(std::move(persisted_data)),
      fetcher_factory_(std::move(fetcher_factory)),
      sequence_(base::CurrentSequencedTaskRunner()) {
  metadata_.set_platform(settings.os_long_name);
  metadata_.set_os_version(base::OperatingSystemVersionString());
  metadata_.set_cpu_architecture(base::OperatingSystemArchitecture());
  // Read through the member, since the parameter has been moved from. The cohort is read just
  // once: one stored after construction does not reach this delegate's batches.
  metadata_.set_t4_tarqa_cohort_id(persisted_data_->GetCohort(kUpdaterAppId));
  metadata_.set_app_version(kUpdaterVersion);
  metadata_.set_system_scope(settings.scope == UpdaterScope::kSystem);
  metadata_.set_cloud_managed(settings.cloud_managed);
  metadata_.set_externally_managed(settings.externally_managed);
}

EventLoggingDelegate::~EventLoggingDelegate() = default;

void EventLoggingDelegate::StoreNextAllowedAttemptTime(base::Time time,
                                                       base::OnceClosure done) {
  // The write runs on the construction sequence, and `done` runs back on the caller's sequence
  // after it. The bound reference keeps the persisted data alive until the write has run.
  sequence_->PostTaskAndReply(
      base::Location("StoreNextAllowedAttemptTime", __FILE__, __LINE__),
      base::BindOnce(
          [](base::SharedRef<PersistedData> persisted_data, base::Time time) {
            persisted_data->SetNextLoggingAttemptTime(time);
          },
          persisted_data_, time),
      std::move(done));
}

void EventLoggingDelegate::DoPostRequest(const std::string& request_body,
                                         PostCallback callback) {
  // The caller's runner has to be taken here: inside Post the current sequence is the delegate's
  // own.
  PostCallback reply = enterprise_companion::PostToRunner(
      base::CurrentSequencedTaskRunner(), std::move(callback));
  // The clock is read now, not when the task runs, so waiting in the queue does not shift the
  // request time used for cookie expiry.
  sequence_->PostTask(
      FROM_HERE,
      base::BindOnce(&EventLoggingDelegate::Post, event_logging_url_,
                     request_body, clock_.Run(), persisted_data_,
                     fetcher_factory_, std::move(reply)));
}

// static
void EventLoggingDelegate::Post(url::Url url,
                                std::string body,
                                base::Time request_time,
                                base::SharedRef<PersistedData> persisted_data,
                                FetcherFactoryGetter fetcher_factory,
                                PostCallback callback) {
  base::SharedRef<NetworkFetcherFactory> factory = fetcher_factory.Run();
  std::unique_ptr<NetworkFetcher> fetcher =
      factory ? factory->Create() : nullptr;
  // A null factory and a factory that creates nothing end the same way. The caller gets two empty
  // values, just as for a net error.
  if (!fetcher) {
    VLOG(1) << "Failed to create network fetcher for logging request";
    std::move(callback).Run(std::nullopt, std::nullopt);
    return;
  }
  std::string cookie = kNoCookie;
  if (std::optional<PersistedData::Cookie> stored =
          persisted_data->GetRemoteLoggingCookie()) {
    // The expiry itself is already too late: a cookie expiring at 12:00:00 is not sent with a
    // request made at 12:00:00, but cleared.
    if (request_time < stored->expiration) {
      cookie = stored->value;
    } else {
      VLOG(1) << "Clearing expired logging cookie";
      persisted_data->ClearRemoteLoggingCookie();
    }
  }
  // Shared by both one-shot callbacks below as a raw pointer. The completion callback releases it,
  // and with it the fetcher.
  auto* state = new PostState{std::move(fetcher), std::nullopt};
  NetworkFetcher* raw_fetcher = state->fetcher.get();
  raw_fetcher->PostRequest(
      url, body, "application/x-protobuffer", {{"Cookie", "NID=" + cookie}},
      base::BindOnce(
          [](PostState* state, int response_code, int64_t) {
            state->status = response_code;
          },
          base::Unretained(state)),
      base::BindRepeating([](int64_t) {}),
      base::BindOnce(
          [](PostState* state, base::Time request_time,
             base::SharedRef<PersistedData> persisted_data,
             PostCallback callback, std::optional<std::string> response_body,
             int net_error, std::string, std::string, std::string set_cookie,
             int64_t) {
            const std::optional<int32_t> status = state->status;
            // The fetcher is running this callback: let it finish first.
            base::CurrentSequencedTaskRunner()->PostTask(
                FROM_HERE, base::BindOnce([](PostState* done) { delete done; },
                                          base::Unretained(state)));
            // A net error discards even a status that did arrive, and leaves the stored cookie
            // untouched.
            if (net_error != 0) {
              VLOG(1) << "Upload failed due to net error " << net_error;
              if (status) {
                VLOG(1) << "HTTP response code: " << *status;
              }
              std::move(callback).Run(std::nullopt, std::nullopt);
              return;
            }
            // The HTTP status plays no part here: a 500 response with a NID cookie still replaces
            // the stored one, and a response without one changes nothing. Storing comes before the
            // reply, so a post made from the reply finds the new cookie.
            if (std::optional<PersistedData::Cookie> cookie =
                    ParseLoggingCookie(set_cookie, request_time)) {
              persisted_data->SetRemoteLoggingCookie(*cookie);
            }
            std::move(callback).Run(status, std::move(response_body));
          },
          base::Unretained(state), request_time, std::move(persisted_data),
          std::move(callback)));
}

int32_t EventLoggingDelegate::GetLogSource() const {
  return kEventLoggingLogSource;
}

std::string EventLoggingDelegate::SerializeEventBatch(
    std::span<const proto::Tarqa4Metric> events) const {
  // An empty span still gives a message holding the metadata, with no metrics.
  proto::Tarqa4UsageStatsExtension extension;
  *extension.mutable_metadata() = metadata_;
  for (const proto::Tarqa4Metric& event : events) {
    *extension.add_metrics() = event;
  }
  return extension.SerializeAsString();
}

base::TimeDelta EventLoggingDelegate::GetMinimumCooldown() const {
  return minimum_cooldown_;
}

}  // namespace updater
