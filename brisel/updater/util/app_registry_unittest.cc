/*
 * Checks the registry helpers by crossing two routes: values the helpers write are read back with
 * plain key reads, and values planted directly are read through the helpers. The tests on
 * AppRegistryTest and OemModeTest share a ScopedUpdaterRegistry member and so can use fixed ids
 * such as "{a}". The tests about the 32-bit and 64-bit views work on the real HKLM, so they make
 * unique ids and delete their keys afterwards. In the OEM tests the setup state or the stored time
 * has to be planted before the mode is asked for.
 */
#include "brisel/updater/util/app_registry.h"

#include <map>
#include <string>
#include <vector>

#include "base/time/time.h"
#include "base/uuid.h"
#include "base/win/registry.h"
#include "base/win/security_descriptor.h"
#include "base/win/sid.h"
#include "brisel/updater/app_ids.h"
#include "brisel/updater/test/scoped_updater_registry.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

using test::WriteDword;
using test::WriteString;

// Has to match the path IsAuditMode reads, because the OEM tests plant "ImageState" here.
constexpr wchar_t kSetupStateKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Setup\\State";

// Gives nothing for a missing key, a missing value and any other read failure alike. The default
// view is the one the helpers write; pass KEY_WOW64_64KEY to look at the other.
std::optional<std::wstring> ReadString(HKEY root,
                                       const std::wstring& key,
                                       const wchar_t* name,
                                       REGSAM view = KEY_WOW64_32KEY) {
  base::win::RegistryKey registry_key;
  std::wstring value;
  if (registry_key.Open(root, key.c_str(), KEY_READ | view) != ERROR_SUCCESS ||
      registry_key.ReadValue(name, &value) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return value;
}

// Keeps a stored 0 apart from an absent value, which the agreement test needs: refusing stores 0,
// accepting removes the value.
std::optional<DWORD> ReadDword(HKEY root,
                               const std::wstring& key,
                               const wchar_t* name,
                               REGSAM view = KEY_WOW64_32KEY) {
  base::win::RegistryKey registry_key;
  DWORD value = 0;
  if (registry_key.Open(root, key.c_str(), KEY_READ | view) != ERROR_SUCCESS ||
      registry_key.ReadValueDW(name, &value) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return value;
}

class AppRegistryTest : public testing::Test {
 protected:
  // Lives as long as the fixture, which gtest builds anew for each test.
  test::ScopedUpdaterRegistry registry_;
};

// A backslash in an application id would name a subkey, so "a\b" becomes the single key "a_b". The
// separators before "cohort" and "Commands" are added after that replacement and stay. A command
// id is not changed: "cmd\1" keeps its backslash.
TEST(AppRegistryPathTest, KeysOfAnApplication) {
  EXPECT_EQ(GetAppClientsKey("a\\b"), L"Software\\Brackenfold\\Update\\Clients\\a_b");
  EXPECT_EQ(GetAppClientStateKey(std::wstring_view(L"a\\b")),
            L"Software\\Brackenfold\\Update\\ClientState\\a_b");
  EXPECT_EQ(GetAppClientStateMediumKey("a\\b"),
            L"Software\\Brackenfold\\Update\\ClientStateMedium\\a_b");
  EXPECT_EQ(GetAppCohortKey("a\\b"),
            L"Software\\Brackenfold\\Update\\ClientState\\a_b\\cohort");
  // Nothing else of the id changes, case included.
  EXPECT_EQ(GetAppCommandKey(L"{AbC}", L"cmd\\1"),
            L"Software\\Brackenfold\\Update\\Clients\\{AbC}\\Commands\\cmd\\1");
  EXPECT_EQ(GetUpdaterClientsKey(),
            L"Software\\Brackenfold\\Update\\Clients\\"
            L"{6655ec75-dfcc-4cf6-8d9c-43e1495faa81}");
  EXPECT_EQ(GetUpdaterClientStateKey(),
            L"Software\\Brackenfold\\Update\\ClientState\\"
            L"{6655ec75-dfcc-4cf6-8d9c-43e1495faa81}");
  EXPECT_EQ(ScopeToRegistryRoot(UpdaterScope::kSystem), HKEY_LOCAL_MACHINE);
  EXPECT_EQ(ScopeToRegistryRoot(UpdaterScope::kUser), HKEY_CURRENT_USER);
  EXPECT_EQ(Wow6432Access(KEY_READ), static_cast<REGSAM>(KEY_READ | KEY_WOW64_32KEY));
}

// Scope x value: each helper writes into its scope's root, 32-bit view.
TEST_F(AppRegistryTest, WritersUseTheScopeRootAndThe32BitView) {
  for (UpdaterScope scope : {UpdaterScope::kUser, UpdaterScope::kSystem}) {
    SCOPED_TRACE(static_cast<int>(scope));
    const HKEY root = ScopeToRegistryRoot(scope);
    const std::wstring key = GetAppClientStateKey("{app}");
    ASSERT_TRUE(SetRegistryString(root, key, L"ap", L"beta"));
    EXPECT_EQ(ReadString(root, key, L"ap"), L"beta");
    EXPECT_EQ(GetAppApFromRegistry(scope, "{app}"), "beta");
    EXPECT_EQ(GetAppApFromRegistry(scope, "{other}"), "");

    EXPECT_TRUE(DeleteRegistryValue(root, key, L"ap"));
    EXPECT_EQ(ReadString(root, key, L"ap"), std::nullopt);
    // Deleting again, or under a missing key, is fine.
    EXPECT_TRUE(DeleteRegistryValue(root, key, L"ap"));
    EXPECT_TRUE(DeleteRegistryValue(root, key + L"\\missing", L"ap"));

    // Refusing comes first so that there is a value to delete: its absence after accepting then
    // shows a deletion, not a value that was never written.
    ASSERT_TRUE(SetEulaAcceptedInRegistry(scope, false));
    EXPECT_EQ(ReadDword(root, kUpdaterKey, L"eulaaccepted"), 0u);
    ASSERT_TRUE(SetEulaAcceptedInRegistry(scope, true));
    EXPECT_EQ(ReadDword(root, kUpdaterKey, L"eulaaccepted"), std::nullopt);
  }
}

TEST_F(AppRegistryTest, AnAcceptedAgreementIsReadFromTheMachine) {
  EXPECT_FALSE(AnyAppAcceptedEula({}));
  WriteDword(HKEY_LOCAL_MACHINE, GetAppClientStateMediumKey("{a}"),
             L"eulaaccepted", 0);
  WriteDword(HKEY_CURRENT_USER, GetAppClientStateMediumKey("{b}"),
             L"eulaaccepted", 1);
  // Three ways not to count: "{a}" holds 0, "{b}" holds 1 but only in HKCU, and "{c}" has no key.
  EXPECT_FALSE(AnyAppAcceptedEula({"{a}", "{b}", "{c}"}));
  WriteDword(HKEY_LOCAL_MACHINE, GetAppClientStateMediumKey("{b}"),
             L"eulaaccepted", 1);
  // One acceptance is enough; the 0 of "{a}" does not outweigh it.
  EXPECT_TRUE(AnyAppAcceptedEula({"{a}", "{b}"}));
}

// Groups the callbacks by application id in the order they arrive, so an application found in both
// views has two entries, the 32-bit one first. The lambda captures `found` by reference, so the
// callbacks must finish before the reader returns.
std::map<std::string, std::vector<RegistrationRequest>> ReadAll(
    UpdaterScope scope) {
  std::map<std::string, std::vector<RegistrationRequest>> found;
  EXPECT_TRUE(ReadRegistrationsFromRegistry(
      scope, [&](const RegistrationRequest& registration) {
        found[registration.app_id].push_back(registration);
      }));
  return found;
}

TEST_F(AppRegistryTest, ImportsRegistrationsWithTheirClientState) {
  const HKEY root = HKEY_CURRENT_USER;
  WriteString(root, GetAppClientsKey("{full}"), L"pv", L"1.2.3");
  WriteString(root, GetAppClientStateKey("{full}"), L"brand", L"BRND");
  WriteString(root, GetAppClientStateKey("{full}"), L"ap", L"stable");
  // 3000 and, below, 50000 are the smallest and largest day numbers that are imported.
  WriteDword(root, GetAppClientStateKey("{full}"), L"DayOfLastActivity", 3000);
  WriteDword(root, GetAppClientStateKey("{full}"), L"DayOfLastRollCall",
             50000);
  // As a signed 32-bit number this is -1, which is imported although it lies outside the range.
  WriteDword(root, GetAppClientStateKey("{full}"), L"DayOfInstall",
             0xFFFFFFFF);
  // The cohort itself is the key's unnamed default value; its name and hint are named values
  // beside it.
  WriteString(root, GetAppCohortKey("{full}"), L"", L"1:2:");
  WriteString(root, GetAppCohortKey("{full}"), L"name", L"Stable");
  WriteString(root, GetAppClientsKey("{bare}"), L"pv", L"4.5");
  // "abc" is not a version, so this application must be left out, as must "{nopv}", which has no
  // version at all.
  WriteString(root, GetAppClientsKey("{badpv}"), L"pv", L"abc");
  base::win::RegistryKey(root, GetAppClientsKey("{nopv}").c_str(),
                         KEY_SET_VALUE | KEY_WOW64_32KEY);
  // The updater's own id, here in upper case, must be recognised whatever its case and left out;
  // the legacy updater id is left out too.
  WriteString(root, GetAppClientsKey("{6655EC75-DFCC-4CF6-8D9C-43E1495FAA81}"),
              L"pv", L"1.0");
  WriteString(root, GetAppClientsKey(kLegacyUpdaterAppId), L"pv", L"1.0");

  std::map<std::string, std::vector<RegistrationRequest>> found =
      ReadAll(UpdaterScope::kUser);
  ASSERT_EQ(found.size(), 2u);
  ASSERT_EQ(found["{full}"].size(), 2u);  // HKCU has one view: seen twice.
  const RegistrationRequest& full = found["{full}"][0];
  EXPECT_EQ(full.version, "1.2.3");
  EXPECT_EQ(full.brand_code, "BRND");
  EXPECT_EQ(full.ap, "stable");
  EXPECT_EQ(full.dla, 3000);
  EXPECT_EQ(full.dlrc, 50000);
  EXPECT_EQ(full.install_date, -1);
  EXPECT_EQ(full.cohort, "1:2:");
  EXPECT_EQ(full.cohort_name, "Stable");
  // An absent hint, cohort or install day stays unset, whereas an absent brand code reads as an
  // empty string.
  EXPECT_EQ(full.cohort_hint, std::nullopt);
  const RegistrationRequest& bare = found["{bare}"][0];
  EXPECT_EQ(bare.version, "4.5");
  EXPECT_EQ(bare.brand_code, "");
  EXPECT_EQ(bare.install_date, std::nullopt);
  EXPECT_EQ(bare.cohort, std::nullopt);
}

TEST_F(AppRegistryTest, ImportsOnlyDayNumbersInRange) {
  // Both ends of 3000 to 50000 are included, so 2999 and 50001 fall just outside; 0xFFFFFFFF
  // passes as -1, and 0 does not.
  const struct {
    DWORD day;
    bool imported;
  } cases[] = {{2999, false}, {3000, true},       {50000, true},
               {50001, false}, {0xFFFFFFFF, true}, {0, false}};
  for (const auto& c : cases) {
    WriteString(HKEY_CURRENT_USER, GetAppClientsKey("{a}"), L"pv", L"1");
    WriteDword(HKEY_CURRENT_USER, GetAppClientStateKey("{a}"), L"DayOfInstall",
               c.day);
    std::map<std::string, std::vector<RegistrationRequest>> found =
        ReadAll(UpdaterScope::kUser);
    // A day out of range drops only that field; the application is still imported.
    ASSERT_FALSE(found["{a}"].empty());
    EXPECT_EQ(found["{a}"][0].install_date.has_value(), c.imported) << c.day;
  }
}

// The real HKLM, whose Software key has two views; unique names keep other
// tests' keys apart, and only they are removed.
class RegistryViewsTest : public testing::Test {
 protected:
  // Records the id for TearDown; keys made under an id from elsewhere would stay in the real
  // registry.
  std::string Id(const char* name) {
    std::string id = std::string("{") + name + "-" +
                     base::GenerateRandomUuidString() + "}";
    ids_.push_back(id);
    return id;
  }
  // Runs even after a failed ASSERT in the test. It deletes from both views, since a key in one is
  // not reached through the other, and only under Clients and ClientState: a test that writes
  // elsewhere must extend it.
  void TearDown() override {
    for (const std::string& id : ids_) {
      for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
        base::win::DeleteKeyTree(HKEY_LOCAL_MACHINE,
                                 GetAppClientsKey(id).c_str(), view);
        base::win::DeleteKeyTree(HKEY_LOCAL_MACHINE,
                                 GetAppClientStateKey(id).c_str(), view);
      }
    }
  }

  std::vector<std::string> ids_;
};

TEST_F(RegistryViewsTest, ImportsTheMachineFromBothViews) {
  const HKEY root = HKEY_LOCAL_MACHINE;
  const std::string in32 = Id("in32");
  const std::string in64 = Id("in64");
  const std::string both = Id("both");
  WriteString(root, GetAppClientsKey(in32), L"pv", L"1.0");
  WriteString(root, GetAppClientsKey(in64), L"pv", L"2.0", KEY_WOW64_64KEY);
  // Stored only in the 64-bit view, so finding this brand shows that the client state is read from
  // the view in which the application was found.
  WriteString(root, GetAppClientStateKey(in64), L"brand", L"SIXF",
              KEY_WOW64_64KEY);
  WriteString(root, GetAppClientsKey(both), L"pv", L"3.0");
  WriteString(root, GetAppClientsKey(both), L"pv", L"3.1", KEY_WOW64_64KEY);

  // The real HKLM may hold other registrations, so the checks look up these ids and do not count
  // the whole map.
  std::map<std::string, std::vector<RegistrationRequest>> found =
      ReadAll(UpdaterScope::kSystem);
  ASSERT_EQ(found[in32].size(), 1u);
  ASSERT_EQ(found[in64].size(), 1u);
  EXPECT_EQ(found[in64][0].version, "2.0");
  EXPECT_EQ(found[in64][0].brand_code, "SIXF");
  ASSERT_EQ(found[both].size(), 2u);
  EXPECT_EQ(found[both][0].version, "3.0");  // The 32-bit view first.
  EXPECT_EQ(found[both][1].version, "3.1");
}

TEST_F(RegistryViewsTest, WritersLeaveThe64BitViewAlone) {
  const std::string id = Id("writer");
  ASSERT_TRUE(SetRegistryString(HKEY_LOCAL_MACHINE, GetAppClientStateKey(id),
                                L"ap", L"beta"));
  EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, GetAppClientStateKey(id), L"ap"),
            L"beta");
  EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, GetAppClientStateKey(id), L"ap",
                       KEY_WOW64_64KEY),
            std::nullopt);
}

