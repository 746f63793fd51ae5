/*
 * Answers policy questions from two places in the updater's preferences. PrefsPolicyManager parses
 * a copy of one preference dictionary into an inner source, forwards questions to it and replaces
 * it whole whenever that preference changes; only the target channel is adjusted on the way out.
 * FeatureFlagPolicyManager keeps no copy and looks into the flags on each question, answering a
 * few per-application policies and returning no value for the rest. The two share the updater's
 * channel flag: the first supplies its default, the second a value that differs from the default
 * state.
 */
#include "ferrow/updater/policy/ferrow_prefs_policy_manager.h"

#include <utility>

#include "base/check.h"
#include "base/logging.h"
#include "brisel/updater/app_ids.h"
#include "brisel/updater/policy/policy_manager.h"
#include "brisel/updater/updater_scope.h"
#include "components/prefs/pref_service.h"
#include "ferrow/updater/foundation/ferrow_updater_feature_flags.h"

namespace ferrow {
namespace {

// The application whose channel "stable-lts" the update server knows as
// "lts".
constexpr char kLtsChannelApp[] = "{dfef2477-4f0e-454b-bc0d-03ce61074e4c}";

}  // namespace

// The order matters: the path and the preferences must be in place before the inner source is
// built from them, and the observer is added last, so a notification always finds an inner source
// to replace.
PrefsPolicyManager::PrefsPolicyManager(
    std::string pref_path,
    base::SharedRef<updater::UpdaterPrefs> prefs)
    : pref_path_(std::move(pref_path)), prefs_(std::move(prefs)) {
  CHECK(prefs_);
  inner_ = BuildDictPolicyManagerFromPrefs();
  prefs_->GetPrefService()->AddAllPrefsObserver(this);
}

// `prefs_` is a counted reference that is still held here, so the service can be reached to take
// this observer off before the object is gone.
PrefsPolicyManager::~PrefsPolicyManager() {
  prefs_->GetPrefService()->RemoveAllPrefsObserver(this);
}

base::SharedRef<updater::PolicyManagerInterface>
PrefsPolicyManager::BuildDictPolicyManagerFromPrefs() const {
  // The clone separates the inner source from the live preference: later writes do not show in it
  // until OnPoliciesPrefChanged builds a new one.
  return base::MakeSharedRef<updater::PolicyManager>(
      prefs_->GetPrefService()->GetDict(pref_path_).Clone(),
      updater::GetUpdaterScope());
}

void PrefsPolicyManager::OnPrefChanged(prefs::PrefService* /*service*/,
                                       std::string_view path) {
  OnPoliciesPrefChanged(path);
}

void PrefsPolicyManager::OnPoliciesPrefChanged(std::string_view path) {
  // The observer hears of every preference, so other paths are filtered out here. The comparison
  // is exact: with "zel_policies" as the path, a notification for "zel_policies.x" would not
  // rebuild anything.
  if (path != pref_path_) {
    return;
  }
  inner_ = BuildDictPolicyManagerFromPrefs();
}

// Not expected to run, because `prefs_` is held for the whole life of this object and the
// destructor removes the observer first. It only logs and leaves the state as it is.
void PrefsPolicyManager::OnServiceDestroyed(prefs::PrefService* /*service*/) {
  FERROW_LOG(ERROR) << "PrefsPolicyManager::OnServiceDestroyed() called but "
                       "we should be holding a reference to it.";
}

std::string PrefsPolicyManager::source() const {
  return pref_path_;
}

// Constant, so the source counts as active even when its dictionary is empty; a missing policy
// shows only as an empty answer to the single question.
bool PrefsPolicyManager::HasActiveDevicePolicies() const {
  return true;
}

// This getter and those after it, up to the proxy server, pass the inner source's answer on
// unchanged, so a value reflects the dictionary as of the last rebuild.
std::optional<bool> PrefsPolicyManager::GetCloudPolicyOverridesPlatformPolicy()
    const {
  return inner_->GetCloudPolicyOverridesPlatformPolicy();
}

std::optional<base::TimeDelta> PrefsPolicyManager::GetLastCheckPeriod() const {
  return inner_->GetLastCheckPeriod();
}

std::optional<updater::UpdatesSuppressedTimes>
PrefsPolicyManager::GetUpdatesSuppressedTimes() const {
  return inner_->GetUpdatesSuppressedTimes();
}

std::optional<std::string> PrefsPolicyManager::GetDownloadPreference() const {
  return inner_->GetDownloadPreference();
}

std::optional<int> PrefsPolicyManager::GetPackageCacheSizeLimit() const {
  return inner_->GetPackageCacheSizeLimit();
}

std::optional<int> PrefsPolicyManager::GetPackageCacheExpires() const {
  return inner_->GetPackageCacheExpires();
}

std::optional<int> PrefsPolicyManager::GetInstallPolicy(
    const std::string& app_id) const {
  return inner_->GetInstallPolicy(app_id);
}

std::optional<int> PrefsPolicyManager::GetUpdatePolicy(
    const std::string& app_id) const {
  return inner_->GetUpdatePolicy(app_id);
}

std::optional<std::string> PrefsPolicyManager::GetTargetVersionPrefix(
    const std::string& app_id) const {
  return inner_->GetTargetVersionPrefix(app_id);
}

std::optional<bool> PrefsPolicyManager::GetRollbackToTargetVersionAllowed(
    const std::string& app_id) const {
  return inner_->GetRollbackToTargetVersionAllowed(app_id);
}

std::optional<std::string> PrefsPolicyManager::GetZelDelay(
    const std::string& app_id) const {
  return inner_->GetZelDelay(app_id);
}

std::optional<int> PrefsPolicyManager::GetMajorVersionRollout(
    const std::string& app_id) const {
  return inner_->GetMajorVersionRollout(app_id);
}

std::optional<int> PrefsPolicyManager::GetMinorVersionRollout(
    const std::string& app_id) const {
  return inner_->GetMinorVersionRollout(app_id);
}

std::optional<std::string> PrefsPolicyManager::GetProxyMode() const {
  return inner_->GetProxyMode();
}

std::optional<std::string> PrefsPolicyManager::GetProxyPacUrl() const {
  return inner_->GetProxyPacUrl();
}

std::optional<std::string> PrefsPolicyManager::GetProxyServer() const {
  return inner_->GetProxyServer();
}

std::optional<std::string> PrefsPolicyManager::GetTargetChannel(
    const std::string& app_id) const {
  const std::optional<std::string> channel = inner_->GetTargetChannel(app_id);
  // Both the id and the channel must match exactly, including case. An absent channel compares
  // unequal to the text, so this application gets no channel when the dictionary names none.
  if (app_id == kLtsChannelApp && channel == "stable-lts") {
    FERROW_VLOG(2) << "replacing channel stable-lts with lts in "
                      "ferrow::PrefsPolicyManager";
    return "lts";
  }
  // Only an absent channel is filled in; an empty string in the dictionary counts as an answer and
  // is returned. The updater's own application therefore always gets some channel from this
  // source. The flag must be in the table with a string default.
  if (app_id == updater::kUpdaterAppId && !channel) {
    // The flag's default; a fetched value is the flag source's answer.
    return GetUpdaterFeatureFlagTable()
        .at(kUpdaterTargetChannelFlag)
        .GetString();
  }
  return channel;
}

std::optional<std::vector<std::string>>
PrefsPolicyManager::GetForceInstallApps() const {
  return inner_->GetForceInstallApps();
}

// Lists what the dictionary names. The default channel that GetTargetChannel supplies does not add
// the updater's own application to the list.
std::optional<std::vector<std::string>> PrefsPolicyManager::GetAppsWithPolicy()
    const {
  return inner_->GetAppsWithPolicy();
}

// Registers no observer, unlike PrefsPolicyManager: nothing is cached, so there is nothing to
// refresh.
FeatureFlagPolicyManager::FeatureFlagPolicyManager(
    base::SharedRef<updater::UpdaterPrefs> prefs)
    : prefs_(std::move(prefs)) {
  CHECK(prefs_);
}

FeatureFlagPolicyManager::~FeatureFlagPolicyManager() = default;

// Looks up application first, then policy. A missing application, a missing policy and a value of
// the wrong type all give no value, so a "TargetVersionPrefix" written as the number 120 is
// treated as not set. The type check is what lets callers use GetString or GetBool on the result
// without checking again.
std::optional<base::Value> FeatureFlagPolicyManager::FindOverride(
    const std::string& app_id,
    std::string_view policy,
    base::Value::Type type) const {
  const base::Value::Dict overrides =
      GetDictFeatureFlag(prefs_->GetPrefService(), kPolicyOverridesFlag);
  const base::Value::Dict* app = overrides.FindDict(app_id);
  if (!app) {
    return std::nullopt;
  }
  const base::Value* value = app->Find(policy);
  if (!value || value->type() != type) {
    return std::nullopt;
  }
  // `value` points into the local dictionary, which ends with this function, so a copy has to be
  // returned.
  return value->Clone();
}

std::string FeatureFlagPolicyManager::source() const {
  return kFeatureFlagPoliciesSource;
}

bool FeatureFlagPolicyManager::HasActiveDevicePolicies() const {
  return true;
}

// No value means that this source has no opinion, which is different from answering false. The
// other getters with a bare std::nullopt mean the same.
std::optional<bool>
FeatureFlagPolicyManager::GetCloudPolicyOverridesPlatformPolicy() const {
  return std::nullopt;
}

std::optional<base::TimeDelta> FeatureFlagPolicyManager::GetLastCheckPeriod()
    const {
  return std::nullopt;
}

std::optional<updater::UpdatesSuppressedTimes>
FeatureFlagPolicyManager::GetUpdatesSuppressedTimes() const {
  return std::nullopt;
}

std::optional<std::string> FeatureFlagPolicyManager::GetDownloadPreference()
    const {
  return std::nullopt;
}

std::optional<int> FeatureFlagPolicyManager::GetPackageCacheSizeLimit() const {
  return std::nullopt;
}

std::optional<int> FeatureFlagPolicyManager::GetPackageCacheExpires() const {
  return std::nullopt;
}

std::optional<int> FeatureFlagPolicyManager::GetInstallPolicy(
    const std::string& /*app_id*/) const {
  return std::nullopt;
}

std::optional<int> FeatureFlagPolicyManager::GetUpdatePolicy(
    const std::string& /*app_id*/) const {
  return std::nullopt;
}

std::optional<std::string> FeatureFlagPolicyManager::GetTargetVersionPrefix(
    const std::string& app_id) const {
  const std::optional<base::Value> value =
      FindOverride(app_id, "TargetVersionPrefix", base::Value::Type::kString);
  return value ? std::optional<std::string>(value->GetString()) : std::nullopt;
}

// An override of false is an answer of its own and forbids the rollback; only a missing or
// non-boolean value gives none.
std::optional<bool> FeatureFlagPolicyManager::GetRollbackToTargetVersionAllowed(
    const std::string& app_id) const {
  const std::optional<base::Value> value = FindOverride(
      app_id, "RollbackToTargetVersion", base::Value::Type::kBoolean);
  return value ? std::optional<bool>(value->GetBool()) : std::nullopt;
}

std::optional<std::string> FeatureFlagPolicyManager::GetZelDelay(
    const std::string& app_id) const {
  const std::optional<base::Value> value =
      FindOverride(app_id, "ZelDelay", base::Value::Type::kString);
  return value ? std::optional<std::string>(value->GetString()) : std::nullopt;
}

std::optional<int> FeatureFlagPolicyManager::GetMajorVersionRollout(
    const std::string& /*app_id*/) const {
  return std::nullopt;
}

std::optional<int> FeatureFlagPolicyManager::GetMinorVersionRollout(
    const std::string& /*app_id*/) const {
  return std::nullopt;
}

std::optional<std::string> FeatureFlagPolicyManager::GetProxyMode() const {
  return std::nullopt;
}

std::optional<std::string> FeatureFlagPolicyManager::GetProxyPacUrl() const {
  return std::nullopt;
}

std::optional<std::string> FeatureFlagPolicyManager::GetProxyServer() const {
  return std::nullopt;
}

std::optional<std::string> FeatureFlagPolicyManager::GetTargetChannel(
    const std::string& app_id) const {
  // The per-application override wins, for the updater's own application too: with an override of
  // "beta" and a channel flag of "dev", the updater gets "beta".
  if (std::optional<base::Value> value =
          FindOverride(app_id, "TargetChannel", base::Value::Type::kString)) {
    return value->GetString();
  }
  prefs::PrefService* const prefs = prefs_->GetPrefService();
  // A flag at its default is no answer here, so the default does not pass for a fetched value;
  // PrefsPolicyManager::GetTargetChannel hands out the default instead.
  if (app_id == updater::kUpdaterAppId &&
      !IsFeatureFlagAtDefault(prefs, kUpdaterTargetChannelFlag)) {
    return GetStringFeatureFlag(prefs, kUpdaterTargetChannelFlag);
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>>
FeatureFlagPolicyManager::GetForceInstallApps() const {
  return std::nullopt;
}

// Applications with overrides are not listed; their values are found only by asking with the
// application's id.
std::optional<std::vector<std::string>>
FeatureFlagPolicyManager::GetAppsWithPolicy() const {
  return std::nullopt;
}

}  // namespace ferrow
