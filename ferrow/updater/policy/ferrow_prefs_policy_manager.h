// Two policy sources of the maker's: one whose policies come from a
// preference dictionary that the browser writes ("zel_policies"; keys are
// lower-case policy names followed by an application id in braces), which
// follows the preference so that a new dictionary takes effect at once; and
// one with the policy values of the updater's feature flags (four
// per-application overrides and the updater's own target channel), which
// the policy service consults only where no administrator has spoken.
// Created, told of changes and asked on the main sequence.
#ifndef FERROW_UPDATER_POLICY_FERROW_PREFS_POLICY_MANAGER_H_
#define FERROW_UPDATER_POLICY_FERROW_PREFS_POLICY_MANAGER_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/memory/ref_counted.h"
#include "base/values.h"
#include "brisel/updater/policy/policy_manager_interface.h"
#include "brisel/updater/updater_prefs.h"
#include "components/prefs/pref_observer.h"

namespace ferrow {

inline constexpr char kPoliciesPref[] = "zel_policies";
// The name of the source of the flags' policy values.
inline constexpr char kFeatureFlagPoliciesSource[] = "zel_feature_flags";

// The preference dictionary alone; the updater's own application gets the
// default of the updater channel flag when the dictionary names no channel.
class PrefsPolicyManager : public updater::PolicyManagerInterface,
                           public prefs::PrefObserver {
 public:
  // Observes every preference of `prefs` until it is destroyed.
  PrefsPolicyManager(std::string pref_path,
                     base::SharedRef<updater::UpdaterPrefs> prefs);
  PrefsPolicyManager(const PrefsPolicyManager&) = delete;
  PrefsPolicyManager& operator=(const PrefsPolicyManager&) = delete;

  // updater::PolicyManagerInterface:
  std::string source() const override;
  bool HasActiveDevicePolicies() const override;
  std::optional<bool> GetCloudPolicyOverridesPlatformPolicy() const override;
  std::optional<base::TimeDelta> GetLastCheckPeriod() const override;
  std::optional<updater::UpdatesSuppressedTimes> GetUpdatesSuppressedTimes()
      const override;
  std::optional<std::string> GetDownloadPreference() const override;
  std::optional<int> GetPackageCacheSizeLimit() const override;
  std::optional<int> GetPackageCacheExpires() const override;
  std::optional<int> GetInstallPolicy(const std::string& app_id) const override;
  std::optional<int> GetUpdatePolicy(const std::string& app_id) const override;
  std::optional<std::string> GetTargetVersionPrefix(
      const std::string& app_id) const override;
  std::optional<bool> GetRollbackToTargetVersionAllowed(
      const std::string& app_id) const override;
  std::optional<std::string> GetZelDelay(
      const std::string& app_id) const override;
  std::optional<int> GetMajorVersionRollout(
      const std::string& app_id) const override;
  std::optional<int> GetMinorVersionRollout(
      const std::string& app_id) const override;
  std::optional<std::string> GetProxyMode() const override;
  std::optional<std::string> GetProxyPacUrl() const override;
  std::optional<std::string> GetProxyServer() const override;
  std::optional<std::string> GetTargetChannel(
      const std::string& app_id) const override;
  std::optional<std::vector<std::string>> GetForceInstallApps() const override;
  std::optional<std::vector<std::string>> GetAppsWithPolicy() const override;

  // prefs::PrefObserver:
  void OnPrefChanged(prefs::PrefService* service,
                     std::string_view path) override;
  void OnServiceDestroyed(prefs::PrefService* service) override;

 private:
  ~PrefsPolicyManager() override;

  // A dictionary source over a copy of the preference dictionary.
  base::SharedRef<updater::PolicyManagerInterface>
  BuildDictPolicyManagerFromPrefs() const;
  void OnPoliciesPrefChanged(std::string_view path);

  const std::string pref_path_;
  const base::SharedRef<updater::UpdaterPrefs> prefs_;
  base::SharedRef<updater::PolicyManagerInterface> inner_;
};

// The policy values of the flags, read anew on every question: the
// override dictionary's "TargetVersionPrefix", "RollbackToTargetVersion",
// "ZelDelay" and "TargetChannel" of an application (each when of its type),
// and a fetched updater channel flag for the updater's own application. The
// flags arrive over TLS alone, unsigned, so they are the maker's word and no
// administrator's: the policy service lets this source answer only where
// neither group policy nor cloud policy does. Every other question has no
// answer.
class FeatureFlagPolicyManager : public updater::PolicyManagerInterface {
 public:
  explicit FeatureFlagPolicyManager(
      base::SharedRef<updater::UpdaterPrefs> prefs);
  FeatureFlagPolicyManager(const FeatureFlagPolicyManager&) = delete;
  FeatureFlagPolicyManager& operator=(const FeatureFlagPolicyManager&) = delete;

  // updater::PolicyManagerInterface:
  std::string source() const override;
  bool HasActiveDevicePolicies() const override;
  std::optional<bool> GetCloudPolicyOverridesPlatformPolicy() const override;
  std::optional<base::TimeDelta> GetLastCheckPeriod() const override;
  std::optional<updater::UpdatesSuppressedTimes> GetUpdatesSuppressedTimes()
      const override;
  std::optional<std::string> GetDownloadPreference() const override;
  std::optional<int> GetPackageCacheSizeLimit() const override;
  std::optional<int> GetPackageCacheExpires() const override;
  std::optional<int> GetInstallPolicy(const std::string& app_id) const override;
  std::optional<int> GetUpdatePolicy(const std::string& app_id) const override;
  std::optional<std::string> GetTargetVersionPrefix(
      const std::string& app_id) const override;
  std::optional<bool> GetRollbackToTargetVersionAllowed(
      const std::string& app_id) const override;
  std::optional<std::string> GetZelDelay(
      const std::string& app_id) const override;
  std::optional<int> GetMajorVersionRollout(
      const std::string& app_id) const override;
  std::optional<int> GetMinorVersionRollout(
      const std::string& app_id) const override;
  std::optional<std::string> GetProxyMode() const override;
  std::optional<std::string> GetProxyPacUrl() const override;
  std::optional<std::string> GetProxyServer() const override;
  std::optional<std::string> GetTargetChannel(
      const std::string& app_id) const override;
  std::optional<std::vector<std::string>> GetForceInstallApps() const override;
  std::optional<std::vector<std::string>> GetAppsWithPolicy() const override;

 private:
  ~FeatureFlagPolicyManager() override;

  // The override of `policy` for `app_id` when it has `type`.
  std::optional<base::Value> FindOverride(const std::string& app_id,
                                          std::string_view policy,
                                          base::Value::Type type) const;

  const base::SharedRef<updater::UpdaterPrefs> prefs_;
};

}  // namespace ferrow

#endif  // FERROW_UPDATER_POLICY_FERROW_PREFS_POLICY_MANAGER_H_
