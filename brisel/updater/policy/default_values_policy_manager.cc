/*
 * Answers policy queries with fixed built-in values, and with nullopt where there is no default to
 * offer. The class keeps no state and reads no settings, so an answer does not change during a
 * run. Callers get it only as a PolicyManagerInterface, through the create function at the end.
 */
#include "brisel/updater/policy/default_values_policy_manager.h"

namespace updater {
namespace {

class DefaultValuesPolicyManager : public PolicyManagerInterface {
 public:
  std::string source() const override { return kDefaultValuesPolicySource; }
  // True without any check, so a caller that passes over managers with no active policies still
  // keeps the defaults.
  bool HasActiveDevicePolicies() const override { return true; }
  std::optional<bool> GetCloudPolicyOverridesPlatformPolicy() const override {
    // No value is not the same as false: it leaves the question open.
    return std::nullopt;
  }
  std::optional<base::TimeDelta> GetLastCheckPeriod() const override {
    // 270 minutes is four and a half hours.
    return base::Minutes(270);
  }
  std::optional<UpdatesSuppressedTimes> GetUpdatesSuppressedTimes()
      const override {
    return std::nullopt;
  }
  std::optional<std::string> GetDownloadPreference() const override {
    return std::nullopt;
  }
  std::optional<int> GetPackageCacheSizeLimit() const override {
    return std::nullopt;
  }
  std::optional<int> GetPackageCacheExpires() const override {
    return std::nullopt;
  }
  std::optional<int> GetInstallPolicy(const std::string&) const override {
    // The argument is ignored, so every app gets the same answer, as in GetUpdatePolicy.
    return kPolicyEnabled;
  }
  std::optional<int> GetUpdatePolicy(const std::string&) const override {
    return kPolicyEnabled;
  }
  std::optional<std::string> GetTargetVersionPrefix(
      const std::string&) const override {
    return std::nullopt;
  }
  std::optional<bool> GetRollbackToTargetVersionAllowed(
      const std::string&) const override {
    // An explicit false, unlike the nullopt answers around it: rollback is decided here as not
    // allowed.
    return false;
  }
  std::optional<std::string> GetZelDelay(const std::string&) const override {
    return std::nullopt;
  }
  std::optional<int> GetMajorVersionRollout(const std::string&) const override {
    return std::nullopt;
  }
  std::optional<int> GetMinorVersionRollout(const std::string&) const override {
    return std::nullopt;
  }
  std::optional<std::string> GetProxyMode() const override {
    return std::nullopt;
  }
  std::optional<std::string> GetProxyPacUrl() const override {
    return std::nullopt;
  }
  std::optional<std::string> GetProxyServer() const override {
    return std::nullopt;
  }
  std::optional<std::string> GetTargetChannel(
      const std::string&) const override {
    return std::nullopt;
  }
  std::optional<std::vector<std::string>> GetForceInstallApps()
      const override {
    return std::nullopt;
  }
  std::optional<std::vector<std::string>> GetAppsWithPolicy() const override {
    return std::nullopt;
  }

 private:
  // Private, so holders let go of their reference instead of deleting the object.
  ~DefaultValuesPolicyManager() override = default;
};

}  // namespace

base::SharedRef<PolicyManagerInterface> CreateDefaultValuesPolicyManager() {
  return base::SharedRef<PolicyManagerInterface>(
      new DefaultValuesPolicyManager());
}

}  // namespace updater
