/*
 * Tests the device id from the SID lookup to the finished attributes. The first tests read the
 * real machine account, so they need a computer whose name resolves to a SID; the later ones store
 * ids of their own and do not depend on the machine. All of them use the preferences of the
 * FlagPrefsTest fixture, which can be read back from disk and reopened.
 */
#include "ferrow/updater/foundation/device_identity.h"

#include <windows.h>

#include <sddl.h>

#include <map>
#include <string>

#include "base/values.h"
#include "ferrow/updater/foundation/test/flag_prefs.h"
#include "gtest/gtest.h"

namespace ferrow {
namespace {

using DeviceIdentityTest = test::FlagPrefsTest;

TEST_F(DeviceIdentityTest, MachineAccountSidIsAValidSidText) {
  // The starting text lacks the prefix checked below, so a success that wrote nothing would fail
  // the test.
  std::string sid = "unchanged";
  const bool failed = GetMachineAccountSidString(&sid);
  ASSERT_FALSE(failed) << "the machine account's SID cannot be read";
  ASSERT_EQ(sid.rfind("S-1-", 0), 0u) << sid;
  PSID parsed = nullptr;
  ASSERT_TRUE(::ConvertStringSidToSidA(sid.c_str(), &parsed)) << sid;
  EXPECT_TRUE(::IsValidSid(parsed));
  ::LocalFree(parsed);
  // The same machine answers the same SID.
  std::string again;
  EXPECT_FALSE(GetMachineAccountSidString(&again));
  EXPECT_EQ(again, sid);
}

TEST_F(DeviceIdentityTest, TheFirstIdIsTheSidAndIsKept) {
  std::string sid;
  ASSERT_FALSE(GetMachineAccountSidString(&sid));
  EXPECT_EQ(GetOrCreateDeviceId(prefs_->get()), sid);
  // The id must have reached the file, not just the store in memory.
  EXPECT_EQ(*prefs_->OnDisk().FindString(kDeviceIdPref), sid);
  // Whatever is stored wins from then on, across a restart.
  prefs_->get()->SetString(kDeviceIdPref, "device-1");
  // "device-1" is no SID text, so getting it back after reopening proves that the lookup did not
  // replace it.
  prefs_->Reopen();
  EXPECT_EQ(GetOrCreateDeviceId(prefs_->get()), "device-1");
}

TEST_F(DeviceIdentityTest, AnEmptyStoredIdIsNeverRecomputed) {
  prefs_->get()->SetString(kDeviceIdPref, "");
  EXPECT_EQ(GetOrCreateDeviceId(prefs_->get()), "");
  EXPECT_EQ(ComputeDeviceIdAttribute(prefs_->get()).count("_zel_deviceid"), 0u);
  // Neither call above may have replaced the empty id with the SID.
  EXPECT_EQ(prefs_->get()->GetString(kDeviceIdPref), "");
}

TEST_F(DeviceIdentityTest, AttributesFromTheStoredIds) {
  // Written out rather than computed, so that a change of the hash, its input or the case of its
  // digits shows up here.
  constexpr char kDevice1Hash[] =
      "03204DE92E11FC8C528139BE419065920EB83DBFF1A4663BBEA455AA6E9702BD";
  struct Case {
    const char* what;
    const char* device_id;
    base::Value::Dict identifiers;
    std::map<std::string, std::string> attributes;
  };
  Case cases[] = {
      {"device only",
       "device-1",
       base::Value::Dict(),
       {{"_zel_deviceid", kDevice1Hash}}},
      {"device and tenant",
       "device-1",
       base::Value::Dict().Set("tenant_id", "tenant-7").Set("email", "e"),
       {{"_zel_deviceid", kDevice1Hash}, {"_zel_tenantid", "tenant-7"}}},
      {"tenant as a number",
       "device-1",
       base::Value::Dict().Set("tenant_id", 7),
       {{"_zel_deviceid", kDevice1Hash}}},
      {"empty tenant",
       "device-1",
       base::Value::Dict().Set("tenant_id", ""),
       {{"_zel_deviceid", kDevice1Hash}}},
      {"tenant only",
       "",
       base::Value::Dict().Set("tenant_id", "t"),
       {{"_zel_tenantid", "t"}}},
  };
  // Each case overwrites both preferences, so nothing carries over from the one before. The
  // reference is not const because the identifiers are moved out of the case.
  for (Case& c : cases) {
    prefs_->get()->SetString(kDeviceIdPref, c.device_id);
    prefs_->get()->SetDict(kIdentifiersPref, std::move(c.identifiers));
    EXPECT_EQ(ComputeDeviceIdAttribute(prefs_->get()), c.attributes) << c.what;
  }
}

}  // namespace
}  // namespace ferrow
