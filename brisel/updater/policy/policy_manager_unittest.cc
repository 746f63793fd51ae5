/*
 * Checks the dictionary-backed policy source, and at the end the built-in default source, through
 * the shared interface. Each dictionary test builds a small set of entries, wraps it in a source
 * and compares what the getters return. Optional results are checked in two ways: EXPECT_EQ
 * against a value requires the policy to be set, while EXPECT_FALSE on the optional requires it to
 * be unset, so a set false or 0 is told apart from no opinion.
 */
#include "brisel/updater/policy/policy_manager.h"

#include <string>
#include <vector>

#include "base/values.h"
#include "brisel/updater/policy/default_values_policy_manager.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

// Constructs the source directly so that a test can choose the scope; CreateDictPolicyManager
// takes the scope of the process instead.
base::SharedRef<PolicyManagerInterface> DictSource(
    base::Value::Dict policies,
    UpdaterScope scope = UpdaterScope::kUser) {
  return base::SharedRef<PolicyManagerInterface>(
      new PolicyManager(std::move(policies), scope));
}

TEST(DictPolicyManagerTest, EmptyDictionaryMakesNoSource) {
  // The factory is used here, not DictSource, because the null result for an empty dictionary
  // comes from the factory alone.
  EXPECT_FALSE(CreateDictPolicyManager(base::Value::Dict()));
  auto source = CreateDictPolicyManager(
      base::Value::Dict().Set("autoupdatecheckperiodminutes", 5));
  ASSERT_TRUE(source);
  EXPECT_EQ(source->source(), "DictValuePolicy");
  EXPECT_TRUE(source->HasActiveDevicePolicies());
}

TEST(DictPolicyManagerTest, TypesAndCase) {
  // One entry and the check period it should give; an empty period means the entry must read as
  // not set.
  struct Case {
    const char* key;
    base::Value value;
    std::optional<base::TimeDelta> period;
  };
  // Filled by push_back because base::Value can be moved but not copied, which rules out an
  // initializer list.
  std::vector<Case> cases;
  // Zero is a set value, so a zero period is expected and not an empty optional.
  cases.push_back({"autoupdatecheckperiodminutes", base::Value(0),
                   base::TimeDelta()});
  // Negative minutes pass through unchanged, which pins down that the source does no range check.
  cases.push_back({"autoupdatecheckperiodminutes", base::Value(-5),
                   base::Minutes(-5)});
  // Neither a numeric string, a double with a whole value nor a boolean is converted to an
  // integer.
  cases.push_back({"autoupdatecheckperiodminutes", base::Value("60"),
                   std::nullopt});
  cases.push_back({"autoupdatecheckperiodminutes", base::Value(60.0),
                   std::nullopt});
  cases.push_back({"autoupdatecheckperiodminutes", base::Value(true),
                   std::nullopt});
  // The lookup name is lower-cased but the stored key is not, so an entry stored in mixed case is
  // never found, even when spelled exactly as the getter spells it.
  cases.push_back({"AutoUpdateCheckPeriodMinutes", base::Value(60),
                   std::nullopt});
  // Taken by non-const reference because the value is moved into the dictionary; the key stays
  // usable for the failure message.
  for (Case& c : cases) {
    auto source =
        DictSource(base::Value::Dict().Set(c.key, std::move(c.value)));
    EXPECT_EQ(source->GetLastCheckPeriod(), c.period) << c.key;
  }
}

TEST(DictPolicyManagerTest, DeviceValues) {
  // One entry for each policy that is not per application, apart from the check period tested
  // above. The override is 2 to show that any nonzero number reads as true.
  auto source = DictSource(base::Value::Dict()
                               .Set("updatessuppressedstarthour", 22)
                               .Set("updatessuppressedstartmin", 5)
                               .Set("updatessuppresseddurationmin", 90)
                               .Set("downloadpreference", "cacheable")
                               .Set("packagecachesizelimit", 100)
                               .Set("packagecachelifelimit", 7)
                               .Set("proxymode", "fixed_servers")
                               .Set("proxypacurl", "http://pac/")
                               .Set("proxyserver", "proxy:8080")
                               .Set("cloudpolicyoverridesplatformpolicy", 2));
  EXPECT_EQ(source->GetUpdatesSuppressedTimes(),
            (UpdatesSuppressedTimes{22, 5, 90}));
  EXPECT_EQ(source->GetDownloadPreference(), "cacheable");
  EXPECT_EQ(source->GetPackageCacheSizeLimit(), 100);
  EXPECT_EQ(source->GetPackageCacheExpires(), 7);
  EXPECT_EQ(source->GetProxyMode(), "fixed_servers");
  EXPECT_EQ(source->GetProxyPacUrl(), "http://pac/");
  EXPECT_EQ(source->GetProxyServer(), "proxy:8080");
  EXPECT_EQ(source->GetCloudPolicyOverridesPlatformPolicy(), true);

  // The duration is left out, so the hour and minute alone must not produce a suppression window.
  auto partial = DictSource(base::Value::Dict()
                                .Set("updatessuppressedstarthour", 22)
                                .Set("updatessuppressedstartmin", 5)
                                .Set("cloudpolicyoverridesplatformpolicy", 0));
  EXPECT_FALSE(partial->GetUpdatesSuppressedTimes());
  // An override of 0 has to come back as a set false; an empty optional would fail this
  // comparison.
  EXPECT_EQ(partial->GetCloudPolicyOverridesPlatformPolicy(), false);
}