TEST_F(RegistryViewsTest, AnApplicationIsUninstalledWhenMissingInBothViews) {
  const std::string id = Id("uninstalled");
  EXPECT_EQ(GetUninstallPingReasonFromRegistry(UpdaterScope::kSystem, id), 0);
  // A key in the 64-bit view alone is enough to count as installed.
  WriteString(HKEY_LOCAL_MACHINE, GetAppClientsKey(id), L"pv", L"1",
              KEY_WOW64_64KEY);
  EXPECT_EQ(GetUninstallPingReasonFromRegistry(UpdaterScope::kSystem, id),
            std::nullopt);
}

TEST_F(AppRegistryTest, AUserApplicationIsInstalledWhileItsKeyExists) {
  EXPECT_EQ(GetUninstallPingReasonFromRegistry(UpdaterScope::kUser, "{b}"), 0);
  WriteString(HKEY_CURRENT_USER, GetAppClientsKey("{b}"), L"pv", L"1");
  EXPECT_EQ(GetUninstallPingReasonFromRegistry(UpdaterScope::kUser, "{b}"),
            std::nullopt);
}

// Audit mode is read from the (redirected) machine root.
class OemModeTest : public AppRegistryTest {
 protected:
  // The last argument, 0, stands where other calls pass a view flag, so the process's default view
  // is used.
  void SetImageState(const std::wstring& state) {
    WriteString(HKEY_LOCAL_MACHINE, kSetupStateKey, L"ImageState", state, 0);
  }
  // The stored value counts minutes since 1601, the Windows epoch; today's count, a little over
  // 220 million, fits a DWORD. A negative argument puts the time in the future: -60 stores one
  // hour from now.
  void StoreMinutesAgo(int64_t minutes) {
    const int64_t now_minutes =
        base::Time::Now().ToDeltaSinceWindowsEpoch().InMinutes();
    WriteDword(HKEY_LOCAL_MACHINE, kClientsKey, L"OemInstallTime",
               static_cast<DWORD>(now_minutes - minutes));
  }
};

