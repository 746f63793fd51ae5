/*
 * Writes "usagestats" values with the key helpers of the registry code and then asks the
 * permission functions for their answers. The table test makes a ScopedUpdaterRegistry for each
 * row and the fixture holds one for each of its tests, so that consent written for one case does
 * not decide another.
 */
#include "brisel/updater/usage_stats_permissions.h"

#include <string>
#include <vector>

#include "base/functional/bind.h"
#include "brisel/updater/app_ids.h"
#include "brisel/updater/test/scoped_updater_registry.h"
#include "brisel/updater/util/app_registry.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

using test::WriteDword;

constexpr char kApp[] = "{0D6E2B1C-0000-4000-8000-00000000000A}";
constexpr char kProvider[] = "{0D6E2B1C-0000-4000-8000-00000000000B}";

class UsageStatsPermissionsTest : public testing::Test {
 protected:
  test::ScopedUpdaterRegistry registry_;
};

TEST(UsageStatsPermissionsTableTest, ValuesAndPlacesThatAllow) {
  const struct {
    UpdaterScope scope;
    bool medium;  // ClientStateMedium rather than ClientState
    DWORD value;
    bool allowed;
  } cases[] = {
      {UpdaterScope::kUser, false, 1, true},
      {UpdaterScope::kUser, false, 0, false},
      {UpdaterScope::kUser, false, 2, false},
      {UpdaterScope::kUser, true, 1, false},
      {UpdaterScope::kSystem, false, 1, true},
      {UpdaterScope::kSystem, true, 1, true},
      {UpdaterScope::kSystem, true, 2, false},
  };
  for (const auto& c : cases) {
    // Made anew per row because the rows share one application. Otherwise the last row, 2 in
    // ClientStateMedium, would still find the 1 that the first kSystem row wrote to ClientState,
    // and would be allowed.
    test::ScopedUpdaterRegistry clean;
    const HKEY root = ScopeToRegistryRoot(c.scope);
    WriteDword(root,
               c.medium ? GetAppClientStateMediumKey(kApp)
                        : GetAppClientStateKey(kApp),
               L"usagestats", c.value);
    // The first check has to find the application by listing keys; the second is handed its id.
    EXPECT_EQ(AnyAppUsageStatsAllowed(c.scope), c.allowed)
        << static_cast<int>(c.scope) << " " << c.medium << " " << c.value;
    EXPECT_EQ(
        AppAllowsUsageStats(root, GetUsageStatsKeyPrefixes(c.scope), kApp),
        c.allowed);
  }
}

TEST_F(UsageStatsPermissionsTest, TheUpdatersOwnConsentDoesNotCount) {
  WriteDword(HKEY_CURRENT_USER, GetAppClientStateKey(kUpdaterAppId),
             L"usagestats", 1);
  WriteDword(HKEY_CURRENT_USER,
             GetAppClientStateKey("{D6ACC642-8982-441D-949B-312D5CCB559F}"),
             L"usagestats", 1);
  // Both values written so far are 1, so only the skipping of these ids can make the answer false.
  EXPECT_FALSE(AnyAppUsageStatsAllowed(UpdaterScope::kUser));
  WriteDword(HKEY_CURRENT_USER, GetAppClientStateKey(kApp), L"usagestats", 1);
  EXPECT_TRUE(AnyAppUsageStatsAllowed(UpdaterScope::kUser));
}

TEST_F(UsageStatsPermissionsTest, RemoteEventLoggingNeedsTheProviderAlone) {
  const UpdaterScope scope = UpdaterScope::kUser;
  EXPECT_FALSE(
      IsRemoteEventLoggingAllowed(scope, {kUpdaterAppId}, std::nullopt));
  // The provider is the only foreign application here, but has not consented yet.
  EXPECT_FALSE(IsRemoteEventLoggingAllowed(scope, {kProvider, kUpdaterAppId},
                                           kProvider));
  WriteDword(HKEY_CURRENT_USER, GetAppClientStateKey(kProvider), L"usagestats",
             1);
  EXPECT_TRUE(IsRemoteEventLoggingAllowed(scope, {kProvider, kUpdaterAppId},
                                          kProvider));
  // The provider is registered in lower case and the updater's other ids are present; neither may
  // block the log.
  EXPECT_TRUE(IsRemoteEventLoggingAllowed(
      scope,
      {"{0d6e2b1c-0000-4000-8000-00000000000b}", kUpdaterAppId,
       kEnterpriseCompanionAppId, kLegacyUpdaterAppId},
      kProvider));
  // The provider's consent still stands, so kApp's presence alone turns the answer.
  EXPECT_FALSE(IsRemoteEventLoggingAllowed(
      scope, {kProvider, kUpdaterAppId, kApp}, kProvider));
}

TEST(RunCallbackWithFalseTest, AnswersFalseAtOnce) {
  // Starts empty, so a callback that never ran differs from one that got false.
  std::optional<bool> answer;
  RunCallbackWithFalse(base::BindOnce(
      [](std::optional<bool>* out, bool v) { *out = v; }, &answer));
  EXPECT_EQ(answer, false);
}

}  // namespace
}  // namespace updater
