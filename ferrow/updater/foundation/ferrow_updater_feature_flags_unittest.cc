/*
 * Checks the flag table, the registered preferences and the getters together, on a preference
 * service whose file lives in a temporary directory made for each test. Values are stored by
 * preference path rather than pulled, then read back through the typed getters, in one test after
 * the file is reopened. Preferences start fresh with every test, but overrides live in a
 * process-wide map, so a test that sets one has to remove it.
 */
#include "ferrow/updater/foundation/ferrow_updater_feature_flags.h"

#include <string>

#include "base/test/check_death.h"
#include "base/time/time.h"
#include "ferrow/updater/foundation/test/flag_prefs.h"
#include "gtest/gtest.h"

namespace ferrow {
namespace {

using UpdaterFeatureFlagsTest = test::FlagPrefsTest;

TEST_F(UpdaterFeatureFlagsTest, TableHoldsTheTwelveFlagsWithTheirDefaults) {
  // Keys are spelled out instead of taken from the constants, so a changed constant fails the
  // test.
  struct Case {
    const char* key;
    UpdaterFeatureFlagKind kind;
    const char* default_json;
  } kCases[] = {
      {"browser.kv-16427.ff-2140.value", UpdaterFeatureFlagKind::kString,
       "\"Default test value\""},
      {"browser.kv-16427.ff-2183.data", UpdaterFeatureFlagKind::kDictionary,
       "{}"},
      {"browser.kv-16427.ff-2266.value", UpdaterFeatureFlagKind::kString,
       "\"stable\""},
      {"browser.kv-33676.ff-2818.data", UpdaterFeatureFlagKind::kDictionary,
       "{}"},
      {"browser.kv-16427.ff-2639.value", UpdaterFeatureFlagKind::kInteger, "2"},
      {"browser.kv-47994.ff-2935.value", UpdaterFeatureFlagKind::kInteger, "0"},
      {"browser.kv-47994.ff-2936.value", UpdaterFeatureFlagKind::kInteger, "0"},
      {"browser.kv-16427.ff-2931.enabled", UpdaterFeatureFlagKind::kBoolean,
       "false"},
      {"browser.kvxn-2985.ff-3015.value", UpdaterFeatureFlagKind::kString,
       "\"stable\""},
      {"browser.kvxn-2985.ff-3016.value", UpdaterFeatureFlagKind::kString,
       "\"stable\""},
      {"browser.kvxn-2985.ff-3017.value", UpdaterFeatureFlagKind::kString,
       "\"stable\""},
      {"browser.kvxn-2985.ff-3018.value", UpdaterFeatureFlagKind::kString,
       "\"stable\""},
  };
  const UpdaterFeatureFlagTable& table = GetUpdaterFeatureFlagTable();
  // Equal sizes plus a hit for each distinct key below mean the table has no extra flag.
  EXPECT_EQ(table.size(), std::size(kCases));
  for (const Case& c : kCases) {
    const auto it = table.find(c.key);
    // ASSERT, because the next checks dereference `it`.
    ASSERT_NE(it, table.end()) << c.key;
    EXPECT_EQ(KindOfFeatureFlagDefault(it->second), c.kind) << c.key;
    // The preference reads the default until a value is stored.
    const base::Value& stored =
        prefs_->get()->GetEffectiveValue(FeatureFlagValuePref(c.key));
    EXPECT_EQ(stored, it->second) << c.key;
    EXPECT_TRUE(IsFeatureFlagAtDefault(prefs_->get(), c.key)) << c.key;
  }
  EXPECT_EQ(GetStringFeatureFlag(prefs_->get(), kUpdaterTargetChannelFlag),
            "stable");
  EXPECT_EQ(GetIntegerFeatureFlag(prefs_->get(), kCupSigningFlag), 2);
  EXPECT_FALSE(GetBooleanFeatureFlag(prefs_->get(), kSkipGroupPolicyFlag));
  EXPECT_TRUE(GetDictFeatureFlag(prefs_->get(), kPolicyOverridesFlag).empty());
}

TEST_F(UpdaterFeatureFlagsTest, BookkeepingStartsAtTheEpochWithFifteenMinutes) {
  prefs::PrefService* prefs = prefs_->get();
  EXPECT_EQ(prefs->GetTime(kFeatureFlagsLastPullTimePref),
            base::Time::UnixEpoch());
  EXPECT_EQ(prefs->GetTime(kFeatureFlagsInitialTimePref),
            base::Time::UnixEpoch());
  // 15 minutes in microseconds: 15 * 60 * 1,000,000.
  EXPECT_EQ(prefs->GetInt64(kFeatureFlagsIntervalPref), 900000000);
  EXPECT_EQ(prefs->GetInteger(kFeatureFlagsConsecutiveFailuresPref), 0);
}

TEST_F(UpdaterFeatureFlagsTest, StoredValuesAreReadAndSurviveTheFile) {
  // The first four values differ from the defaults (2, false, "stable" and an empty dictionary),
  // so a read that fell back to a default would show.
  prefs_->get()->SetInteger(FeatureFlagValuePref(kCupSigningFlag), 1);
  prefs_->get()->SetBoolean(FeatureFlagValuePref(kSkipGroupPolicyFlag), true);
  prefs_->get()->SetString(FeatureFlagValuePref(kUpdaterTargetChannelFlag),
                           "beta");
  prefs_->get()->SetValue(
      FeatureFlagValuePref(kIgnoredTargetVersionPrefixesFlag),
      base::Value(base::Value::Dict().Set("{app}", "x")));
  // A fetched value equal to the default still counts as fetched.
  prefs_->get()->SetInteger(FeatureFlagValuePref(kTelemetrySeverityFlag), 0);
  // Reopen destroys the service, so the pointer is taken from prefs_ again afterwards.
  prefs_->Reopen();
  prefs::PrefService* prefs = prefs_->get();
  EXPECT_EQ(GetIntegerFeatureFlag(prefs, kCupSigningFlag), 1);
  EXPECT_TRUE(GetBooleanFeatureFlag(prefs, kSkipGroupPolicyFlag));
  EXPECT_EQ(GetStringFeatureFlag(prefs, kUpdaterTargetChannelFlag), "beta");
  EXPECT_EQ(GetDictFeatureFlag(prefs, kIgnoredTargetVersionPrefixesFlag),
            base::Value::Dict().Set("{app}", "x"));
  EXPECT_FALSE(IsFeatureFlagAtDefault(prefs, kCupSigningFlag));
  EXPECT_FALSE(IsFeatureFlagAtDefault(prefs, kTelemetrySeverityFlag));
  EXPECT_TRUE(IsFeatureFlagAtDefault(prefs, kTelemetryOtherSeverityFlag));
  // The dots of a key nest dictionaries in the file.
  const base::Value::Dict on_disk = prefs_->OnDisk();
  // The path stops at a node shared by several flags; the rest of the key, "ff-2639.value", is
  // followed inside it below.
  const base::Value* value =
      on_disk.FindByDottedPath("zel_feature_flags.values.browser.kv-16427");
  ASSERT_TRUE(value && value->is_dict());
  EXPECT_EQ(value->GetDict().FindByDottedPath("ff-2639.value")->GetInt(), 1);

  // Dropping the stored 1 uncovers the registered default 2.
  prefs->ClearPref(FeatureFlagValuePref(kCupSigningFlag));
  EXPECT_EQ(GetIntegerFeatureFlag(prefs, kCupSigningFlag), 2);
  EXPECT_TRUE(IsFeatureFlagAtDefault(prefs, kCupSigningFlag));
}

TEST_F(UpdaterFeatureFlagsTest, AFlagWithoutPreferenceIsAtItsDefault) {
  // FindPreference has nothing for this key, which is not in the table, and a null preference
  // counts as default.
  EXPECT_TRUE(IsFeatureFlagAtDefault(prefs_->get(), "browser.kv-1.ff-1.value"));
}

TEST_F(UpdaterFeatureFlagsTest, AnOverrideWinsOverTheStoredValue) {
  prefs_->get()->SetString(FeatureFlagValuePref(kRolloutTrackFlag1), "canary");
  // These go to the override map and leave the stored "canary" as it is, which the last checks
  // rely on.
  SetFeatureFlagOverrideForTesting(kRolloutTrackFlag1, base::Value("other"));
  SetFeatureFlagOverrideForTesting(kCupSigningFlag, base::Value(0));
  EXPECT_EQ(GetStringFeatureFlag(prefs_->get(), kRolloutTrackFlag1), "other");
  EXPECT_EQ(GetIntegerFeatureFlag(prefs_->get(), kCupSigningFlag), 0);
  EXPECT_FALSE(IsFeatureFlagAtDefault(prefs_->get(), kCupSigningFlag));
  // An override of another kind than asked is a programming error.
  EXPECT_CHECK_DEATH(GetBooleanFeatureFlag(prefs_->get(), kCupSigningFlag));
  // Without the removal, later tests in the same process would still read these overrides.
  SetFeatureFlagOverrideForTesting(kRolloutTrackFlag1, std::nullopt);
  SetFeatureFlagOverrideForTesting(kCupSigningFlag, std::nullopt);
  EXPECT_EQ(GetStringFeatureFlag(prefs_->get(), kRolloutTrackFlag1), "canary");
  // Nothing was stored for this flag in this test, so it is at its default again.
  EXPECT_TRUE(IsFeatureFlagAtDefault(prefs_->get(), kCupSigningFlag));
}

}  // namespace
}  // namespace ferrow
