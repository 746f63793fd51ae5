/*
 * Exercises two policy sources that read the same preference service: a dictionary preference, and
 * the values stored for feature flags. The fixture builds both over a preference file in a fresh
 * temporary directory and hands them to one PolicyService. Tests write preferences, then ask
 * either a source directly or the service, which shows the merged answer and the name of the
 * source that gave it. The sources are built before those writes, so the answers also show that
 * they follow the preferences while alive. One test builds further services of its own to bring in
 * group policy.
 */
#include "ferrow/updater/policy/ferrow_prefs_policy_manager.h"

#include <windows.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/files/temp_dir_scope.h"
#include "base/strings/utf_string_conversions.h"
#include "base/task/single_thread_task_executor.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/scoped_thread_pool.h"
#include "base/win/registry.h"
#include "brisel/updater/app_ids.h"
#include "brisel/updater/policy/group_policy_manager.h"
#include "brisel/updater/policy/policy_service.h"
#include "brisel/updater/test/scoped_updater_registry.h"
#include "brisel/updater/test/test_external_constants.h"
#include "components/prefs/scoped_user_pref_update.h"
#include "ferrow/updater/foundation/ferrow_updater_feature_flags.h"
#include "ferrow/updater/foundation/test/flag_prefs.h"
#include "gtest/gtest.h"

namespace ferrow {
namespace {

// The id is in lower case, and that matters: a flag entry under the same id in upper case is
// expected not to match. This id also has a channel rule that kOther lacks: a dictionary value of
// "stable-lts" comes back as "lts" for it and unchanged for kOther.
constexpr char kApp[] = "{dfef2477-4f0e-454b-bc0d-03ce61074e4c}";
constexpr char kOther[] = "{14d1d7f6-c0c8-4c12-bbbc-02a3261150a4}";

// The updater preferences over the test's own preference file.
class TestUpdaterPrefs : public updater::UpdaterPrefs {
 public:
  explicit TestUpdaterPrefs(const base::FilePath& dir) : prefs_(dir) {}
  prefs::PrefService* GetPrefService() const override { return prefs_.get(); }

 private:
  // Private, so a test can neither put one on the stack nor delete it; the fixture holds it
  // through a SharedRef.
  ~TestUpdaterPrefs() override = default;
  test::FlagPrefs prefs_;
};

// Holds one preference service, the two sources over it and a service that merges them. Members
// are destroyed in reverse order of declaration, so the executor, the thread pool and the
// temporary directory outlast everything declared below them.
class PrefsPolicyManagerTest : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes gtest skip the test body, so no test runs with the references
    // below still empty.
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    prefs_ = base::MakeSharedRef<TestUpdaterPrefs>(temp_.GetPath());
    manager_ = base::MakeSharedRef<PrefsPolicyManager>(kPoliciesPref, prefs_);
    flags_ = base::MakeSharedRef<FeatureFlagPolicyManager>(prefs_);
    // No administrator's source: the maker's two, and the defaults.
    service_ = base::MakeSharedRef<updater::PolicyService>(
        nullptr, nullptr, manager_, /*skip_group_policy=*/false,
        updater::PolicyFetcherFactory(), flags_);
  }
  // Lets go in the reverse order of SetUp: the service was given both sources, and the sources
  // were given the preferences. The fixture's references are thus gone while the executor and the
  // directory still exist.
  void TearDown() override {
    service_.reset();
    flags_.reset();
    manager_.reset();
    prefs_.reset();
  }

  prefs::PrefService* pref_service() { return prefs_->GetPrefService(); }
  // Replaces the whole dictionary, so keys from an earlier call do not carry over. The loops over
  // cases rely on this.
  void SetPolicies(base::Value::Dict policies) {
    pref_service()->SetDict(kPoliciesPref, std::move(policies));
  }
  // Writes to the path where StoreFlag puts a pulled value, so a test can act as if a pull had
  // happened without any reply.
  void SetOverrides(base::Value::Dict overrides) {
    pref_service()->SetValue(FeatureFlagValuePref(kPolicyOverridesFlag),
                             base::Value(std::move(overrides)));
  }

