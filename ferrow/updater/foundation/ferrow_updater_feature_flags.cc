/*
 * Holds the flag table and reads flags from two layers: a process-wide override map, then the
 * preferences. The table's typed defaults drive registration, so the type of a default decides
 * which preference type is registered and which getter fits the flag. RegisterFeatureFlagPrefs has
 * to fill the registry of a preference service before the getters can read defaults from it. The
 * override map and its lock are shared by the readers in the process; the table is not changed
 * once built.
 */
#include "ferrow/updater/foundation/ferrow_updater_feature_flags.h"

#include <stdint.h>

#include <map>
#include <utility>

#include "base/check.h"
#include "base/notreached.h"
#include "base/synchronization/lock.h"
#include "base/time/time.h"
#include "components/prefs/pref_registry.h"
#include "components/prefs/pref_service.h"

namespace ferrow {
namespace {

constexpr char kFeatureFlagValuesPrefix[] = "zel_feature_flags.values.";
constexpr int64_t kDefaultPullIntervalMicroseconds = 900000000;  // 15 min

// Tests alone fill it; the getters consult it first.
base::Lock& OverrideLock() {
  // Allocated once and never freed, so no destructor runs at exit while another thread might still
  // read a flag.
  static base::Lock* const lock = new base::Lock();
  return *lock;
}
// The caller must hold OverrideLock() for as long as it uses the reference or an iterator from it.
// The transparent std::less<> lets find() take a string_view without building a string.
std::map<std::string, base::Value, std::less<>>& Overrides() {
  static auto* const overrides =
      new std::map<std::string, base::Value, std::less<>>();
  return *overrides;
}

// A copy of the override of `key`, checked against the kind asked.
std::optional<base::Value> FindOverride(std::string_view key,
                                        base::Value::Type type) {
  base::AutoLock hold(OverrideLock());
  const auto it = Overrides().find(key);
  if (it == Overrides().end()) {
    return std::nullopt;
  }
  CHECK(it->second.type() == type);
  // Cloned while the lock is held, so the result stays valid if the entry is replaced or erased
  // afterwards.
  return it->second.Clone();
}

// Looks for the key alone, without a kind, because IsFeatureFlagAtDefault is not told one.
bool HasOverride(std::string_view key) {
  base::AutoLock hold(OverrideLock());
  return Overrides().find(key) != Overrides().end();
}

}  // namespace

const UpdaterFeatureFlagTable& GetUpdaterFeatureFlagTable() {
  // The lambda runs on the first call only; static initialization makes concurrent first calls
  // wait for it. The C++ type passed to base::Value matters: `2` gives an integer flag, `false` a
  // boolean one.
  static const UpdaterFeatureFlagTable* const table = [] {
    auto* flags = new UpdaterFeatureFlagTable();
    flags->emplace(kTestValueFlag, base::Value("Default test value"));
    flags->emplace(kIgnoredTargetVersionPrefixesFlag,
                   base::Value(base::Value::Dict()));
    flags->emplace(kUpdaterTargetChannelFlag, base::Value("stable"));
    flags->emplace(kPolicyOverridesFlag, base::Value(base::Value::Dict()));
    // Enforced: an answer whose proof fails is never used, whatever the
    // flag service answers (the configurator refuses other values).
    flags->emplace(kCupSigningFlag, base::Value(2));
    flags->emplace(kTelemetrySeverityFlag, base::Value(0));
    flags->emplace(kTelemetryOtherSeverityFlag, base::Value(0));
    flags->emplace(kSkipGroupPolicyFlag, base::Value(false));
    flags->emplace(kRolloutTrackFlag1, base::Value("stable"));
    flags->emplace(kRolloutTrackFlag2, base::Value("stable"));
    flags->emplace(kRolloutTrackFlag3, base::Value("stable"));
    flags->emplace(kRolloutTrackFlag4, base::Value("stable"));
    return flags;
  }();
  return *table;
}

UpdaterFeatureFlagKind KindOfFeatureFlagDefault(const base::Value& value) {
  switch (value.type()) {
    case base::Value::Type::kBoolean:
      return UpdaterFeatureFlagKind::kBoolean;
    case base::Value::Type::kInteger:
      return UpdaterFeatureFlagKind::kInteger;
    case base::Value::Type::kDouble:
      return UpdaterFeatureFlagKind::kDouble;
    case base::Value::Type::kString:
      return UpdaterFeatureFlagKind::kString;
    case base::Value::Type::kDictionary:
      return UpdaterFeatureFlagKind::kDictionary;
    case base::Value::Type::kList:
      return UpdaterFeatureFlagKind::kList;
    default:
      // A default of another type, such as an empty base::Value, ends up here, so the table may
      // hold only the six kinds above.
      NOTREACHED();
  }
}

// For kCupSigningFlag the result is "zel_feature_flags.values.browser.kv-16427.ff-2639.value".
std::string FeatureFlagValuePref(std::string_view key) {
  std::string path = kFeatureFlagValuesPrefix;
  path.append(key);
  return path;
}

void RegisterFeatureFlagPrefs(prefs::PrefRegistry* registry) {
  registry->RegisterTimePref(kFeatureFlagsLastPullTimePref,
                             base::Time::UnixEpoch());
  registry->RegisterInt64Pref(kFeatureFlagsIntervalPref,
                              kDefaultPullIntervalMicroseconds);
  registry->RegisterIntegerPref(kFeatureFlagsConsecutiveFailuresPref, 0);
  registry->RegisterTimePref(kFeatureFlagsInitialTimePref,
                             base::Time::UnixEpoch());
  // The map's iteration order is unspecified, which does not matter here as each key has its own
  // path.
  for (const auto& [key, default_value] : GetUpdaterFeatureFlagTable()) {
    const std::string path = FeatureFlagValuePref(key);
    switch (KindOfFeatureFlagDefault(default_value)) {
      case UpdaterFeatureFlagKind::kBoolean:
        registry->RegisterBooleanPref(path, default_value.GetBool());
        break;
      case UpdaterFeatureFlagKind::kInteger:
        registry->RegisterIntegerPref(path, default_value.GetInt());
        break;
      case UpdaterFeatureFlagKind::kDouble:
        registry->RegisterDoublePref(path, default_value.GetDouble());
        break;
      case UpdaterFeatureFlagKind::kString:
        registry->RegisterStringPref(path, default_value.GetString());
        break;
      case UpdaterFeatureFlagKind::kDictionary:
        // The copy leaves the shared table's default in place.
        registry->RegisterDictionaryPref(path, default_value.GetDict().Clone());
        break;
      case UpdaterFeatureFlagKind::kList:
        registry->RegisterListPref(path, default_value.GetList().Clone());
        break;
    }
  }
}

bool GetBooleanFeatureFlag(const prefs::PrefService* prefs,
                           std::string_view key) {
  if (std::optional<base::Value> value =
          FindOverride(key, base::Value::Type::kBoolean)) {
    return value->GetBool();
  }
  return prefs->GetBoolean(FeatureFlagValuePref(key));
}

int GetIntegerFeatureFlag(const prefs::PrefService* prefs,
                          std::string_view key) {
  if (std::optional<base::Value> value =
          FindOverride(key, base::Value::Type::kInteger)) {
    return value->GetInt();
  }
  return prefs->GetInteger(FeatureFlagValuePref(key));
}

std::string GetStringFeatureFlag(const prefs::PrefService* prefs,
                                 std::string_view key) {
  if (std::optional<base::Value> value =
          FindOverride(key, base::Value::Type::kString)) {
    return value->GetString();
  }
  return prefs->GetString(FeatureFlagValuePref(key));
}

base::Value::Dict GetDictFeatureFlag(const prefs::PrefService* prefs,
                                     std::string_view key) {
  if (std::optional<base::Value> value =
          FindOverride(key, base::Value::Type::kDictionary)) {
    // `value` is already a private copy, so its dictionary is moved out, not cloned again.
    return std::move(*value).TakeDict();
  }
  return prefs->GetDict(FeatureFlagValuePref(key)).Clone();
}

bool IsFeatureFlagAtDefault(const prefs::PrefService* prefs,
                            std::string_view key) {
  // An override leaves the preference untouched, so without this check an overridden flag with
  // nothing stored would count as at its default.
  if (HasOverride(key)) {
    return false;
  }
  const prefs::PrefService::Preference* preference =
      prefs->FindPreference(FeatureFlagValuePref(key));
  return !preference || preference->IsDefaultOnly();
}

void SetFeatureFlagOverrideForTesting(const std::string& key,
                                      std::optional<base::Value> value) {
  base::AutoLock hold(OverrideLock());
  if (value) {
    // insert_or_assign replaces an earlier override; emplace would keep the old one.
    Overrides().insert_or_assign(key, std::move(*value));
  } else {
    Overrides().erase(key);
  }
}

}  // namespace ferrow
