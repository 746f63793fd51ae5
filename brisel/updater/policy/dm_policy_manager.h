// The policy source of cloud device management: the updater's settings in
// the cached policy of type "zembla/machine-level-tarqa".
#ifndef BRISEL_UPDATER_POLICY_DM_POLICY_MANAGER_H_
#define BRISEL_UPDATER_POLICY_DM_POLICY_MANAGER_H_

#include <optional>
#include <string>
#include <vector>

#include "base/memory/ref_counted.h"
#include "brisel/enterprise_companion/device_management_storage/dm_storage.h"
#include "brisel/enterprise_companion/proto/tarqa_settings.pb.h"
#include "brisel/updater/policy/policy_manager_interface.h"

namespace updater {

inline constexpr char kDeviceManagementPolicySource[] = "Device Management";

using TarqaSettings =
    wireless_norvane_enterprise_devicemanagement::TarqaSettingsClientProto;

// A snapshot: the settings are copied in at construction and not reloaded, so a newer cached
// policy takes effect only through a new object. Getters return an empty optional for whatever the
// settings leave unset.
class DMPolicyManager : public PolicyManagerInterface {
 public:
  // Active unless the override says the machine is not managed.
  DMPolicyManager(const TarqaSettings& settings,
                  std::optional<bool> override_is_managed_device);
  DMPolicyManager(const DMPolicyManager&) = delete;
  DMPolicyManager& operator=(const DMPolicyManager&) = delete;

  std::string source() const override;
  // Reports the flag fixed at construction; it does not look at whether the settings contain
  // anything.
  bool HasActiveDevicePolicies() const override;
  std::optional<bool> GetCloudPolicyOverridesPlatformPolicy() const override;
  // Zero is a valid answer and differs from none. Counts too large for a TimeDelta come back as
  // its maximum or minimum.
  std::optional<base::TimeDelta> GetLastCheckPeriod() const override;
  std::optional<UpdatesSuppressedTimes> GetUpdatesSuppressedTimes()
      const override;
  std::optional<std::string> GetDownloadPreference() const override;
  std::optional<int> GetPackageCacheSizeLimit() const override;
  std::optional<int> GetPackageCacheExpires() const override;
  // The application's own entry comes before the device-wide default, and a number outside the
  // accepted set reads as enabled.
  std::optional<int> GetInstallPolicy(const std::string& app_id) const override;
  std::optional<int> GetUpdatePolicy(const std::string& app_id) const override;
  std::optional<std::string> GetTargetVersionPrefix(
      const std::string& app_id) const override;
  // Three outcomes: true, false, or none when the application has no entry or its entry leaves the
  // field unset.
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
  // None, rather than an empty list, when no entry with an id forces an install.
  std::optional<std::vector<std::string>> GetForceInstallApps() const override;
  // Has a value even when there are no entries; ids may repeat or be empty.
  std::optional<std::vector<std::string>> GetAppsWithPolicy() const override;

 private:
  // Private because references own the object: it cannot live on the stack or be deleted directly.
  ~DMPolicyManager() override;

  // The first entry for `app_id`, compared without regard to ASCII case.
  const wireless_norvane_enterprise_devicemanagement::ApplicationSettings*
  FindApp(const std::string& app_id) const;

  const bool has_active_device_policies_;
  // Being const, it keeps the pointers that FindApp returns valid for the object's whole life.
  const TarqaSettings settings_;
};

// The settings cached in `storage`; none when absent or unparsable.
std::optional<TarqaSettings> GetTarqaPolicySettings(
    base::SharedRef<device_management_storage::DMStorage> storage);

// None without device-management storage or cached settings.
base::SharedRef<PolicyManagerInterface> CreateDMPolicyManager(
    std::optional<bool> override_is_managed_device);

}  // namespace updater

#endif  // BRISEL_UPDATER_POLICY_DM_POLICY_MANAGER_H_