  base::SingleThreadTaskExecutor executor_;
  base::test::ScopedThreadPool thread_pool_;
  base::TempDirScope temp_;
  base::SharedRef<TestUpdaterPrefs> prefs_;
  base::SharedRef<PrefsPolicyManager> manager_;
  base::SharedRef<FeatureFlagPolicyManager> flags_;
  base::SharedRef<updater::PolicyService> service_;
};

// Turns "no source had an opinion" into nullopt, so a table can expect a value or its absence with
// one comparison.
template <typename T>
std::optional<T> Effective(const updater::PolicyStatus<T>& status) {
  if (!status.effective_policy()) {
    return std::nullopt;
  }
  return status.effective_policy()->policy;
}

template <typename T>
std::string SourceOf(const updater::PolicyStatus<T>& status) {
  return status.effective_policy() ? status.effective_policy()->source
                                   : "(none)";
}

TEST_F(PrefsPolicyManagerTest, AnswersTheDictionaryInEverySlot) {
  EXPECT_EQ(manager_->source(), "zel_policies");
  EXPECT_TRUE(manager_->HasActiveDevicePolicies());
  // Nothing stored: no opinion, but the source stays active.
  EXPECT_FALSE(manager_->GetLastCheckPeriod());
  EXPECT_FALSE(manager_->GetTargetVersionPrefix(kApp));
  EXPECT_FALSE(manager_->GetTargetChannel(kApp));

  const std::string app = kApp;
  // Keys are in lower case, and a policy for one application has the id appended with no
  // separator, as in "install{dfef2477-...}". The value types differ by policy: numbers for
  // periods and switches, but a string for "zeldelay".
  SetPolicies(base::Value::Dict()
                  .Set("cloudpolicyoverridesplatformpolicy", 1)
                  .Set("autoupdatecheckperiodminutes", 45)
                  .Set("updatessuppressedstarthour", 1)
                  .Set("updatessuppressedstartmin", 2)
                  .Set("updatessuppresseddurationmin", 3)
                  .Set("downloadpreference", "cacheable")
                  .Set("packagecachesizelimit", 100)
                  .Set("packagecachelifelimit", 7)
                  .Set("install" + app, 5)
                  .Set("update" + app, 2)
                  .Set("targetversionprefix" + app, "12.")
                  .Set("rollbacktotargetversion" + app, 1)
                  .Set("zeldelay" + app, "3")
                  .Set("majorversionrollout" + app, 2)
                  .Set("minorversionrollout" + app, 1)
                  .Set("proxymode", "fixed_servers")
                  .Set("proxypacurl", "https://pac/")
                  .Set("proxyserver", "proxy:80")
                  .Set("targetchannel" + app, "beta"));
  // The stored number 1 is answered as a bool.
  EXPECT_EQ(manager_->GetCloudPolicyOverridesPlatformPolicy(), true);
  EXPECT_EQ(manager_->GetLastCheckPeriod(), base::Minutes(45));
  // Three separate keys, for start hour, start minute and duration, come back as one value.
  const std::optional<updater::UpdatesSuppressedTimes> suppressed =
      manager_->GetUpdatesSuppressedTimes();
  ASSERT_TRUE(suppressed);
  EXPECT_EQ(suppressed->start_hour_, 1);
  EXPECT_EQ(manager_->GetDownloadPreference(), "cacheable");
  EXPECT_EQ(manager_->GetPackageCacheSizeLimit(), 100);
  EXPECT_EQ(manager_->GetPackageCacheExpires(), 7);
  // Install and update policies pass through as the stored numbers.
  EXPECT_EQ(manager_->GetInstallPolicy(kApp), 5);
  EXPECT_EQ(manager_->GetUpdatePolicy(kApp), 2);
  EXPECT_EQ(manager_->GetTargetVersionPrefix(kApp), "12.");
  EXPECT_EQ(manager_->GetRollbackToTargetVersionAllowed(kApp), true);
  EXPECT_EQ(manager_->GetZelDelay(kApp), "3");
  EXPECT_EQ(manager_->GetMajorVersionRollout(kApp), 2);
  EXPECT_EQ(manager_->GetMinorVersionRollout(kApp), 1);
  EXPECT_EQ(manager_->GetProxyMode(), "fixed_servers");
  EXPECT_EQ(manager_->GetProxyPacUrl(), "https://pac/");
  EXPECT_EQ(manager_->GetProxyServer(), "proxy:80");
  EXPECT_EQ(manager_->GetTargetChannel(kApp), "beta");
  // The dictionary source names the application once per policy of it.
  const std::optional<std::vector<std::string>> apps =
      manager_->GetAppsWithPolicy();
  // Without the check for an empty list, the loop below could pass without comparing anything.
  ASSERT_TRUE(apps && !apps->empty());
  for (const std::string& id : *apps) {
    EXPECT_EQ(id, kApp);
  }
  // A policy stored under one id must not answer for another.
  EXPECT_FALSE(manager_->GetTargetVersionPrefix(kOther));
}

