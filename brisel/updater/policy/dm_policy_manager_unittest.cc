/*
 * Checks the device-management policy source at two levels. The DMPolicyManagerTest cases fill a
 * settings message in memory, or parse one from hand-written bytes, and compare what the getters
 * return. The CachedPolicyTest cases write a policy response into a temporary directory and read
 * it back through real storage with a fixed token, covering the path from file to settings.
 * Because a manager copies its settings, a test that changes the message must build a new source
 * before it can see the change.
 */
#include "brisel/updater/policy/dm_policy_manager.h"

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/strings/utf_string_conversions.h"
#include "brisel/enterprise_companion/device_management_storage/fixed_token_service_for_testing.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

namespace dm = wireless_norvane_enterprise_devicemanagement;
using device_management_storage::DMStorage;
using device_management_storage::FixedTokenService;

// Returned as a reference to the interface because the manager's destructor is private. Without a
// `managed` argument the source comes out active.
base::SharedRef<PolicyManagerInterface> Source(
    const TarqaSettings& settings,
    std::optional<bool> managed = std::nullopt) {
  return base::SharedRef<PolicyManagerInterface>(
      new DMPolicyManager(settings, managed));
}

// A null `app_id` leaves the field unset, which is how an entry without an id is made. The
// returned entry belongs to `settings`.
dm::ApplicationSettings* AddApp(TarqaSettings& settings, const char* app_id) {
  dm::ApplicationSettings* app = settings.add_application_settings();
  if (app_id) {
    app->set_app_id(app_id);
  }
  return app;
}

TEST(DMPolicyManagerTest, DeviceValues) {
  TarqaSettings settings;
  EXPECT_EQ(Source(settings)->source(), "Device Management");
  EXPECT_TRUE(Source(settings)->HasActiveDevicePolicies());
  EXPECT_FALSE(Source(settings, false)->HasActiveDevicePolicies());
  EXPECT_FALSE(Source(settings)->GetLastCheckPeriod());

  // Zero minutes is set deliberately: it must come back as a zero period, not as none the way the
  // unset field did above.
  settings.set_auto_update_check_period_minutes(0);
  settings.set_download_preference("cacheable");
  settings.set_proxy_mode("pac_script");
  settings.set_proxy_pac_url("http://pac/");
  settings.set_proxy_server("p:1");
  settings.set_cloud_policy_overrides_platform_policy(true);
  settings.mutable_updates_suppressed()->set_start_hour(22);
  settings.mutable_updates_suppressed()->set_start_minute(0);
  auto source = Source(settings);
  EXPECT_EQ(source->GetLastCheckPeriod(), base::TimeDelta());
  EXPECT_EQ(source->GetDownloadPreference(), "cacheable");
  EXPECT_EQ(source->GetProxyMode(), "pac_script");
  EXPECT_EQ(source->GetProxyPacUrl(), "http://pac/");
  EXPECT_EQ(source->GetProxyServer(), "p:1");
  EXPECT_EQ(source->GetCloudPolicyOverridesPlatformPolicy(), true);
  // Two of the three window fields.
  EXPECT_FALSE(source->GetUpdatesSuppressedTimes());
  EXPECT_FALSE(source->GetPackageCacheSizeLimit());
  EXPECT_FALSE(source->GetPackageCacheExpires());

  // 0x100000078 is 2^32 + 120, so keeping the low 32 bits leaves 0x78, or 120 minutes. This is
  // also the third field, which completes the window.
  settings.mutable_updates_suppressed()->set_duration_minute(0x100000078);
  // Far above the largest count of minutes that fits, so the period has to saturate instead of
  // wrapping around.
  settings.set_auto_update_check_period_minutes(INT64_MAX);
  source = Source(settings);
  EXPECT_EQ(source->GetUpdatesSuppressedTimes(),
            (UpdatesSuppressedTimes{22, 0, 0x78}));
  EXPECT_EQ(source->GetLastCheckPeriod(), base::TimeDelta::Max());
  // The negative end has its own branch: INT64_MIN lies below -kMaxMinutes and gives the minimum.
  settings.set_auto_update_check_period_minutes(INT64_MIN);
  EXPECT_EQ(Source(settings)->GetLastCheckPeriod(), base::TimeDelta::Min());
}