TEST_F(OemModeTest, AuditModeFollowsTheImageState) {
  // The second state is in lower case because the comparison must ignore case.
  const struct {
    const wchar_t* state;
    bool audit;
  } cases[] = {
      {L"IMAGE_STATE_GENERALIZE_RESEAL_TO_AUDIT", true},
      {L"image_state_specialize_reseal_to_audit", true},
      {L"IMAGE_STATE_UNDEPLOYABLE", true},
      {L"IMAGE_STATE_COMPLETE", false},
  };
  for (const auto& c : cases) {
    SetImageState(c.state);
    EXPECT_EQ(IsAuditMode(), c.audit) << c.state;
  }
}

TEST_F(OemModeTest, OemTimeIsStoredOnlyInAuditMode) {
  SetImageState(L"IMAGE_STATE_COMPLETE");
  // Outside audit mode the call fails and leaves no value behind.
  EXPECT_FALSE(StoreOemInstallTime());
  EXPECT_EQ(ReadDword(HKEY_LOCAL_MACHINE, kClientsKey, L"OemInstallTime"),
            std::nullopt);
  EXPECT_FALSE(IsOemInstalling());

  SetImageState(L"IMAGE_STATE_UNDEPLOYABLE");
  ASSERT_TRUE(StoreOemInstallTime());
  EXPECT_TRUE(IsOemInstalling());
  EXPECT_TRUE(ResetOemInstallTime());
  EXPECT_FALSE(IsOemInstalling());
  // With nothing left to delete, a reset still succeeds.
  EXPECT_TRUE(ResetOemInstallTime());
}

