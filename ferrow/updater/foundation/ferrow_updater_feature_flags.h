// The updater's own remote feature flags: twelve flags whose last values
// fetched from the flag service are kept in the preferences under
// "zel_feature_flags.values.", so that each reads as its last fetched value
// or as its default. The fetch itself (PullFeatureFlags) sits above the
// configurator; the getters sit here, below every reader.
#ifndef FERROW_UPDATER_FOUNDATION_FERROW_UPDATER_FEATURE_FLAGS_H_
#define FERROW_UPDATER_FOUNDATION_FERROW_UPDATER_FEATURE_FLAGS_H_

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/values.h"

namespace prefs {
class PrefRegistry;
class PrefService;
}  // namespace prefs

namespace ferrow {

// The index of a flag's typed default; messages print it as a number.
enum class UpdaterFeatureFlagKind : int {
  kBoolean = 0,
  kInteger = 1,
  kDouble = 2,
  kString = 3,
  kDictionary = 4,
  kList = 5,
};

// The flags and what reads them.
// Registered and fetched only.
inline constexpr char kTestValueFlag[] = "browser.kv-16427.ff-2140.value";
// Application id to the target-version prefixes the policy service ignores.
inline constexpr char kIgnoredTargetVersionPrefixesFlag[] =
    "browser.kv-16427.ff-2183.data";
// The target channel of the updater's own application.
inline constexpr char kUpdaterTargetChannelFlag[] =
    "browser.kv-16427.ff-2266.value";
// Per-application policy values over the preference policy dictionary.
inline constexpr char kPolicyOverridesFlag[] = "browser.kv-33676.ff-2818.data";
// 0 unsigned requests; 1 signed, a bad proof only logged; 2 (the default)
// enforced. The configurator reads every value as 2: the flag arrives over
// TLS alone and may not relax the check.
inline constexpr char kCupSigningFlag[] = "browser.kv-16427.ff-2639.value";
// The two minimum severities of exported telemetry records.
inline constexpr char kTelemetrySeverityFlag[] =
    "browser.kv-47994.ff-2935.value";
inline constexpr char kTelemetryOtherSeverityFlag[] =
    "browser.kv-47994.ff-2936.value";
// The policy service is built without its group-policy source.
inline constexpr char kSkipGroupPolicyFlag[] =
    "browser.kv-16427.ff-2931.enabled";
// The gradual-rollout tracks of four applications.
inline constexpr char kRolloutTrackFlag1[] = "browser.kvxn-2985.ff-3015.value";
inline constexpr char kRolloutTrackFlag2[] = "browser.kvxn-2985.ff-3016.value";
inline constexpr char kRolloutTrackFlag3[] = "browser.kvxn-2985.ff-3017.value";
inline constexpr char kRolloutTrackFlag4[] = "browser.kvxn-2985.ff-3018.value";

// The bookkeeping of the pulls.
inline constexpr char kFeatureFlagsLastPullTimePref[] =
    "zel_feature_flags.last_pull_time";
inline constexpr char kFeatureFlagsIntervalPref[] =
    "zel_feature_flags.interval";
inline constexpr char kFeatureFlagsConsecutiveFailuresPref[] =
    "zel_feature_flags.consecutive_failures";
inline constexpr char kFeatureFlagsInitialTimePref[] =
    "zel_feature_flags.initial_time";

// Flag key to typed default; built on first use, never destroyed.
using UpdaterFeatureFlagTable = std::unordered_map<std::string, base::Value>;
const UpdaterFeatureFlagTable& GetUpdaterFeatureFlagTable();

// The kind of a typed default.
UpdaterFeatureFlagKind KindOfFeatureFlagDefault(const base::Value& value);

// "zel_feature_flags.values." + `key`.
std::string FeatureFlagValuePref(std::string_view key);

// The bookkeeping preferences, then one value preference per flag.
void RegisterFeatureFlagPrefs(prefs::PrefRegistry* registry);

// The in-process override when one is set (it must be of the kind asked,
// else the process ends), else the stored value, else the default.
bool GetBooleanFeatureFlag(const prefs::PrefService* prefs,
                           std::string_view key);
int GetIntegerFeatureFlag(const prefs::PrefService* prefs,
                          std::string_view key);
std::string GetStringFeatureFlag(const prefs::PrefService* prefs,
                                 std::string_view key);
base::Value::Dict GetDictFeatureFlag(const prefs::PrefService* prefs,
                                     std::string_view key);

// False when an override is set; true when the flag has no registered
// preference; else whether no store holds a value for it.
bool IsFeatureFlagAtDefault(const prefs::PrefService* prefs,
                            std::string_view key);

// The updater itself never sets an override; tests do. An empty value
// removes it.
void SetFeatureFlagOverrideForTesting(const std::string& key,
                                      std::optional<base::Value> value);

}  // namespace ferrow

#endif  // FERROW_UPDATER_FOUNDATION_FERROW_UPDATER_FEATURE_FLAGS_H_