TEST_F(PrefsPolicyManagerTest, ANewDictionaryChangesTheNextAnswer) {
  const std::string app = kApp;
  SetPolicies(base::Value::Dict().Set("targetversionprefix" + app, "1."));
  EXPECT_EQ(manager_->GetTargetVersionPrefix(kApp), "1.");
  // As the browser's preference writes do it: an update in place.
  {
    // The block ends the scoped update before the next read, so the change is complete by then.
    prefs::ScopedDictPrefUpdate update(pref_service(), kPoliciesPref);
    update->Set("targetversionprefix" + app, "2.");
  }
  EXPECT_EQ(manager_->GetTargetVersionPrefix(kApp), "2.");
  pref_service()->ClearPref(kPoliciesPref);
  // A cleared dictionary means no opinion again; the source must not go on answering "2." from
  // what it read before.
  EXPECT_FALSE(manager_->GetTargetVersionPrefix(kApp));
  // Other preferences leave the policies alone.
  pref_service()->SetString("zel_last_session_id", "{s}");
  EXPECT_FALSE(manager_->GetTargetVersionPrefix(kApp));
}

// Where no administrator speaks, the flags' values come before the
// dictionary's.
TEST_F(PrefsPolicyManagerTest, FlagOverridesOfTheRightTypeWin) {
  const std::string app = kApp;
  // Each of the four policies has a dictionary value, so a rejected override shows up as that
  // value instead of as nothing. The rollback value 0 is a real answer of false, not a missing
  // one. "stable-lts" is expected back as "lts" from the dictionary, while the same text from a
  // flag stays "stable-lts", which tells the two sources apart.
  SetPolicies(base::Value::Dict()
                  .Set("targetversionprefix" + app, "dict.")
                  .Set("rollbacktotargetversion" + app, 0)
                  .Set("zeldelay" + app, "1")
                  .Set("targetchannel" + app, "stable-lts"));
  struct Case {
    const char* what;
    base::Value::Dict overrides;
    std::optional<std::string> prefix;
    std::optional<bool> rollback;
    std::optional<std::string> delay;
    std::optional<std::string> channel;
    // The source of every one of the four.
    const char* source;
  };
  // The right types are strict on the flag side. RollbackToTargetVersion needs a bool there, so
  // the number 1 is ignored and the dictionary's false stands, although the dictionary itself
  // stores this policy as a number. Likewise ZelDelay 9 as a number gives way to the dictionary's
  // "1".
  Case cases[] = {
      {"none", base::Value::Dict(), "dict.", false, "1", "lts", kPoliciesPref},
      {"all of the right type",
       base::Value::Dict().Set(kApp, base::Value::Dict()
                                         .Set("TargetVersionPrefix", "flag.")
                                         .Set("RollbackToTargetVersion", true)
                                         .Set("ZelDelay", "9")
                                         .Set("TargetChannel", "stable-lts")),
       "flag.", true, "9", "stable-lts", kFeatureFlagPoliciesSource},
      {"of the wrong type",
       base::Value::Dict().Set(kApp, base::Value::Dict()
                                         .Set("TargetVersionPrefix", 5)
                                         .Set("RollbackToTargetVersion", 1)
                                         .Set("ZelDelay", 9)
                                         .Set("TargetChannel", true)),
       "dict.", false, "1", "lts", kPoliciesPref},
      {"another application's",
       base::Value::Dict().Set(
           kOther, base::Value::Dict().Set("TargetVersionPrefix", "x.")),
       "dict.", false, "1", "lts", kPoliciesPref},
      {"the id in another case",
       base::Value::Dict().Set(
           "{DFEF2477-4F0E-454B-BC0D-03CE61074E4C}",
           base::Value::Dict().Set("TargetVersionPrefix", "x.")),
       "dict.", false, "1", "lts", kPoliciesPref},
  };
  // Taken by non-const reference because the overrides are moved out; each case can be used once.
  for (Case& c : cases) {
    SetOverrides(std::move(c.overrides));
    const auto prefix = service_->GetTargetVersionPrefix(kApp);
    const auto rollback = service_->GetRollbackToTargetVersionAllowed(kApp);
    const auto delay = service_->GetZelDelay(kApp);
    const auto channel = service_->GetTargetChannel(kApp);
    EXPECT_EQ(Effective(prefix), c.prefix) << c.what;
    EXPECT_EQ(Effective(rollback), c.rollback) << c.what;
    EXPECT_EQ(Effective(delay), c.delay) << c.what;
    EXPECT_EQ(Effective(channel), c.channel) << c.what;
    // The source is compared as well as the value, since a right value could still come from the
    // wrong place. The strings in the braces are temporaries that live until the loop ends.
    for (const std::string& source : {SourceOf(prefix), SourceOf(rollback),
                                      SourceOf(delay), SourceOf(channel)}) {
      EXPECT_EQ(source, c.source) << c.what;
    }
  }
  // Each source alone: the dictionary never carries a flag's value.
  SetOverrides(base::Value::Dict().Set(
      kApp, base::Value::Dict().Set("TargetVersionPrefix", "flag.")));
  // These ask the sources directly, without the service's merging.
  EXPECT_EQ(manager_->GetTargetVersionPrefix(kApp), "dict.");
  EXPECT_EQ(flags_->GetTargetVersionPrefix(kApp), "flag.");
  EXPECT_FALSE(flags_->GetTargetVersionPrefix(kOther));
}