TEST(DMPolicyManagerTest, Applications) {
  TarqaSettings settings;
  // Read back as 0 below by every application that has no install value of its own.
  settings.set_install_default(dm::INSTALL_DEFAULT_DISABLED);
  dm::ApplicationSettings* forced = AddApp(settings, "{ABC}");
  forced->set_install(dm::INSTALL_FORCED);
  forced->set_target_channel("beta");
  forced->set_rollback_to_target_version(dm::ROLLBACK_ENABLED);
  forced->set_major_version_rollout_policy(dm::ROLLOUT_2);
  // A second entry for the same application is never looked at.
  AddApp(settings, "{abc}")->set_target_version_prefix("9.");
  // Forces an install but names no application: it must stay out of the forced list while still
  // adding an empty string to the list of applications with policy.
  AddApp(settings, nullptr)->set_install(dm::INSTALL_FORCED);
  dm::ApplicationSettings* other = AddApp(settings, "{def}");
  other->set_update(dm::MANUAL_UPDATES_ONLY);

  auto source = Source(settings);
  // The lower-case request matches the entry "{ABC}", whose own value 5 wins over the default of
  // 0.
  EXPECT_EQ(source->GetInstallPolicy("{abc}"), 5);
  // "{def}" has an entry without an install value and "{none}" has no entry; both end at the
  // default.
  EXPECT_EQ(source->GetInstallPolicy("{def}"), 0);
  EXPECT_EQ(source->GetInstallPolicy("{none}"), 0);
  EXPECT_EQ(source->GetUpdatePolicy("{def}"), 2);
  // The entry sets no update value and this message has no update default, so nothing is left to
  // answer with.
  EXPECT_FALSE(source->GetUpdatePolicy("{abc}"));
  EXPECT_EQ(source->GetTargetChannel("{Abc}"), "beta");
  EXPECT_FALSE(source->GetTargetVersionPrefix("{abc}"));
  EXPECT_EQ(source->GetRollbackToTargetVersionAllowed("{abc}"), true);
  // None rather than false, since the entry for "{def}" does not set the field.
  EXPECT_FALSE(source->GetRollbackToTargetVersionAllowed("{def}"));
  EXPECT_EQ(source->GetMajorVersionRollout("{abc}"), 2);
  EXPECT_FALSE(source->GetMinorVersionRollout("{abc}"));
  EXPECT_FALSE(source->GetZelDelay("{abc}"));
  // One id only, in the case it was written: the second entry does not force an install, and the
  // one without an id is skipped.
  EXPECT_EQ(source->GetForceInstallApps(),
            (std::vector<std::string>{"{ABC}"}));
  // All four entries in the order they were added, with the differently cased duplicate kept and
  // the missing id shown as an empty string.
  EXPECT_EQ(source->GetAppsWithPolicy(),
            (std::vector<std::string>{"{ABC}", "{abc}", "", "{def}"}));

  TarqaSettings defaults;
  // 4 and 3 are the largest numbers the two default mappings keep unchanged.
  defaults.set_install_default(dm::INSTALL_DEFAULT_ENABLED_MACHINE_ONLY);
  defaults.set_update_default(dm::AUTOMATIC_UPDATES_ONLY);
  EXPECT_EQ(Source(defaults)->GetInstallPolicy("{x}"), 4);
  EXPECT_EQ(Source(defaults)->GetUpdatePolicy("{x}"), 3);
  EXPECT_FALSE(Source(defaults)->GetForceInstallApps());
}

TEST(DMPolicyManagerTest, ValuesOutsideTheEnumerationsAreDropped) {
  // install_default (field 17) = 5, and an application whose update
  // (field 4) = 7, written by hand.
  const std::string app = std::string("\x0a\x03{a}\x20\x07", 7);
  // The entry's length goes in as a single byte, which works because its 7 bytes are below 128,
  // where a protobuf length would need a second byte.
  const std::string wire = std::string("\x88\x01\x05\x90\x01\x02", 6) +
                           "\x9a\x01" + std::string(1, app.size()) + app;
  TarqaSettings settings;
  ASSERT_TRUE(settings.ParseFromString(wire));
  // The parser accepts the message but leaves the field unset, so the getters never see the 5 and
  // it is not mapped to kPolicyEnabled.
  EXPECT_FALSE(settings.has_install_default());
  ASSERT_EQ(settings.application_settings_size(), 1);
  EXPECT_FALSE(settings.application_settings(0).has_update());
  // The application falls back to update_default.
  EXPECT_EQ(Source(settings)->GetUpdatePolicy("{a}"), 2);
  // Neither the entry nor the device-wide default holds an install value after parsing, so there
  // is no policy instead of an enabled one.
  EXPECT_FALSE(Source(settings)->GetInstallPolicy("{a}"));
  TarqaSettings empty;
  // No field is required, so zero bytes form a valid message.
  EXPECT_TRUE(empty.ParseFromString(""));
}

