// One source of enterprise policy. A source without an opinion on a policy
// answers with an empty optional; the policy service asks the sources in
// precedence order and merges their answers.
#ifndef BRISEL_UPDATER_POLICY_POLICY_MANAGER_INTERFACE_H_
#define BRISEL_UPDATER_POLICY_POLICY_MANAGER_INTERFACE_H_

#include <optional>
#include <string>
#include <vector>

#include "base/memory/ref_counted.h"
#include "base/time/time.h"
#include "brisel/updater/policy/updates_suppressed_times.h"

namespace updater {

// Install policy codes.
inline constexpr int kPolicyDisabled = 0;
inline constexpr int kPolicyEnabled = 1;
inline constexpr int kPolicyEnabledMachineOnly = 4;
inline constexpr int kPolicyForceInstallMachine = 5;
inline constexpr int kPolicyForceInstallUser = 6;
// Update policy codes besides 0 and 1.
inline constexpr int kPolicyManualUpdatesOnly = 2;
inline constexpr int kPolicyAutomaticUpdatesOnly = 3;

class PolicyManagerInterface
    : public base::ThreadSafeRefCounted<PolicyManagerInterface> {
 public:
  // The source's name in every status and report.
  virtual std::string source() const = 0;

  // Whether this source's values may be in force.
  virtual bool HasActiveDevicePolicies() const = 0;

  virtual std::optional<bool> GetCloudPolicyOverridesPlatformPolicy() const = 0;
  virtual std::optional<base::TimeDelta> GetLastCheckPeriod() const = 0;
  virtual std::optional<UpdatesSuppressedTimes> GetUpdatesSuppressedTimes()
      const = 0;
  virtual std::optional<std::string> GetDownloadPreference() const = 0;
  // Megabytes.
  virtual std::optional<int> GetPackageCacheSizeLimit() const = 0;
  // Days.
  virtual std::optional<int> GetPackageCacheExpires() const = 0;
  virtual std::optional<int> GetInstallPolicy(
      const std::string& app_id) const = 0;
  virtual std::optional<int> GetUpdatePolicy(
      const std::string& app_id) const = 0;
  virtual std::optional<std::string> GetTargetVersionPrefix(
      const std::string& app_id) const = 0;
  virtual std::optional<bool> GetRollbackToTargetVersionAllowed(
      const std::string& app_id) const = 0;
  virtual std::optional<std::string> GetZelDelay(
      const std::string& app_id) const = 0;
  virtual std::optional<int> GetMajorVersionRollout(
      const std::string& app_id) const = 0;
  virtual std::optional<int> GetMinorVersionRollout(
      const std::string& app_id) const = 0;
  virtual std::optional<std::string> GetProxyMode() const = 0;
  virtual std::optional<std::string> GetProxyPacUrl() const = 0;
  virtual std::optional<std::string> GetProxyServer() const = 0;
  virtual std::optional<std::string> GetTargetChannel(
      const std::string& app_id) const = 0;
  virtual std::optional<std::vector<std::string>> GetForceInstallApps()
      const = 0;
  virtual std::optional<std::vector<std::string>> GetAppsWithPolicy()
      const = 0;

 protected:
  friend class base::ThreadSafeRefCounted<PolicyManagerInterface>;
  virtual ~PolicyManagerInterface() = default;
};

}  // namespace updater

#endif  // BRISEL_UPDATER_POLICY_POLICY_MANAGER_INTERFACE_H_
