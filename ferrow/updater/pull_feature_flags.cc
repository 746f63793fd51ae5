/*
 * Fetches the updater's feature flag values over HTTP and keeps them in preferences, where the
 * flag policy source reads them. PullFeatureFlags decides from the stored time of the last success
 * whether a pull is due, picks a key by update channel and sends the identifying context inside
 * the URL. The reply goes through OnFeatureFlagsResponse to HandleFeatureFlagsResponse, which
 * checks it and writes the flags. OnFeatureFlagPullDone then records the outcome and runs the
 * caller's callback. Failures before the request is sent end there too, so they count like failed
 * requests.
 */
#include "ferrow/updater/pull_feature_flags.h"

#include <stdint.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <utility>

#include "base/base64.h"
#include "base/functional/bind.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/system/sys_info.h"
#include "base/task/current_task_runner.h"
#include "base/time/time.h"
#include "base/values.h"
#include "brisel/updater/app/maker_service_hooks.h"
#include "brisel/updater/app_ids.h"
#include "brisel/updater/net/network.h"
#include "brisel/updater/net/response_excerpt.h"
#include "brisel/updater/updater_version.h"
#include "components/prefs/pref_service.h"
#include "ferrow/updater/foundation/device_identity.h"
#include "ferrow/updater/foundation/ferrow_updater_feature_flags.h"
#include "url/url.h"

