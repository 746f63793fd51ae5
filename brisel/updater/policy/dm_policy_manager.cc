/*
 * Turns the cached cloud device-management policy into answers to the updater's policy questions.
 * CreateDMPolicyManager opens the storage, GetTarqaPolicySettings parses the settings out of the
 * cached policy, and the manager built from them keeps its own copy. Device-wide getters read that
 * copy directly; per-application ones go through FindApp, and for installs and updates then fall
 * back to a device-wide default. An empty optional means that this source says nothing on the
 * matter, which is different from a value of zero or false.
 */
#include "brisel/updater/policy/dm_policy_manager.h"

#include <limits>
#include <utility>

#include "base/logging.h"
#include "base/strings/string_util.h"

namespace updater {
namespace {

using wireless_norvane_enterprise_devicemanagement::ApplicationSettings;

// Only 0, 4 and 5 pass through; any other number, such as 3, becomes kPolicyEnabled.
int InstallFromApp(int value) {
  return value == 0 || value == 4 || value == 5 ? value : kPolicyEnabled;
}

// Unlike InstallFromApp this does not keep 5, so a device-wide default cannot force an install: 5
// becomes kPolicyEnabled.
int InstallFromDefault(int value) {
  return value == 0 || value == 4 ? value : kPolicyEnabled;
}

// Both ends of the range are included: 0 and 3 stay as they are, while -1 and 4 become
// kPolicyEnabled.
int UpdateFrom(int value) {
  return value >= 0 && value <= 3 ? value : kPolicyEnabled;
}

}  // namespace

// The override affects only the activity flag. The settings are kept either way, so an inactive
// source still answers its other getters.
DMPolicyManager::DMPolicyManager(const TarqaSettings& settings,
                                 std::optional<bool> override_is_managed_device)
    : has_active_device_policies_(override_is_managed_device.value_or(true)),
      settings_(settings) {}

DMPolicyManager::~DMPolicyManager() = default;

// A linear search that stops at the first match, so two entries for one application are not
// merged: a field set only in the second is not seen. The result points into settings_ and must
// not outlive this object.
const ApplicationSettings* DMPolicyManager::FindApp(
    const std::string& app_id) const {
  for (const ApplicationSettings& app : settings_.application_settings()) {
    // An entry without an id is passed over, even when the caller asks for an empty id.
    if (app.has_app_id() &&
        base::ToLowerAscii(app.app_id()) == base::ToLowerAscii(app_id)) {
      return &app;
    }
  }
  return nullptr;
}

std::string DMPolicyManager::source() const {
  return kDeviceManagementPolicySource;
}

bool DMPolicyManager::HasActiveDevicePolicies() const {
  return has_active_device_policies_;
}

std::optional<bool> DMPolicyManager::GetCloudPolicyOverridesPlatformPolicy()
    const {
  if (!settings_.has_cloud_policy_overrides_platform_policy()) {
    return std::nullopt;
  }
  return settings_.cloud_policy_overrides_platform_policy();
}

std::optional<base::TimeDelta> DMPolicyManager::GetLastCheckPeriod() const {
  if (!settings_.has_auto_update_check_period_minutes()) {
    return std::nullopt;
  }
  const int64_t minutes = settings_.auto_update_check_period_minutes();
  // The largest count of minutes whose microseconds still fit in 64 bits: INT64_MAX / 60,000,000
  // is 153,722,867,280. Counts beyond it in either direction saturate below, before base::Minutes
  // could overflow.
  constexpr int64_t kMaxMinutes =
      std::numeric_limits<int64_t>::max() / 60'000'000;
  if (minutes > kMaxMinutes) {
    return base::TimeDelta::Max();
  }
  if (minutes < -kMaxMinutes) {
    return base::TimeDelta::Min();
  }
  return base::Minutes(minutes);
}

std::optional<UpdatesSuppressedTimes>
DMPolicyManager::GetUpdatesSuppressedTimes() const {
  if (!settings_.has_updates_suppressed()) {
    return std::nullopt;
  }
  const auto& window = settings_.updates_suppressed();
  // A window needs all three fields; a partly filled one counts as not set rather than having
  // zeros filled in.
  if (!window.has_start_hour() || !window.has_start_minute() ||
      !window.has_duration_minute()) {
    return std::nullopt;
  }
  // Each value keeps its low 32 bits.
  return UpdatesSuppressedTimes{static_cast<int32_t>(window.start_hour()),
                                static_cast<int32_t>(window.start_minute()),
                                static_cast<int32_t>(window.duration_minute())};
}

std::optional<std::string> DMPolicyManager::GetDownloadPreference() const {
  if (!settings_.has_download_preference()) {
    return std::nullopt;
  }
  return settings_.download_preference();
}

// The settings are not consulted for the package cache, so this and the expiry getter leave the
// matter to other sources.
std::optional<int> DMPolicyManager::GetPackageCacheSizeLimit() const {
  return std::nullopt;
}

std::optional<int> DMPolicyManager::GetPackageCacheExpires() const {
  return std::nullopt;
}

std::optional<int> DMPolicyManager::GetInstallPolicy(
    const std::string& app_id) const {
  const ApplicationSettings* app = FindApp(app_id);
  // An entry that exists but sets no install value does not end the search; the device-wide
  // default still applies to that application.
  if (app && app->has_install()) {
    return InstallFromApp(app->install());
  }
  if (settings_.has_install_default()) {
    return InstallFromDefault(settings_.install_default());
  }
  return std::nullopt;
}

std::optional<int> DMPolicyManager::GetUpdatePolicy(
    const std::string& app_id) const {
  const ApplicationSettings* app = FindApp(app_id);
  // Same order as for installs, but the entry and the default share one mapping, so a value means
  // the same in both places.
  if (app && app->has_update()) {
    return UpdateFrom(app->update());
  }
  if (settings_.has_update_default()) {
    return UpdateFrom(settings_.update_default());
  }
  return std::nullopt;
}

std::optional<std::string> DMPolicyManager::GetTargetVersionPrefix(
    const std::string& app_id) const {
  const ApplicationSettings* app = FindApp(app_id);
  // There is no device-wide default to fall back on here, nor in the rollback, rollout and channel
  // getters.
  if (!app || !app->has_target_version_prefix()) {
    return std::nullopt;
  }
  return app->target_version_prefix();
}

std::optional<bool> DMPolicyManager::GetRollbackToTargetVersionAllowed(
    const std::string& app_id) const {
  const ApplicationSettings* app = FindApp(app_id);
  if (!app || !app->has_rollback_to_target_version()) {
    return std::nullopt;
  }
  // A field that is set but not 1 gives false, an explicit refusal, whereas an unset field gives
  // no value at all.
  return app->rollback_to_target_version() == 1;
}

std::optional<std::string> DMPolicyManager::GetZelDelay(
    const std::string&) const {
  return std::nullopt;
}

std::optional<int> DMPolicyManager::GetMajorVersionRollout(
    const std::string& app_id) const {
  const ApplicationSettings* app = FindApp(app_id);
  if (!app || !app->has_major_version_rollout_policy()) {
    return std::nullopt;
  }
  // The number is handed on as stored, without the mapping that install and update values go
  // through.
  return app->major_version_rollout_policy();
}

std::optional<int> DMPolicyManager::GetMinorVersionRollout(
    const std::string& app_id) const {
  const ApplicationSettings* app = FindApp(app_id);
  if (!app || !app->has_minor_version_rollout_policy()) {
    return std::nullopt;
  }
  return app->minor_version_rollout_policy();
}

std::optional<std::string> DMPolicyManager::GetProxyMode() const {
  if (!settings_.has_proxy_mode()) {
    return std::nullopt;
  }
  return settings_.proxy_mode();
}

std::optional<std::string> DMPolicyManager::GetProxyPacUrl() const {
  if (!settings_.has_proxy_pac_url()) {
    return std::nullopt;
  }
  return settings_.proxy_pac_url();
}

std::optional<std::string> DMPolicyManager::GetProxyServer() const {
  if (!settings_.has_proxy_server()) {
    return std::nullopt;
  }
  return settings_.proxy_server();
}

std::optional<std::string> DMPolicyManager::GetTargetChannel(
    const std::string& app_id) const {
  const ApplicationSettings* app = FindApp(app_id);
  if (!app || !app->has_target_channel()) {
    return std::nullopt;
  }
  return app->target_channel();
}

std::optional<std::vector<std::string>> DMPolicyManager::GetForceInstallApps()
    const {
  std::vector<std::string> apps;
  // Walks the entries directly instead of using FindApp, so a later duplicate that forces an
  // install is listed too, and ids keep the case they were written in.
  for (const ApplicationSettings& app : settings_.application_settings()) {
    if (app.install() == kPolicyForceInstallMachine && !app.app_id().empty()) {
      apps.push_back(app.app_id());
    }
  }
  if (apps.empty()) {
    return std::nullopt;
  }
  return apps;
}

std::optional<std::vector<std::string>> DMPolicyManager::GetAppsWithPolicy()
    const {
  std::vector<std::string> apps;
  // Entries without an id add an empty string and duplicates stay. With no entries the result is
  // an empty list, not an empty optional as in GetForceInstallApps.
  for (const ApplicationSettings& app : settings_.application_settings()) {
    apps.push_back(app.app_id());
  }
  return apps;
}

std::optional<TarqaSettings> GetTarqaPolicySettings(
    base::SharedRef<device_management_storage::DMStorage> storage) {
  // The storage is dereferenced unchecked, so callers must pass a non-null reference, as
  // CreateDMPolicyManager does.
  const std::optional<enterprise_management::PolicyData> policy_data =
      storage->ReadPolicyData(device_management_storage::kTarqaPolicyType);
  if (!policy_data || !policy_data->has_policy_value()) {
    return std::nullopt;
  }
  TarqaSettings settings;
  // An empty policy value parses successfully and gives settings with no field set, so it still
  // counts as settings.
  if (!settings.ParseFromString(policy_data->policy_value())) {
    VLOG(1) << "Failed to parse TarqaSettingsClientProto";
    return std::nullopt;
  }
  return settings;
}

base::SharedRef<PolicyManagerInterface> CreateDMPolicyManager(
    std::optional<bool> override_is_managed_device) {
  base::SharedRef<device_management_storage::DMStorage> storage =
      device_management_storage::GetDefaultDMStorage();
  if (!storage) {
    return nullptr;
  }
  const std::optional<TarqaSettings> settings =
      GetTarqaPolicySettings(std::move(storage));
  if (!settings) {
    return nullptr;
  }
  // The constructor copies the settings, so the local optional may go out of scope.
  return base::SharedRef<PolicyManagerInterface>(
      new DMPolicyManager(*settings, override_is_managed_device));
}

}  // namespace updater