TEST(DictPolicyManagerTest, PerApplicationValuesAndFallback) {
  // Holds both default entries and a full set for "{abc}". The "install{ABC}" key is not
  // lower-case, so lookups pass over it.
  auto source = DictSource(base::Value::Dict()
                               .Set("installdefault", 0)
                               .Set("install{abc}", 1)
                               .Set("update{abc}", 0)
                               .Set("updatedefault", 3)
                               .Set("install{ABC}", 1)
                               .Set("targetversionprefix{abc}", "12.")
                               .Set("rollbacktotargetversion{abc}", 1)
                               .Set("zeldelay{abc}", "7d")
                               .Set("majorversionrollout{abc}", 2)
                               .Set("minorversionrollout{abc}", 3)
                               .Set("targetchannel{abc}", "beta"));
  // The id is lower-cased along with the prefix, so this reads "install{abc}".
  EXPECT_EQ(source->GetInstallPolicy("{ABC}"), 1);
  // No entry exists for "{other}", so the answer comes from "installdefault", whose 0 is itself a
  // set value.
  EXPECT_EQ(source->GetInstallPolicy("{other}"), 0);
  // An application's 0 does not fall back.
  EXPECT_EQ(source->GetUpdatePolicy("{abc}"), 0);
  EXPECT_EQ(source->GetUpdatePolicy("{other}"), 3);
  EXPECT_EQ(source->GetTargetVersionPrefix("{Abc}"), "12.");
  EXPECT_EQ(source->GetRollbackToTargetVersionAllowed("{abc}"), true);
  // Rollback has no default entry to fall back to, so an application without its own entry gets an
  // empty optional, not false.
  EXPECT_FALSE(source->GetRollbackToTargetVersionAllowed("{other}"));
  EXPECT_EQ(source->GetZelDelay("{abc}"), "7d");
  EXPECT_EQ(source->GetMajorVersionRollout("{abc}"), 2);
  EXPECT_EQ(source->GetMinorVersionRollout("{abc}"), 3);
  EXPECT_EQ(source->GetTargetChannel("{abc}"), "beta");
  EXPECT_FALSE(source->GetTargetChannel("{other}"));
}

TEST(DictPolicyManagerTest, ForceInstallAppsPerScope) {
  // Only the first two entries can force an install, one in each scope. The others are near
  // misses: the default entry, a key with a capital letter, and a code stored as a string.
  base::Value::Dict policies = base::Value::Dict()
                                   .Set("install{sys}", 5)
                                   .Set("install{usr}", 6)
                                   .Set("installdefault", 5)
                                   .Set("Install{cap}", 5)
                                   .Set("install{str}", "5");
  // Cloned because the source takes over its dictionary and the same entries are needed again for
  // the user scope.
  auto system = DictSource(policies.Clone(), UpdaterScope::kSystem);
  EXPECT_EQ(system->GetForceInstallApps(),
            (std::vector<std::string>{"{sys}"}));
  auto user = DictSource(policies.Clone(), UpdaterScope::kUser);
  EXPECT_EQ(user->GetForceInstallApps(), (std::vector<std::string>{"{usr}"}));
  // Code 1 permits an install without forcing it, so the list stays empty and the getter returns
  // an empty optional.
  auto none = DictSource(base::Value::Dict().Set("install{abc}", 1));
  EXPECT_FALSE(none->GetForceInstallApps());
}

TEST(DictPolicyManagerTest, AppsWithPolicy) {
  auto source = DictSource(base::Value::Dict()
                               .Set("installdefault", 1)
                               .Set("update{abc}", 1)
                               .Set("updatessuppressedstarthour", 1));
  // Entries are visited in key order. "installdefault" matches two prefixes and gives "" and then
  // "default"; "update{abc}" gives "{abc}"; the suppression entry is excluded although it begins
  // with "update".
  EXPECT_EQ(source->GetAppsWithPolicy(),
            (std::vector<std::string>{"", "default", "{abc}"}));
  // With no per-application entry the result is a set, empty vector, so comparing with an empty
  // optional would fail.
  EXPECT_EQ(DictSource(base::Value::Dict().Set("proxymode", "direct"))
                ->GetAppsWithPolicy(),
            std::vector<std::string>());
}

TEST(DefaultValuesPolicyManagerTest, Values) {
  auto source = CreateDefaultValuesPolicyManager();
  EXPECT_EQ(source->source(), "Default");
  EXPECT_TRUE(source->HasActiveDevicePolicies());
  EXPECT_EQ(source->GetLastCheckPeriod(), base::Minutes(270));
  // The defaults must not depend on the application, so an empty id and an arbitrary word get the
  // same answers as a braced id.
  for (const char* app_id : {"", "{abc}", "anything"}) {
    EXPECT_EQ(source->GetInstallPolicy(app_id), 1);
    EXPECT_EQ(source->GetUpdatePolicy(app_id), 1);
    // Rollback is a set false here, whereas the version prefix and channel below are unset.
    EXPECT_EQ(source->GetRollbackToTargetVersionAllowed(app_id), false);
    EXPECT_FALSE(source->GetTargetVersionPrefix(app_id));
    EXPECT_FALSE(source->GetTargetChannel(app_id));
  }
  // For these policies the default source has no opinion. That includes GetAppsWithPolicy, which
  // is unset here, while a dictionary source returns an empty vector.
  EXPECT_FALSE(source->GetCloudPolicyOverridesPlatformPolicy());
  EXPECT_FALSE(source->GetUpdatesSuppressedTimes());
  EXPECT_FALSE(source->GetProxyMode());
  EXPECT_FALSE(source->GetForceInstallApps());
  EXPECT_FALSE(source->GetAppsWithPolicy());
}

}  // namespace
}  // namespace updater