// For the updater's own id the order is the fetched flag, then the dictionary, then "stable" when
// neither has a value. For other ids the channel flag plays no part: with the flag at "nightly",
// kOther gets its dictionary value or nothing.
TEST_F(PrefsPolicyManagerTest, TargetChannelRules) {
  const std::string updater_app = updater::kUpdaterAppId;
  struct Case {
    const char* what;
    base::Value::Dict policies;
    std::optional<std::string> channel_flag;  // a fetched value
    std::string app_id;
    std::optional<std::string> channel;
  };
  // In the case with a flag of "stable" and a dictionary value of "beta", the answer is "stable":
  // what counts is that a flag value is stored, not that it differs from the default. The last
  // case shows that the updater's id is matched by case, so its upper-case form gets neither the
  // flag's channel nor the built-in "stable".
  Case cases[] = {
      {"updater, no channel anywhere", base::Value::Dict(), std::nullopt,
       updater_app, "stable"},
      {"updater, dictionary channel",
       base::Value::Dict().Set("targetchannel" + updater_app, "beta"),
       std::nullopt, updater_app, "beta"},
      {"updater, fetched flag wins over the dictionary",
       base::Value::Dict().Set("targetchannel" + updater_app, "beta"),
       "nightly", updater_app, "nightly"},
      {"updater, fetched flag equal to its default still wins",
       base::Value::Dict().Set("targetchannel" + updater_app, "beta"), "stable",
       updater_app, "stable"},
      {"lts application, stable-lts",
       base::Value::Dict().Set(std::string("targetchannel") + kApp,
                               "stable-lts"),
       std::nullopt, kApp, "lts"},
      {"other application, stable-lts",
       base::Value::Dict().Set(std::string("targetchannel") + kOther,
                               "stable-lts"),
       "nightly", kOther, "stable-lts"},
      {"other application, no channel", base::Value::Dict(), "nightly", kOther,
       std::nullopt},
      {"updater id in upper case is another application", base::Value::Dict(),
       "nightly", "{6655EC75-DFCC-4CF6-8D9C-43E1495FAA81}", std::nullopt},
  };
  // The preferences and the service live on between cases, so each pass must set or clear both the
  // dictionary and the flag.
  for (Case& c : cases) {
    SetPolicies(std::move(c.policies));
    if (c.channel_flag) {
      pref_service()->SetString(FeatureFlagValuePref(kUpdaterTargetChannelFlag),
                                *c.channel_flag);
    } else {
      // Cleared, not set to an empty string: an absent value is what lets the dictionary answer.
      pref_service()->ClearPref(
          FeatureFlagValuePref(kUpdaterTargetChannelFlag));
    }
    EXPECT_EQ(Effective(service_->GetTargetChannel(c.app_id)), c.channel)
        << c.what;
  }
}