namespace ferrow {
namespace {

constexpr char kContextsPath[] = "/msdk/evalx/contexts/";
// Comments, "\x" escapes and raw line breaks in strings are tolerated.
constexpr int kReplyJsonOptions = 52;
constexpr size_t kMaxJsonDepth = 200;
// Both limits must be reached before the failure is reported as persistent. Three failures within
// an hour stay quiet, and so does a single failure 30 hours after the last success.
constexpr int kPersistentFailureCount = 3;
constexpr base::TimeDelta kPersistentFailureAge = base::Hours(24);

// For log text: a value that cannot be written as JSON falls back to its debug form. The request
// itself must not use this, since the fallback need not be JSON.
std::string ToJson(const base::Value& value) {
  return base::WriteJson(value, kMaxJsonDepth).value_or(value.DebugString());
}

// The fallback covers only a string that is not found. An entry that is present but empty is
// returned empty.
std::string StringOr(const base::Value::Dict& dict,
                     std::string_view key,
                     std::string_view fallback) {
  const std::string* value = dict.FindString(key);
  return value ? *value : std::string(fallback);
}

// Here start is when the pull began, not when the reply came, so the interval counts from the
// beginning of a pull. Only a success moves the last pull time; after a failure the next call is
// not held back by the interval any more than this one was.
void OnFeatureFlagPullDone(base::SharedRef<updater::Configurator> configurator,
                           base::Time start,
                           base::OnceCallback<void(bool)> callback,
                           bool result) {
  prefs::PrefService* prefs = configurator->GetPrefService();
  // Written once, by the first pull to finish, whatever its result. It must come before the
  // failure branch, which measures from it when no pull has succeeded; otherwise the age would
  // count from the Unix epoch.
  if (prefs->GetTime(kFeatureFlagsInitialTimePref) == base::Time::UnixEpoch()) {
    prefs->SetTime(kFeatureFlagsInitialTimePref, start);
  }
  if (result) {
    prefs->SetTime(kFeatureFlagsLastPullTimePref, start);
    prefs->SetInteger(kFeatureFlagsConsecutiveFailuresPref, 0);
  } else {
    int failures = prefs->GetInteger(kFeatureFlagsConsecutiveFailuresPref);
    // Stops at the largest int, because signed overflow is undefined.
    if (failures < std::numeric_limits<int>::max()) {
      ++failures;
    }
    prefs->SetInteger(kFeatureFlagsConsecutiveFailuresPref, failures);
    const base::Time last_pull = prefs->GetTime(kFeatureFlagsLastPullTimePref);
    const bool never_succeeded = last_pull == base::Time::UnixEpoch();
    const base::Time reference =
        never_succeeded ? prefs->GetTime(kFeatureFlagsInitialTimePref)
                        : last_pull;
    // If the last success was 30 hours before start and this is the third failure in a row, the
    // error is logged with 30 hours. On the very first failure the reference is start itself, so
    // the age is zero. A clock set back gives a negative age and no report.
    const base::TimeDelta age = start - reference;
    if (failures >= kPersistentFailureCount && age >= kPersistentFailureAge) {
      // Whole hours, rounded down: 25 hours 30 minutes is logged as 25.
      const int64_t hours =
          age.InMicroseconds() / base::Hours(1).InMicroseconds();
      FERROW_LOG(ERROR) << "Persistent updater feature flags pull failure: no "
                        << "successful pull for "
                        << std::min<int64_t>(
                               hours, std::numeric_limits<int32_t>::max())
                        << " hours, " << failures << " consecutive failures"
                        << (never_succeeded ? ", pulling flags never succeeded"
                                            : "");
    }
  }
  // Runs last, so the callback sees the updated times and failure count.
  std::move(callback).Run(result);
}

// Stores the reply's entry for one flag, or keeps the stored value.
void StoreFlag(prefs::PrefService* prefs,
               const std::string& key,
               const base::Value& default_value,
               const base::Value& entry) {
  // The type of the default decides which type the reply must have.
  const UpdaterFeatureFlagKind kind = KindOfFeatureFlagDefault(default_value);
  const std::string path = FeatureFlagValuePref(key);
  const base::Value* value =
      entry.is_dict() ? entry.GetDict().Find("value") : nullptr;
  if (value) {
    if (value->type() == default_value.type()) {
      prefs->SetValue(path, *value);
      return;
    }
    // A whole number can arrive as a double. 5.0 is stored as 5, while 5.5 and 3000000000.0 are
    // refused. The range check has to come before the cast, which is undefined for a value that
    // does not fit an int.
    if (kind == UpdaterFeatureFlagKind::kInteger && value->is_double()) {
      const double number = value->GetDouble();
      if (std::isfinite(number) && std::trunc(number) == number &&
          number >= std::numeric_limits<int32_t>::min() &&
          number <= std::numeric_limits<int32_t>::max()) {
        prefs->SetInteger(path, static_cast<int>(number));
        return;
      }
    }
    // Falls through to the warning below, so a wrong type logs both lines, while a missing value
    // logs only the warning. Neither path touches the stored preference.
    FERROW_LOG(ERROR) << "Feature flag value has wrong type. Expected "
                      << static_cast<int>(kind) << ", got " << value->type()
                      << " for value " << ToJson(*value);
  }
  FERROW_LOG(WARNING) << "Feature flag `" << key
                      << "` found but it has an unexpected format. Expected a "
                         "dict with a `value` field of type "
                      << static_cast<int>(kind) << ", got " << ToJson(entry);
}

void OnFeatureFlagsResponse(base::SharedRef<updater::Configurator> configurator,
                            std::shared_ptr<int> status,
                            base::OnceCallback<void(bool)> done,
                            std::shared_ptr<updater::NetworkFetcher> fetcher,
                            std::optional<std::string> body,
                            int net_error,
                            std::string /*etag*/,
                            std::string /*cup_server_proof*/,
                            std::string /*set_cookie*/,
                            int64_t /*retry_after*/) {
  // The fetcher is inside its own completion: let it go after it returns.
  base::CurrentSequencedTaskRunner()->PostTask(
      FROM_HERE, base::BindOnce([](std::shared_ptr<updater::NetworkFetcher>) {},
                                std::move(fetcher)));
  // The status is read only now, after the fetcher has had the chance to report it. If it never
  // did, it is still -1, which fails the check for 200 to 299.
  std::move(done).Run(HandleFeatureFlagsResponse(configurator->GetPrefService(),
                                                 body, net_error, *status));
}

}  // namespace

// No channel at all stays distinct from "stable", because the caller reports the two differently
// in the context it sends.
std::optional<std::string> GetUpdaterTargetChannel(
    base::SharedRef<updater::PolicyService> policy_service) {
  const updater::PolicyStatus<std::string> channel =
      policy_service->GetTargetChannel(updater::kUpdaterAppId);
  if (!channel.effective_policy()) {
    return std::nullopt;
  }
  return channel.effective_policy()->policy;
}

// Preferences are written only once the body has parsed as a dictionary, so each return of false
// leaves the stored flags as they were. After that point the result is true even if single entries
// are malformed.
bool HandleFeatureFlagsResponse(prefs::PrefService* prefs,
                                const std::optional<std::string>& body,
                                int net_error,
                                int http_status) {
  if (net_error != 0) {
    FERROW_LOG(ERROR) << "Request to LaunchDarkly failed with network error: "
                      << net_error;
    return false;
  }
  if (http_status < 200 || http_status > 299) {
    // A bounded excerpt: the body comes from outside.
    FERROW_LOG(ERROR) << "Request to LaunchDarkly failed with status code "
                      << http_status << " and response body "
                      << updater::ResponseExcerpt(body.value_or(std::string()));
    return false;
  }
  FERROW_VLOG(1) << "Request to LaunchDarkly succeeded with status code "
                 << http_status;
  if (!body || body->empty()) {
    FERROW_LOG(ERROR) << "Response body is empty.";
    return false;
  }
  std::optional<base::Value> reply =
      base::JsonReader::Read(*body, kReplyJsonOptions, kMaxJsonDepth);
  if (!reply || !reply->is_dict()) {
    FERROW_LOG(ERROR)
        << "Failed to parse response body as JSON dict. Response body: "
        << updater::ResponseExcerpt(*body);
    return false;
  }
  // Walks the known flags, not the reply, so unknown flags in the reply are ignored. A flag
  // missing from the reply loses its stored value, while one with a malformed entry keeps it. A
  // reply of {} therefore clears each flag in the table.
  for (const auto& [key, default_value] : GetUpdaterFeatureFlagTable()) {
    const base::Value* entry = reply->GetDict().Find(key);
    if (!entry) {
      prefs->ClearPref(FeatureFlagValuePref(key));
      continue;
    }
    StoreFlag(prefs, key, default_value, *entry);
  }
  FERROW_VLOG(1) << "Updated feature flags values in prefs.";
  return true;
}

// The callback can run before this returns, when no pull is due or when the request cannot be
// prepared. A result of true does not prove that anything was fetched, since a skipped pull
// reports it as well.
void PullFeatureFlags(base::SharedRef<updater::Configurator> configurator,
                      base::OnceCallback<void(bool)> callback) {
  prefs::PrefService* prefs = configurator->GetPrefService();
  const base::Time last_pull = prefs->GetTime(kFeatureFlagsLastPullTimePref);
  const base::TimeDelta interval =
      base::Microseconds(prefs->GetInt64(kFeatureFlagsIntervalPref));
  const base::Time now = base::Time::Now();
  const base::TimeDelta since = now - last_pull;
  // Saturating, so a clock set far back counts as a long time.
  const base::TimeDelta distance =
      since.is_negative() ? base::TimeDelta() - since : since;
  // The distance counts in both directions. With an interval of one hour, a last pull 40 minutes
  // before or after now is skipped, and one 3 hours in the future is pulled again. A distance
  // equal to the interval is still too soon.
  if (distance <= interval) {
    FERROW_VLOG(2) << "No need to pull new feature flags values. Last pull "
                      "time: "
                   << last_pull << ", interval: " << interval;
    std::move(callback).Run(true);
    return;
  }
  // Takes over the callback, so from here on each exit must go through done. The skip above does
  // not, and so leaves the times and the failure count alone.
  base::OnceCallback<void(bool)> done = base::BindOnce(
      &OnFeatureFlagPullDone, configurator, now, std::move(callback));

  const base::SharedRef<updater::ExternalConstants> constants =
      configurator->GetExternalConstants();
  // This channel may itself come from a flag stored by an earlier pull, so a new channel value
  // affects the key used from the next pull on.
  const std::optional<std::string> policy_channel =
      GetUpdaterTargetChannel(configurator->GetPolicyService());
  std::string channel;
  if (!policy_channel) {
    FERROW_LOG(WARNING)
        << "Updater target channel not found, defaulting to stable.";
    channel = "stable";
  } else {
    channel = *policy_channel;
  }
  std::string mobile_key;
  // The comparison is exact. Beta and nightly share one key; another name, such as "lts", ends the
  // pull as a failure without a request.
  if (channel == "stable") {
    mobile_key = constants->FeatureFlagStableMobileKey();
  } else if (channel == "beta" || channel == "nightly") {
    mobile_key = constants->FeatureFlagPrereleaseMobileKey();
  } else {
    FERROW_LOG(ERROR) << "Unknown updater target channel: " << channel;
    std::move(done).Run(false);
    return;
  }

  const base::Value::Dict& identifiers = prefs->GetDict(kIdentifiersPref);
  // StringOr returns copies, so nothing below depends on the reference into the preferences.
  const std::string user_id =
      StringOr(identifiers, "user_id", "anonymous_updater");
  const std::string email = StringOr(identifiers, "email", "");
  const std::string tenant_id = StringOr(identifiers, "tenant_id", "");
  std::string device_key;
  if (GetMachineAccountSidString(&device_key)) {
    device_key.clear();
  }
  // The context sends the policy's channel, or an empty string if there is none; the fallback to
  // "stable" above is not reported as if a policy had set it.
  base::Value::Dict context =
      base::Value::Dict()
          .Set("kind", "multi")
          .Set("user",
               base::Value::Dict()
                   .Set("key", user_id)
                   .Set("email", email)
                   .Set("custom",
                        base::Value::Dict()
                            .Set("tenantId", tenant_id)
                            .Set("updater_channel", policy_channel.value_or(""))
                            .Set("updater_version", updater::kUpdaterVersion)
                            .Set("os_type", "windows")
                            .Set("os_version",
                                 base::OperatingSystemVersionString())))
          .Set("device",
               base::Value::Dict().Set("key", device_key).Set("os", "windows"));
  // Left out without a tenant, so no organization with an empty key is sent. It has to be added
  // before the context is moved below.
  if (!tenant_id.empty()) {
    context.Set("organization", base::Value::Dict().Set("key", tenant_id));
  }
  const base::Value context_value(std::move(context));
  FERROW_VLOG(2) << "Identifying context for feature flags: "
                 << ToJson(context_value);
  const std::optional<std::string> context_json =
      base::WriteJson(context_value, kMaxJsonDepth);
  if (!context_json) {
    FERROW_LOG(ERROR) << "Failed to serialize identifying context to JSON.";
    std::move(done).Run(false);
    return;
  }
  // The text becomes part of the URL path, so it uses the alphabet with "-" and "_" in place of
  // "+" and "/", and drops the "=" padding. Four bytes, for example, give 6 characters instead of
  // 8.
  std::string encoded;
  base::Base64UrlEncode(
      std::span<const uint8_t>(
          reinterpret_cast<const uint8_t*>(context_json->data()),
          context_json->size()),
      base::Base64UrlEncodePolicy::kOmitPadding, &encoded);
  const std::string spec = std::string("https://") +
                           constants->FeatureFlagServiceHost() + kContextsPath +
                           encoded;
  const url::Url url(spec);
  if (!url.IsValid()) {
    FERROW_LOG(ERROR) << "Invalid URL: " << spec;
    std::move(done).Run(false);
    return;
  }
  std::shared_ptr<updater::NetworkFetcher> fetcher =
      configurator->GetNetworkFetcherFactory()->Create();
  if (!fetcher) {
    FERROW_LOG(ERROR) << "Failed to create network fetcher.";
    std::move(done).Run(false);
    return;
  }
  FERROW_VLOG(2) << "Making network request to " << spec << " with method GET";
  // Shared by two callbacks: the first writes the response code, the completion reads it. It
  // starts at -1, which no check takes for a success.
  auto status = std::make_shared<int>(-1);
  // Taken first, because the owning pointer is moved into the completion callback among the
  // arguments of the call. That callback then keeps the fetcher alive until the reply is handled.
  updater::NetworkFetcher* const raw_fetcher = fetcher.get();
  // Goes through the fetcher's POST call with an empty body, and the override header asks the
  // server to treat it as a GET. What the server needs is in the URL and the Authorization header.
  raw_fetcher->PostRequest(
      url, std::string(), "application/json",
      {{"Authorization", mobile_key}, {"X-HTTP-Method-Override", "GET"}},
      base::BindOnce([](std::shared_ptr<int> status, int response_code,
                        int64_t) { *status = response_code; },
                     status),
      base::BindRepeating([](int64_t) {}),
      base::BindOnce(&OnFeatureFlagsResponse, configurator, status,
                     std::move(done), std::move(fetcher)));
}

// Hands the updater a plain function pointer, so the pull keeps no object of its own; its lasting
// state is in the preferences.
void InstallFeatureFlagPuller() {
  updater::SetFeatureFlagPuller(&PullFeatureFlags);
}

}  // namespace ferrow