// Gives each test its own directory, which WriteResponse fills and Storage reads, so no test sees
// another's cached policy.
class CachedPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(root_.CreateUniqueTempDir()); }

  // Builds a new storage over the same directory on each call, so one test can read the same file
  // under different tokens.
  base::SharedRef<DMStorage> Storage(const std::string& dm_token) {
    return device_management_storage::CreateDMStorage(
        root_.GetPath(), std::make_unique<FixedTokenService>(dm_token));
  }
  void WriteResponse(const std::string& bytes) {
    // The storage looks for a policy in a directory named after the Base64 form of its type, so
    // the test has to build the same name.
    const base::FilePath directory = root_.GetPath().Append(
        base::ConvertUTF8ToWide(base::Base64Encode(
            std::string(device_management_storage::kTarqaPolicyType))));
    ASSERT_TRUE(base::CreateDirectory(directory));
    ASSERT_TRUE(base::WriteFile(
        directory.Append(L"PolicyFetchResponse"),
        std::span<const uint8_t>(
            reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
  }
  // Nests the messages the way the cache holds them: settings bytes inside PolicyData, inside a
  // PolicyFetchResponse. With `with_value` false the value stays unset, which is not the same as
  // set to an empty string.
  static std::string Response(const std::string& policy_value,
                              bool with_value = true) {
    enterprise_management::PolicyData data;
    data.set_policy_type(device_management_storage::kTarqaPolicyType);
    data.set_timestamp(1234);
    if (with_value) {
      data.set_policy_value(policy_value);
    }
    enterprise_management::PolicyFetchResponse response;
    response.set_policy_data(data.SerializeAsString());
    return response.SerializeAsString();
  }

  base::TempDirScope root_;
};

TEST_F(CachedPolicyTest, ReadsTheCachedSettings) {
  TarqaSettings settings;
  settings.set_auto_update_check_period_minutes(45);
  WriteResponse(Response(settings.SerializeAsString()));
  const std::optional<TarqaSettings> read =
      GetTarqaPolicySettings(Storage("token"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->auto_update_check_period_minutes(), 45);
  // The timestamp comes from the enclosing PolicyData, so this checks that the outer message
  // survived as well as the settings.
  EXPECT_EQ(Storage("token")
                ->ReadPolicyData(device_management_storage::kTarqaPolicyType)
                ->timestamp(),
            1234);
}

TEST_F(CachedPolicyTest, NothingUsableGivesNoSettings) {
  // No token, a deregistered device, no file.
  EXPECT_FALSE(GetTarqaPolicySettings(Storage("")));
  EXPECT_FALSE(GetTarqaPolicySettings(Storage("token")));
  // Settings with no field set serialize to zero bytes, but the policy value is still present. The
  // valid token below therefore gets settings, while the invalid one gets none from the same file.
  WriteResponse(Response(TarqaSettings().SerializeAsString()));
  EXPECT_FALSE(GetTarqaPolicySettings(Storage("INVALID_DM_TOKEN")));
  EXPECT_TRUE(GetTarqaPolicySettings(Storage("token")));
  // No policy value; a policy value that is not settings; no response.
  WriteResponse(Response("", /*with_value=*/false));
  EXPECT_FALSE(GetTarqaPolicySettings(Storage("token")));
  // The outer messages are well formed here, so the failure comes from parsing the settings
  // themselves.
  WriteResponse(Response("\xff\xff\xff"));
  EXPECT_FALSE(GetTarqaPolicySettings(Storage("token")));
  WriteResponse("");
  EXPECT_FALSE(GetTarqaPolicySettings(Storage("token")));
  WriteResponse("\x1a\x05\x01");
  EXPECT_FALSE(GetTarqaPolicySettings(Storage("token")));
}

// Damaged cached responses: each gets a verdict, none crashes.
TEST_F(CachedPolicyTest, DamagedResponses) {
  TarqaSettings settings;
  settings.set_auto_update_check_period_minutes(45);
  settings.set_proxy_mode("direct");
  AddApp(settings, "{abc}")->set_install(dm::INSTALL_FORCED);
  const std::string valid = Response(settings.SerializeAsString());
  // The fixed seed makes each run damage the bytes in the same way, so a failure can be
  // reproduced.
  std::mt19937 random(113);
  int parsed = 0;
  auto storage = Storage("token");
  for (int i = 0; i < 1500; ++i) {
    std::string damaged = valid;
    // One to four edits, each of which overwrites a byte, erases up to four, or inserts one.
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) {
      const size_t at = random() % damaged.size();
      switch (random() % 3) {
        case 0:
          damaged[at] = static_cast<char>(random());
          break;
        case 1:
          // The count may reach past the end; erase then stops at the end of the string.
          damaged.erase(at, 1 + random() % 4);
          break;
        default:
          damaged.insert(at, 1, static_cast<char>(random()));
      }
      // Keeps the string non-empty, because the next edit takes a remainder by its size and
      // indexes into it.
      if (damaged.empty()) {
        damaged.push_back('\x01');
      }
    }
    WriteResponse(damaged);
    const std::optional<TarqaSettings> read = GetTarqaPolicySettings(storage);
    if (read) {
      ++parsed;
      // Whatever parsed is usable as a source.
      Source(*read)->GetAppsWithPolicy();
    }
  }
  // Makes sure some damaged responses still parsed; otherwise the check inside the loop would
  // never have run.
  EXPECT_GT(parsed, 0);
}

}  // namespace
}  // namespace updater