TEST_F(PrefsPolicyManagerTest, TheFlagSourceAnswersOnlyItsFourAndTheChannel) {
  const std::string updater_app = updater::kUpdaterAppId;
  EXPECT_EQ(flags_->source(), "zel_feature_flags");
  EXPECT_TRUE(flags_->HasActiveDevicePolicies());
  // Before any pull it has no opinion, the updater's channel included.
  EXPECT_FALSE(flags_->GetTargetChannel(updater_app));
  // The dictionary source does have a built-in answer for the updater with nothing stored. That
  // difference decides the result in the group policy test below.
  EXPECT_EQ(manager_->GetTargetChannel(updater_app), "stable");
  pref_service()->SetString(FeatureFlagValuePref(kUpdaterTargetChannelFlag),
                            "nightly");
  EXPECT_EQ(flags_->GetTargetChannel(updater_app), "nightly");
  // A fetched channel is the flag source's, not the dictionary's.
  EXPECT_EQ(manager_->GetTargetChannel(updater_app), "stable");
  pref_service()->ClearPref(FeatureFlagValuePref(kUpdaterTargetChannelFlag));
  // Whatever else the flag's entry holds stays unanswered.
  SetOverrides(base::Value::Dict().Set(
      kApp, base::Value::Dict()
                .Set("Install", 0)
                .Set("Update", 0)
                .Set("CloudPolicyOverridesPlatformPolicy", 1)
                .Set("ProxyMode", "fixed_servers")
                .Set("MajorVersionRollout", 2)));
  // Install and Update are stored as 0, so an empty answer here, and not 0, shows that the flag
  // source does not take up these keys.
  EXPECT_FALSE(flags_->GetInstallPolicy(kApp));
  EXPECT_FALSE(flags_->GetUpdatePolicy(kApp));
  EXPECT_FALSE(flags_->GetCloudPolicyOverridesPlatformPolicy());
  EXPECT_FALSE(flags_->GetProxyMode());
  EXPECT_FALSE(flags_->GetMajorVersionRollout(kApp));
  EXPECT_FALSE(flags_->GetAppsWithPolicy());
  EXPECT_FALSE(flags_->GetForceInstallApps());
  EXPECT_FALSE(flags_->GetLastCheckPeriod());
}

// The service from SetUp is used as it stands, with the expected source order spelled out by name.
TEST_F(PrefsPolicyManagerTest, PolicyServiceNamesTheSourceAndMergesIt) {
  const std::string app = kApp;
  SetPolicies(base::Value::Dict().Set("targetchannel" + app, "beta"));
  const base::SharedRef<updater::PolicyService>& service = service_;
  // The list runs from the strongest source to the weakest. It does not follow the order of the
  // constructor's arguments, where the dictionary source comes before the flags. Group policy is
  // absent although skip_group_policy is false.
  EXPECT_EQ(service->GetSourceNamesForTesting(),
            (std::vector<std::string>{"zel_feature_flags", "zel_policies",
                                      "Default"}));
  const updater::PolicyStatus<std::string> channel =
      service->GetTargetChannel(kApp);
  // Must hold before the pointer is dereferenced below.
  ASSERT_TRUE(channel.effective_policy());
  EXPECT_EQ(channel.effective_policy()->source, "zel_policies");
  EXPECT_EQ(channel.effective_policy()->policy, "beta");
  // The live rebuild reaches the service's answers too.
  SetPolicies(base::Value::Dict().Set("targetchannel" + app, "nightly"));
  EXPECT_EQ(service->GetTargetChannel(kApp).effective_policy()->policy,
            "nightly");
}

