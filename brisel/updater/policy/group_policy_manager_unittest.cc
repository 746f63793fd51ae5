/*
 * Checks the group-policy source against the real registry and its value conversion against raw
 * bytes. The fixture tests write values under the machine's policy key, then build a source, which
 * reads the key at that moment, so each write has to come before Load. The GroupPolicyValueTest
 * cases call the conversion directly and leave the registry alone.
 */
#include "brisel/updater/policy/group_policy_manager.h"

#include <windows.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/test/scoped_thread_pool.h"
#include "base/win/registry.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

// The machine's policy key, emptied before and after each test.
class GroupPolicyManagerTest : public ::testing::Test {
 protected:
  // Clearing first removes values left by a run that ended before its TearDown. Creating the key
  // under HKEY_LOCAL_MACHINE needs administrator rights.
  void SetUp() override {
    Clear();
    ASSERT_EQ(key_.Create(HKEY_LOCAL_MACHINE, kGroupPolicyKey,
                          KEY_ALL_ACCESS),
              ERROR_SUCCESS);
  }
  void TearDown() override {
    // Closed before the tree is deleted, since Windows keeps a deleted key around until its last
    // handle is closed.
    key_.Close();
    Clear();
  }
  static void Clear() {
    base::win::DeleteKeyTree(HKEY_LOCAL_MACHINE, kGroupPolicyKey, 0);
  }

  // Goes through the constructor that reads the registry, so the source holds the values present
  // at this call and misses later writes.
  base::SharedRef<PolicyManagerInterface> Load(std::optional<bool> managed) {
    return base::SharedRef<PolicyManagerInterface>(
        new GroupPolicyManager(managed));
  }

  // Holds the group-policy section on an enrolled machine.
  base::test::ScopedThreadPool thread_pool_;
  base::win::RegistryKey key_;
};

TEST_F(GroupPolicyManagerTest, ReadsTheMachinePolicyKey) {
  ASSERT_EQ(key_.WriteValueDW(L"AutoUpdateCheckPeriodMinutes", 60),
            ERROR_SUCCESS);
  // Registry numbers are read as signed, so 0xFFFFFFFF comes back as -1 below.
  ASSERT_EQ(key_.WriteValueDW(L"PackageCacheSizeLimit", 0xFFFFFFFF),
            ERROR_SUCCESS);
  ASSERT_EQ(key_.WriteValueString(L"ProxyMode", L"pac_script"), ERROR_SUCCESS);
  // The name is written with "{ABC}" and asked for as "{abc}", which works because names are
  // lowered on reading.
  ASSERT_EQ(key_.WriteValueString(L"TargetChannel{ABC}", L"b\u00e9ta"),
            ERROR_SUCCESS);
  // Neither a 64-bit number nor an expandable string is a supported type, so both policies must
  // read as not set.
  const uint64_t qword = 7;
  ASSERT_EQ(key_.WriteValue(L"PackageCacheLifeLimit", &qword, sizeof(qword),
                            REG_QWORD),
            ERROR_SUCCESS);
  const wchar_t expand[] = L"%TEMP%";
  ASSERT_EQ(key_.WriteValue(L"ProxyServer", expand, sizeof(expand),
                            REG_EXPAND_SZ),
            ERROR_SUCCESS);
  // A subkey is not read.
  base::win::RegistryKey subkey;
  ASSERT_EQ(subkey.Create(key_.Handle(), L"Sub", KEY_ALL_ACCESS),
            ERROR_SUCCESS);
  ASSERT_EQ(subkey.WriteValueDW(L"DownloadPreference", 1), ERROR_SUCCESS);

  auto source = Load(true);
  EXPECT_EQ(source->source(), "Group Policy");
  EXPECT_TRUE(source->HasActiveDevicePolicies());
  EXPECT_EQ(source->GetLastCheckPeriod(), base::Minutes(60));
  EXPECT_EQ(source->GetPackageCacheSizeLimit(), -1);
  EXPECT_EQ(source->GetProxyMode(), "pac_script");
  // The accented letter U+00E9 becomes the two UTF-8 bytes c3 a9.
  EXPECT_EQ(source->GetTargetChannel("{abc}"), "b\xc3\xa9ta");
  EXPECT_FALSE(source->GetPackageCacheExpires());
  EXPECT_FALSE(source->GetProxyServer());
  EXPECT_FALSE(source->GetDownloadPreference());
}

TEST_F(GroupPolicyManagerTest, StringWhereANumberIsExpectedReadsAsNotSet) {
  // The text "60" is stored as a string and is not converted to a number.
  ASSERT_EQ(key_.WriteValueString(L"AutoUpdateCheckPeriodMinutes", L"60"),
            ERROR_SUCCESS);
  EXPECT_FALSE(Load(true)->GetLastCheckPeriod());
}