TEST_F(OemModeTest, OemModeEndsAfter72Hours) {
  // 4319 minutes, one short of the limit of 72 * 60 = 4320.
  StoreMinutesAgo(71 * 60 + 59);
  EXPECT_TRUE(IsOemInstalling());
  EXPECT_TRUE(ReadDword(HKEY_LOCAL_MACHINE, kClientsKey, L"OemInstallTime"));
  StoreMinutesAgo(72 * 60);
  // At exactly 4320 minutes the mode is over, and this query itself deletes the stored time, as
  // the next check shows.
  EXPECT_FALSE(IsOemInstalling());
  EXPECT_EQ(ReadDword(HKEY_LOCAL_MACHINE, kClientsKey, L"OemInstallTime"),
            std::nullopt);
  // A clock moved back counts as OEM mode.
  StoreMinutesAgo(-60);
  EXPECT_TRUE(IsOemInstalling());
}

TEST_F(AppRegistryTest, TheEnrollmentTokenKeyIsReadableOnlyByAdmins) {
  ASSERT_TRUE(StoreRunTimeEnrollmentToken("0123abcd-abcd-4ef0-9a9a-00112233aabb"));
  EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, GetUpdaterClientsKey(),
                       L"CloudManagementEnrollmentToken"),
            L"0123abcd-abcd-4ef0-9a9a-00112233aabb");

  // READ_CONTROL is the right needed to read the key's access list.
  base::win::RegistryKey key(HKEY_LOCAL_MACHINE, GetUpdaterClientsKey().c_str(),
                             READ_CONTROL | KEY_WOW64_32KEY);
  ASSERT_TRUE(key.Valid());
  std::optional<base::win::SecurityDescriptorInfo> descriptor =
      base::win::SecurityDescriptorInfo::FromHandle(
          key.Handle(), base::win::SecuredObjectKind::kRegistryObject,
          DACL_SECURITY_INFORMATION);
  // A null DACL grants everyone full access and has no entries to walk, so it must be ruled out
  // first.
  ASSERT_TRUE(descriptor && descriptor->dacl() && !descriptor->dacl()->is_null());
  const base::win::SecurityId system(base::win::KnownSid::kLocalSystemAccount);
  const base::win::SecurityId admins(base::win::KnownSid::kAdministratorsGroup);
  ACL* acl = descriptor->dacl()->Get();
  // Without entries the loop below would pass without checking anything.
  ASSERT_GT(acl->AceCount, 0u);
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(::GetAce(acl, i, &ace));
    // The SID is stored inside the entry, beginning at SidStart, so its address serves as the PSID
    // and nothing is freed.
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    EXPECT_TRUE(::EqualSid(sid, system.Get()) || ::EqualSid(sid, admins.Get()))
        << "entry " << i;
  }
}

}  // namespace
}  // namespace updater
