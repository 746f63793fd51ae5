/*
 * Answers policy queries from one dictionary that is fixed at construction. The constructor scans
 * the keys once to collect the applications whose install code forces installation in the given
 * scope. The other getters look their value up when called, through GetInt and GetString, which
 * lower-case the requested name, so callers may spell names and application ids in any ASCII case.
 * An absent entry gives an empty optional; install and update policies first fall back to their
 * default entry. Nothing is written after construction.
 */
#include "brisel/updater/policy/policy_manager.h"

#include <algorithm>
#include <utility>

#include "base/logging.h"
#include "base/strings/string_util.h"

namespace updater {
namespace {

// The constructor compares the two install constants with the raw keys, so they have to stay
// lower-case. The spelling of the names below matters less, as they are lower-cased before use.
constexpr std::string_view kInstallPrefix = "install";
constexpr std::string_view kInstallDefault = "installdefault";
constexpr std::string_view kUpdatePrefix = "update";
constexpr std::string_view kUpdateDefault = "updatedefault";

// Names that begin with "update" but name no application.
constexpr std::string_view kSuppressionNames[] = {
    "UpdatesSuppressedStartHour", "UpdatesSuppressedStartMin",
    "UpdatesSuppressedDurationMin"};

// The per-application prefixes, in the order GetAppsWithPolicy tests them.
constexpr std::string_view kAppPrefixes[] = {
    kInstallDefault,         kInstallPrefix,     kUpdateDefault,
    kUpdatePrefix,           "targetversionprefix", "targetchannel",
    "rollbacktotargetversion", "zeldelay",        "MajorVersionRollout",
    "MinorVersionRollout"};

}  // namespace

PolicyManager::PolicyManager(base::Value::Dict policies, UpdaterScope scope)
    : policies_(std::move(policies)) {
  // Just one code counts per scope: 5 for system, 6 for user. An entry with the other scope's code
  // is still returned by GetInstallPolicy but does not enter the forced list.
  const int forced = scope == UpdaterScope::kSystem
                         ? kPolicyForceInstallMachine
                         : kPolicyForceInstallUser;
  for (const auto [key, value] : policies_) {
    // Such a key stays in the dictionary, but lookups ask for lower-case names and so cannot match
    // it. Here it is kept out of the forced list too.
    if (key != base::ToLowerAscii(key)) {
      VLOG(1) << "Policy [" << key
              << "] is ignored because it's not all lower-case.";
      continue;
    }
    // The size test drops a bare "install", which would give an empty id. The "installdefault"
    // test keeps the default entry from being taken for an application called "default". With code
    // 5 in system scope, "install{sys}" yields "{sys}".
    if (key.size() > kInstallPrefix.size() && key.starts_with(kInstallPrefix) &&
        !key.starts_with(kInstallDefault) && value.is_int() &&
        value.GetInt() == forced) {
      force_install_apps_.push_back(key.substr(kInstallPrefix.size()));
    }
  }
}

PolicyManager::~PolicyManager() = default;

std::string PolicyManager::source() const {
  return kDictValuePolicySource;
}

bool PolicyManager::HasActiveDevicePolicies() const {
  return true;
}

std::optional<int> PolicyManager::GetInt(std::string_view name) const {
  // Lower-casing covers the whole name, application id included, so "install{ABC}" finds the entry
  // "install{abc}".
  return policies_.FindInt(base::ToLowerAscii(name));
}

std::optional<std::string> PolicyManager::GetString(
    std::string_view name) const {
  // FindString points into the dictionary or is null, so the string is copied out and the caller's
  // result does not depend on this object's lifetime.
  const std::string* value = policies_.FindString(base::ToLowerAscii(name));
  return value ? std::optional<std::string>(*value) : std::nullopt;
}

std::optional<int> PolicyManager::GetAppInt(std::string_view prefix,
                                            const std::string& app_id) const {
  return GetInt(std::string(prefix) + app_id);
}

std::optional<std::string> PolicyManager::GetAppString(
    std::string_view prefix,
    const std::string& app_id) const {
  return GetString(std::string(prefix) + app_id);
}

std::optional<bool> PolicyManager::GetCloudPolicyOverridesPlatformPolicy()
    const {
  // Any nonzero number means true, so 2 does as well. An entry of 0 gives a set false, which
  // differs from having no entry.
  const std::optional<int> value = GetInt("CloudPolicyOverridesPlatformPolicy");
  return value ? std::optional<bool>(*value != 0) : std::nullopt;
}

std::optional<base::TimeDelta> PolicyManager::GetLastCheckPeriod() const {
  // The number is not range-checked: 0 gives a zero period and -5 a negative one, so limits are
  // left to the caller.
  const std::optional<int> minutes = GetInt("AutoUpdateCheckPeriodMinutes");
  return minutes ? std::optional<base::TimeDelta>(base::Minutes(*minutes))
                 : std::nullopt;
}

std::optional<UpdatesSuppressedTimes>
PolicyManager::GetUpdatesSuppressedTimes() const {
  // Read by position, so the order of kSuppressionNames must stay hour, minute, duration.
  const std::optional<int> hour = GetInt(kSuppressionNames[0]);
  const std::optional<int> minute = GetInt(kSuppressionNames[1]);
  const std::optional<int> duration = GetInt(kSuppressionNames[2]);
  // The three values only make sense together; if one is absent or not an integer, the whole
  // window counts as not set.
  if (!hour || !minute || !duration) {
    return std::nullopt;
  }
  return UpdatesSuppressedTimes{*hour, *minute, *duration};
}

std::optional<std::string> PolicyManager::GetDownloadPreference() const {
  return GetString("DownloadPreference");
}

std::optional<int> PolicyManager::GetPackageCacheSizeLimit() const {
  return GetInt("PackageCacheSizeLimit");
}

std::optional<int> PolicyManager::GetPackageCacheExpires() const {
  return GetInt("PackageCacheLifeLimit");
}

std::optional<int> PolicyManager::GetInstallPolicy(
    const std::string& app_id) const {
  const std::optional<int> value = GetAppInt(kInstallPrefix, app_id);
  // The test is whether the optional is set, not its number, so an application's own 0 wins over
  // the default entry.
  return value ? value : GetInt(kInstallDefault);
}

std::optional<int> PolicyManager::GetUpdatePolicy(
    const std::string& app_id) const {
  const std::optional<int> value = GetAppInt(kUpdatePrefix, app_id);
  // Same fallback as for installs: with "updatedefault" at 3 and "update{abc}" at 0, "{abc}" gets
  // 0 and other applications get 3.
  return value ? value : GetInt(kUpdateDefault);
}

std::optional<std::string> PolicyManager::GetTargetVersionPrefix(
    const std::string& app_id) const {
  return GetAppString("targetversionprefix", app_id);
}

std::optional<bool> PolicyManager::GetRollbackToTargetVersionAllowed(
    const std::string& app_id) const {
  const std::optional<int> value =
      GetAppInt("rollbacktotargetversion", app_id);
  return value ? std::optional<bool>(*value != 0) : std::nullopt;
}

std::optional<std::string> PolicyManager::GetZelDelay(
    const std::string& app_id) const {
  return GetAppString("zeldelay", app_id);
}

std::optional<int> PolicyManager::GetMajorVersionRollout(
    const std::string& app_id) const {
  return GetAppInt("MajorVersionRollout", app_id);
}

std::optional<int> PolicyManager::GetMinorVersionRollout(
    const std::string& app_id) const {
  return GetAppInt("MinorVersionRollout", app_id);
}

std::optional<std::string> PolicyManager::GetProxyMode() const {
  return GetString("ProxyMode");
}

std::optional<std::string> PolicyManager::GetProxyPacUrl() const {
  return GetString("ProxyPacUrl");
}

std::optional<std::string> PolicyManager::GetProxyServer() const {
  return GetString("ProxyServer");
}

std::optional<std::string> PolicyManager::GetTargetChannel(
    const std::string& app_id) const {
  return GetAppString("targetchannel", app_id);
}

std::optional<std::vector<std::string>> PolicyManager::GetForceInstallApps()
    const {
  // An empty list is reported as no opinion, unlike GetAppsWithPolicy, which returns a set but
  // empty vector.
  if (force_install_apps_.empty()) {
    return std::nullopt;
  }
  return force_install_apps_;
}

std::optional<std::vector<std::string>> PolicyManager::GetAppsWithPolicy()
    const {
  // Without this exclusion "updatessuppressedstarthour" would match the "update" prefix and list
  // an application named "ssuppressedstarthour".
  std::vector<std::string> excluded;
  for (std::string_view name : kSuppressionNames) {
    excluded.push_back(base::ToLowerAscii(name));
  }
  std::vector<std::string> apps;
  for (const auto [key, value] : policies_) {
    if (std::find(excluded.begin(), excluded.end(), key) != excluded.end()) {
      continue;
    }
    // No stop at the first prefix: "installdefault" also names "default".
    for (std::string_view prefix : kAppPrefixes) {
      // The table holds mixed-case names such as "MajorVersionRollout", which could not match a
      // lower-case key as written.
      const std::string lower = base::ToLowerAscii(prefix);
      if (key.starts_with(lower)) {
        // Nothing is deduplicated: an application with both an install and an update entry is
        // listed twice. For "installdefault" the first prefix adds an empty name and the second
        // adds "default".
        apps.push_back(key.substr(lower.size()));
      }
    }
  }
  return apps;
}

base::SharedRef<PolicyManagerInterface> CreateDictPolicyManager(
    base::Value::Dict policies) {
  // Callers have to test the result, since an empty dictionary yields a null reference instead of
  // a source with no opinions.
  if (policies.empty()) {
    return nullptr;
  }
  return base::SharedRef<PolicyManagerInterface>(
      new PolicyManager(std::move(policies), GetUpdaterScope()));
}

}  // namespace updater