TEST_F(GroupPolicyManagerTest, ForcedInstallsPerScope) {
  // 5 forces an install for the machine and 6 for the user, so each scope must list only its own
  // application.
  ASSERT_EQ(key_.WriteValueDW(L"Install{SYS}", 5), ERROR_SUCCESS);
  ASSERT_EQ(key_.WriteValueDW(L"Install{USR}", 6), ERROR_SUCCESS);
  // The test runs in the user scope.
  EXPECT_EQ(Load(true)->GetForceInstallApps(),
            (std::vector<std::string>{"{usr}"}));
  // Uses the constructor that takes a ready dictionary, because the other one picks the scope
  // itself.
  auto system = base::SharedRef<PolicyManagerInterface>(new GroupPolicyManager(
      LoadGroupPolicies(false), UpdaterScope::kSystem, true));
  EXPECT_EQ(system->GetForceInstallApps(),
            (std::vector<std::string>{"{sys}"}));
}

TEST_F(GroupPolicyManagerTest, ManagedOverride) {
  ASSERT_EQ(key_.WriteValueDW(L"AutoUpdateCheckPeriodMinutes", 60),
            ERROR_SUCCESS);
  auto unmanaged = Load(false);
  EXPECT_FALSE(unmanaged->HasActiveDevicePolicies());
  // The values are there all the same; the policy service decides.
  EXPECT_EQ(unmanaged->GetLastCheckPeriod(), base::Minutes(60));
}

TEST_F(GroupPolicyManagerTest, ReadsTheSameUnderThePolicySection) {
  ASSERT_EQ(key_.WriteValueDW(L"UpdateDefault", 2), ERROR_SUCCESS);
  // Reads once without the section and twice with it, so it is asked for again after an earlier
  // read has given it up.
  for (bool take_section : {false, true, true}) {
    const base::Value::Dict policies = LoadGroupPolicies(take_section);
    EXPECT_EQ(policies.size(), 1u);
    EXPECT_EQ(policies.FindInt("updatedefault"), 2);
  }
}

TEST_F(GroupPolicyManagerTest, MissingKeyGivesNoPolicies) {
  // Undoes the SetUp so that the key does not exist; reading it then gives an empty dictionary,
  // not an error.
  key_.Close();
  Clear();
  EXPECT_TRUE(LoadGroupPolicies(false).empty());
  EXPECT_FALSE(Load(true)->GetLastCheckPeriod());
}

TEST(GroupPolicyValueTest, Values) {
  // The bytes are little-endian: 0x80000000, which as a signed number is INT32_MIN.
  const uint8_t dword[] = {0x00, 0x00, 0x00, 0x80};
  EXPECT_EQ(internal::GroupPolicyValue(REG_DWORD, dword)->GetInt(), INT32_MIN);
  const uint8_t short_dword[] = {1, 0, 0};
  EXPECT_FALSE(internal::GroupPolicyValue(REG_DWORD, short_dword));
  // The span covers all six characters including the last terminator, so only the inner NUL can
  // end the text at "ab".
  const wchar_t text[] = L"ab\0cd";
  EXPECT_EQ(internal::GroupPolicyValue(
                REG_SZ, std::span<const uint8_t>(
                            reinterpret_cast<const uint8_t*>(text),
                            sizeof(text)))
                ->GetString(),
            "ab");
  // No terminator and an odd byte count: the whole characters count.
  const uint8_t odd[] = {'x', 0, 'y', 0, 'z'};
  // Five bytes hold two whole characters; the trailing 'z' is half a character and is dropped.
  EXPECT_EQ(internal::GroupPolicyValue(REG_SZ, odd)->GetString(), "xy");
  // The same four bytes that made a number above give nothing under another type.
  EXPECT_FALSE(internal::GroupPolicyValue(REG_BINARY, dword));
  EXPECT_FALSE(internal::GroupPolicyValue(REG_MULTI_SZ, dword));
}

// Damaged registry data of every type: each gets a verdict, none crashes.
TEST(GroupPolicyValueTest, DamagedData) {
  // A fixed seed repeats the same data on each run.
  std::mt19937 random(24);
  const DWORD types[] = {REG_SZ, REG_DWORD, REG_EXPAND_SZ, REG_BINARY,
                         REG_QWORD, REG_MULTI_SZ, REG_NONE, 0xFFFFFFFF};
  int values = 0;
  for (int i = 0; i < 5000; ++i) {
    // Sizes run from 0 to 63, so empty data, odd byte counts and numbers that are too short all
    // occur.
    std::vector<uint8_t> data(random() % 64);
    for (uint8_t& byte : data) {
      // Mostly printable text, with NULs and lone surrogate halves.
      const uint32_t pick = random() % 8;
      byte = pick == 0 ? 0 : pick == 1 ? 0xD8 : static_cast<uint8_t>(random());
    }
    const DWORD type = types[random() % std::size(types)];
    const std::optional<base::Value> value =
        internal::GroupPolicyValue(type, data);
    if (type == REG_SZ) {
      // A string has a value whatever its bytes are; even empty data gives an empty string.
      ASSERT_TRUE(value && value->is_string());
      ++values;
    } else if (type == REG_DWORD) {
      // Only the length decides for numbers: three bytes give none, and more than four are
      // accepted with the extra ones ignored.
      EXPECT_EQ(value.has_value(), data.size() >= 4);
      values += value.has_value();
    } else {
      EXPECT_FALSE(value);
    }
  }
  // Guards against a run in which no value was ever produced.
  EXPECT_GT(values, 0);
}

}  // namespace
}  // namespace updater
