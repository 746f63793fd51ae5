// The policy source whose policies are the entries of one dictionary: each
// key is a lower-case policy name, per-application names end with the
// application id. The external constants' policy dictionary is one; the
// group-policy source is one over the registry's values.
#ifndef BRISEL_UPDATER_POLICY_POLICY_MANAGER_H_
#define BRISEL_UPDATER_POLICY_POLICY_MANAGER_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/memory/ref_counted.h"
#include "base/values.h"
#include "brisel/updater/policy/policy_manager_interface.h"
#include "brisel/updater/updater_scope.h"

namespace updater {

inline constexpr char kDictValuePolicySource[] = "DictValuePolicy";

class PolicyManager : public PolicyManagerInterface {
 public:
  // Install keys of `scope`'s forced-install code make the forced list.
  PolicyManager(base::Value::Dict policies, UpdaterScope scope);
  PolicyManager(const PolicyManager&) = delete;
  PolicyManager& operator=(const PolicyManager&) = delete;

  std::string source() const override;
  bool HasActiveDevicePolicies() const override;
  std::optional<bool> GetCloudPolicyOverridesPlatformPolicy() const override;
  std::optional<base::TimeDelta> GetLastCheckPeriod() const override;
  std::optional<UpdatesSuppressedTimes> GetUpdatesSuppressedTimes()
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

 protected:
  ~PolicyManager() override;

 private:
  // Lookups lower-case the whole name first; a value of another type reads
  // as not set.
  std::optional<int> GetInt(std::string_view name) const;
  std::optional<std::string> GetString(std::string_view name) const;
  std::optional<int> GetAppInt(std::string_view prefix,
                               const std::string& app_id) const;
  std::optional<std::string> GetAppString(std::string_view prefix,
                                          const std::string& app_id) const;

  const base::Value::Dict policies_;
  std::vector<std::string> force_install_apps_;
};

// None for an empty dictionary. Runs in the process's scope.
base::SharedRef<PolicyManagerInterface> CreateDictPolicyManager(
    base::Value::Dict policies);

}  // namespace updater

#endif  // BRISEL_UPDATER_POLICY_POLICY_MANAGER_H_