// A fetched channel of the updater is only the maker's word: group policy's
// channel stands, in either order of group and cloud policy.
TEST_F(PrefsPolicyManagerTest, AFetchedUpdaterChannelYieldsToGroupPolicy) {
  // Declared ahead of the key, so the key closes first and this scope ends last.
  updater::test::ScopedUpdaterRegistry registry;
  base::win::RegistryKey key;
  ASSERT_EQ(
      key.Create(HKEY_LOCAL_MACHINE, updater::kGroupPolicyKey, KEY_ALL_ACCESS),
      ERROR_SUCCESS);
  // Same scheme as the dictionary's keys, policy name followed directly by the id, but with
  // capitals in the name.
  const std::wstring name =
      L"TargetChannel" + base::ConvertUTF8ToWide(updater::kUpdaterAppId);
  ASSERT_EQ(key.WriteValueString(name.c_str(), L"beta"), ERROR_SUCCESS);
  pref_service()->SetString(FeatureFlagValuePref(kUpdaterTargetChannelFlag),
                            "nightly");
  // Group policy says "beta" and the flag says "nightly" in both passes; only the order of cloud
  // and group policy changes. With group policy first the answer is "beta"; with cloud policy
  // first it is the dictionary's built-in "stable". "nightly" wins in neither.
  for (const bool cloud_first : {false, true}) {
    SetPolicies(base::Value::Dict().Set("cloudpolicyoverridesplatformpolicy",
                                        cloud_first ? 1 : 0));
    updater::ExternalConstantsOverrides overrides;
    // Set explicitly, so the result does not hang on the state of the machine that runs the test.
    overrides.is_machine_managed = std::optional<bool>(true);
    // The fixture's service was built without constants and lists no group policy, so each pass
    // builds its own over the same two sources, after the preference that sets the order is
    // written.
    auto service = base::MakeSharedRef<updater::PolicyService>(
        updater::CreateTestExternalConstants(std::move(overrides)), nullptr,
        manager_, /*skip_group_policy=*/false, updater::PolicyFetcherFactory(),
        flags_);
    const auto channel = service->GetTargetChannel(updater::kUpdaterAppId);
    if (!cloud_first) {
      EXPECT_EQ(Effective(channel), "beta");
      EXPECT_EQ(SourceOf(channel), "Group Policy");
    } else {
      // Cloud policy first puts the maker's dictionary, whose built-in
      // "stable" for the updater is no pulled value, above group policy.
      EXPECT_EQ(Effective(channel), "stable");
      EXPECT_EQ(SourceOf(channel), kPoliciesPref);
    }
    // Stronger than checking the winner: the flag source must not appear even among the answers
    // that lost.
    for (const auto& entry : channel.all_policies()) {
      EXPECT_NE(entry.source, kFeatureFlagPoliciesSource) << cloud_first;
    }
  }
}

TEST_F(PrefsPolicyManagerTest, AGoingServiceIsOnlyLogged) {
  // Has to exist before the call below, or the line would not be captured.
  base::test::ScopedLogCapture log;
  // Called by hand while the preference service is still alive, so only the handler's own reaction
  // is seen.
  manager_->OnServiceDestroyed(pref_service());
  // Guards the indexing below, and also shows that nothing else was logged.
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].first, logging::LOGGING_ERROR);
  EXPECT_EQ(log.lines[0].second,
            "PrefsPolicyManager::OnServiceDestroyed() called but we should be "
            "holding a reference to it.");
  // The source must still answer after the notice.
  EXPECT_EQ(manager_->source(), "zel_policies");
}

}  // namespace
}  // namespace ferrow
