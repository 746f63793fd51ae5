/*
 * Runs PolicyService against registry values, a dictionary, in-memory sources and cached cloud
 * policy, and checks which source prevails, which one conflicts, and how the outcome is reported,
 * logged and recorded. PolicyServiceTest gives a test an empty group policy key and a Make helper
 * that builds the service around chosen sources. PolicyServiceFetchTest adds token storage, a
 * history file and a fetcher that holds its callback, so a test decides when a fetch ends and with
 * what. Tests put registry values, tokens and cached policy in place before building the service.
 * Fakes lent by address must outlive the service.
 */
#include "brisel/updater/policy/policy_service.h"

#include <windows.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/functional/bind.h"
#include "base/json/json_writer.h"
#include "base/strings/utf_string_conversions.h"
#include "base/task/single_thread_task_executor.h"
#include "base/test/run_loop_util.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/scoped_thread_pool.h"
#include "base/test/scoped_verbose_logging.h"
#include "base/win/registry.h"
#include "brisel/enterprise_companion/device_management_storage/dm_storage.h"
#include "brisel/updater/event_history.h"
#include "brisel/updater/policy/dm_policy_manager.h"
#include "brisel/updater/policy/group_policy_manager.h"
#include "brisel/updater/policy/policy_fetcher.h"
#include "brisel/updater/policy/policy_manager.h"
#include "brisel/updater/policy/test/cloud_policy_cache.h"
#include "brisel/updater/test/event_history_test_util.h"
#include "brisel/updater/test/scoped_updater_registry.h"
#include "brisel/updater/test/test_external_constants.h"
#include "ferrow/updater/foundation/ferrow_updater_feature_flags.h"
#include "ferrow/updater/foundation/test/flag_prefs.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

// A dictionary source under another name, active or not.
class NamedSource : public PolicyManager {
 public:
  // The dictionary goes to the base class, which does the lookups; this class changes just the
  // reported name and the active answer. The tests spell dictionary keys in lower case, such as
  // "proxymode".
  NamedSource(std::string name, bool active, base::Value::Dict policies)
      : PolicyManager(std::move(policies), UpdaterScope::kUser),
        name_(std::move(name)),
        active_(active) {}

  std::string source() const override { return name_; }
  bool HasActiveDevicePolicies() const override { return active_; }

 private:
  // Private, so an instance cannot live on the stack or be deleted by hand: it has to be made with
  // new and handed to a SharedRef, as Named does.
  ~NamedSource() override = default;

  const std::string name_;
  const bool active_;
};

// Returns the interface type, so the result fits both the `injected` parameter of Make and the
// further source that the PolicyService constructor takes after the fetcher factory.
base::SharedRef<PolicyManagerInterface> Named(std::string name,
                                              bool active,
                                              base::Value::Dict policies) {
  return base::SharedRef<PolicyManagerInterface>(
      new NamedSource(std::move(name), active, std::move(policies)));
}

// Remembers the prefixes it is shown; says "expired" for one prefix.
class FakePersistedData : public PolicyPersistedData {
 public:
  // Counting without deleting lets a test keep this object on the stack or in a fixture and still
  // lend it out as a SharedRef. The count must be back at 0 once the service is gone; anything
  // else means a reference was leaked or dropped twice.
  void AddRef() const override { ++references_; }
  void Release() const override { --references_; }
  bool CheckTargetVersionPrefixExpiry(
      const std::string& app_id,
      const std::optional<std::string>& prefix) override {
    seen_[app_id] = prefix.value_or("<none>");
    // The optional is tested before it is read, so an absent prefix counts as not expired.
    return prefix && *prefix == expired_prefix_;
  }
  prefs::PrefService* GetPrefService() const override { return prefs_; }
  std::string GetCohort(const std::string& app_id) const override {
    return "cohort of " + app_id;
  }

  std::string expired_prefix_;
  std::map<std::string, std::string> seen_;
  // Stays null unless a test lends its flag preferences, so tests that do not set it run without
  // an ignore list.
  prefs::PrefService* prefs_ = nullptr;
  // Mutable because AddRef and Release are const.
  mutable int references_ = 0;
};

std::string Json(const base::Value::Dict& dict) {
  // A dictionary that cannot be written turns into text that is not JSON, so a comparison fails
  // with a readable message instead of reading an empty optional.
  return base::WriteJson(dict).value_or("(unwritable)");
}

// Group policy in a machine root of the test's own.
class PolicyServiceTest : public ::testing::Test {
 protected:
  // The fixture's members exist before SetUp runs, so the registry override is already in force
  // when the key is deleted. Without that order, the deletion would reach the machine's own group
  // policy.
  void SetUp() override {
    // Clears whatever is there, so a test starts from an empty key. The result is ignored because
    // the key may well not exist.
    base::win::DeleteKeyTree(HKEY_LOCAL_MACHINE, kGroupPolicyKey, 0);
    ASSERT_EQ(group_policy_.Create(HKEY_LOCAL_MACHINE, kGroupPolicyKey,
                                   KEY_ALL_ACCESS),
              ERROR_SUCCESS);
  }
  void TearDown() override {
    // The handle is closed first, so that it does not stay open on a key that has been deleted.
    group_policy_.Close();
    base::win::DeleteKeyTree(HKEY_LOCAL_MACHINE, kGroupPolicyKey, 0);
    // Work the service posted to the pool may still be running. It is drained here, while the
    // registry override and the pool are still alive.
    test::WaitForBlockingTasks();
  }

  // Builds the service without a fetcher factory. Leaving `machine_managed` empty sets no
  // override, while true or false decides whether group policy and cached cloud policy count as in
  // force. A null `injected` adds no source.
  base::SharedRef<PolicyService> Make(
      base::Value::Dict dict_policies,
      std::optional<bool> machine_managed,
      base::SharedRef<PolicyManagerInterface> injected = nullptr,
      bool skip_group_policy = false,
      base::SharedRef<PolicyPersistedData> persisted_data = nullptr) {
    ExternalConstantsOverrides overrides;
    overrides.dictionary_policies = std::move(dict_policies);
    overrides.is_machine_managed = machine_managed;
    return base::MakeSharedRef<PolicyService>(
        CreateTestExternalConstants(std::move(overrides)),
        std::move(persisted_data), std::move(injected), skip_group_policy);
  }

  // Members are destroyed in reverse order: the key handle goes first, then the pool, and the
  // registry override last. Keep the override at the top, so nothing declared after it outlives
  // it.
  test::ScopedUpdaterRegistry registry_;
  base::test::ScopedThreadPool thread_pool_;
  base::win::RegistryKey group_policy_;
};

TEST_F(PolicyServiceTest, OnlyTheDefaultSource) {
  // With no constants, no persisted data and no injected source, the built-in default has to
  // answer alone, and lookups must cope with the null references.
  auto service = base::MakeSharedRef<PolicyService>(nullptr, nullptr, nullptr,
                                                    false);
  EXPECT_EQ(service->GetSourceNamesForTesting(),
            std::vector<std::string>{"Default"});
  const auto period = service->GetLastCheckPeriod();
  ASSERT_TRUE(period.effective_policy());
  EXPECT_EQ(period.effective_policy()->policy, base::Minutes(270));
  EXPECT_EQ(period.effective_policy()->source, "Default");
  EXPECT_EQ(service->GetLastCheckPeriodMinutes().effective_policy()->policy,
            270);
  EXPECT_EQ(service->GetInstallPolicy("{a}").effective_policy()->policy, 1);
  EXPECT_EQ(service->GetUpdatePolicy("{a}").effective_policy()->policy, 1);
  // The default source has no answer for the proxy mode, so the status is empty, unlike the
  // install and update policies above.
  EXPECT_FALSE(service->GetProxyMode().effective_policy());
  EXPECT_TRUE(service->GetAppsWithPolicy().empty());

  // The period is 270 * 60 = 16200 seconds, or 16200000000 microseconds. The JSON carries
  // microseconds as a string, while the text form below prints seconds. The default's install and
  // update answers are missing from both, because no application is listed to hang them on.
  EXPECT_EQ(Json(service->GetAllPolicies()),
            R"({"policiesByAppId":{},"policiesByName":{"LastCheckPeriod":)"
            R"({"prevailingSource":"Default","valuesBySource":)"
            R"({"Default":"16200000000"}}}})");
  EXPECT_EQ(service->GetAllPoliciesAsString(),
            "{\n  LastCheckPeriod = 16200 s (Default)\n}\n");
  EXPECT_FALSE(GetProxyConfiguration(service));
  EXPECT_FALSE(service->AreUpdatesSuppressedNow(base::Time::Now()));
}

// Without an override the expected order is dictionary, group policy, injected source, default. A
// "yes" to the override question moves the injected source ahead of group policy. An unmanaged
// machine sends group policy behind the default.
TEST_F(PolicyServiceTest, Precedence) {
  struct Case {
    const char* what;
    // True in the rows that expect group policy to be in force; false is what makes it inactive.
    std::optional<bool> machine_managed;
    // Where "CloudPolicyOverridesPlatformPolicy" is answered, if anywhere.
    std::optional<int> injected_override;
    // Written to the registry, so this is group policy's own statement on whether cloud policy
    // goes first. It matters just where the injected source is silent: with an injected 0 and a
    // group policy 1, group policy stays ahead, but with the 1 alone "zel_policies" moves in
    // front.
    std::optional<DWORD> group_policy_override;
    bool skip_group_policy;
    std::vector<std::string> order;
  } cases[] = {
      {"no override", true, {}, {}, false,
       {"DictValuePolicy", "Group Policy", "zel_policies", "Default"}},
      {"cloud overrides", true, 1, {}, false,
       {"DictValuePolicy", "zel_policies", "Group Policy", "Default"}},
      {"the injected answer comes first", true, 0, 1, false,
       {"DictValuePolicy", "Group Policy", "zel_policies", "Default"}},
      {"group policy's own answer", true, {}, 1, false,
       {"DictValuePolicy", "zel_policies", "Group Policy", "Default"}},
      {"inactive group policy moves last", false, {}, {}, false,
       {"DictValuePolicy", "zel_policies", "Default", "Group Policy"}},
      {"group policy skipped", true, {}, {}, true,
       {"DictValuePolicy", "zel_policies", "Default"}},
  };
  for (const Case& c : cases) {
    // The key is shared by the whole loop, so the previous row's value has to go. In the first row
    // there is nothing to delete, hence the ignored result.
    group_policy_.DeleteValue(L"CloudPolicyOverridesPlatformPolicy");
    if (c.group_policy_override) {
      ASSERT_EQ(group_policy_.WriteValueDW(L"CloudPolicyOverridesPlatformPolicy",
                                           *c.group_policy_override),
                ERROR_SUCCESS);
    }
    base::Value::Dict injected;
    // An absent key and a 0 differ: absent passes the question on to the next source, while 0 is
    // an answer and ends the search.
    if (c.injected_override) {
      injected.Set("cloudpolicyoverridesplatformpolicy", *c.injected_override);
    }
    // The dictionary gets one entry so that "DictValuePolicy" appears in the order. Services built
    // from an empty dictionary, as in DeviceManagementPrecedence, do not list it.
    auto service =
        Make(base::Value::Dict().Set("proxymode", "direct"), c.machine_managed,
             Named("zel_policies", true, std::move(injected)),
             c.skip_group_policy);
    EXPECT_EQ(service->GetSourceNamesForTesting(), c.order) << c.what;
  }
}

// On an unmanaged machine group policy ranks behind the default, so its 60 minutes lose to the
// default's 270. The value is not hidden, though: it has to show up as the conflicting policy and
// in the report.
TEST_F(PolicyServiceTest, InactiveGroupPolicyOnlyConflicts) {
  ASSERT_EQ(group_policy_.WriteValueDW(L"AutoUpdateCheckPeriodMinutes", 60),
            ERROR_SUCCESS);
  auto service = Make(base::Value::Dict(), false);
  const auto period = service->GetLastCheckPeriod();
  EXPECT_EQ(period.effective_policy()->source, "Default");
  ASSERT_TRUE(period.conflict_policy());
  EXPECT_EQ(period.conflict_policy()->source, "Group Policy");
  EXPECT_EQ(period.conflict_policy()->policy, base::Minutes(60));
  // Both values are in microseconds: 270 minutes give 16200000000 and 60 minutes give 3600000000.
  EXPECT_EQ(Json(PolicyStatusToDict(period)),
            R"({"prevailingSource":"Default","valuesBySource":)"
            R"({"Default":"16200000000","Group Policy":"3600000000"}})");

  // Managed, group policy wins over the default and the default conflicts.
  auto managed = Make(base::Value::Dict(), true);
  EXPECT_EQ(managed->GetLastCheckPeriod().effective_policy()->source,
            "Group Policy");
  EXPECT_EQ(managed->GetLastCheckPeriod().conflict_policy()->source,
            "Default");
}

// Values outside the accepted set are treated as if they had not been set. Letter case does not
// matter for acceptance, but spelling does: a trailing space, or a hyphen in place of an
// underscore, is enough to be rejected.
TEST_F(PolicyServiceTest, Filters) {
  struct Case {
    const char* download_preference;
    bool counts;
  } downloads[] = {{"cacheable", true}, {"CACHEABLE", true},
                   {"cacheable ", false}, {"other", false}};
  for (const Case& c : downloads) {
    auto service = Make(
        base::Value::Dict().Set("downloadpreference", c.download_preference),
        true);
    const auto status = service->GetDownloadPreference();
    EXPECT_EQ(status.effective_policy().has_value(), c.counts)
        << c.download_preference;
    // A rejected value must vanish from the list of policies too, not merely fail to become the
    // effective one. Otherwise it would still be reported as a conflict.
    EXPECT_EQ(status.all_policies().size(), c.counts ? 1u : 0u);
    if (c.counts) {
      // The accepted value comes back as it was written: "CACHEABLE" is not turned into lower
      // case.
      EXPECT_EQ(status.effective_policy()->policy, c.download_preference);
    }
  }
  // Reuses the struct above, so `download_preference` holds a proxy mode in these rows.
  Case modes[] = {{"Direct", true},     {"system", true},
                  {"FIXED_SERVERS", true}, {"pac_script", true},
                  {"auto_detect", true}, {"auto-detect", false},
                  {"", false}};
  for (const Case& c : modes) {
    auto service =
        Make(base::Value::Dict().Set("proxymode", c.download_preference), true);
    EXPECT_EQ(service->GetProxyMode().effective_policy().has_value(), c.counts)
        << c.download_preference;
  }
}

// A mode yields a configuration if the value it depends on is there: "fixed_servers" needs a
// server and "pac_script" needs a PAC address. Values belonging to another mode are left out, so
// "direct" with both set yields neither. The system mode and an absent mode yield no
// configuration. "Direct" passes the filter tested above, yet no configuration is expected for it
// here.
TEST_F(PolicyServiceTest, ProxyConfiguration) {
  struct Case {
    std::optional<std::string> mode;
    std::optional<std::string> server;
    std::optional<std::string> pac;
    bool configured;
    bool auto_detect;
    std::optional<std::string> proxy_url;
    std::optional<std::string> pac_url;
  } cases[] = {
      {{}, {}, {}, false, false, {}, {}},
      {"system", "p:1", {}, false, false, {}, {}},
      {"System", {}, {}, false, false, {}, {}},
      {"Direct", {}, {}, false, false, {}, {}},
      {"direct", "p:1", "http://pac/", true, false, {}, {}},
      {"fixed_servers", "p:1", {}, true, false, "p:1", {}},
      {"fixed_servers", {}, "http://pac/", false, false, {}, {}},
      {"pac_script", {}, "http://pac/", true, false, {}, "http://pac/"},
      {"pac_script", "p:1", {}, false, false, {}, {}},
      {"auto_detect", {}, {}, true, true, {}, {}},
  };
  for (const Case& c : cases) {
    // Keys are set for present fields alone, so an empty optional in the table means that the
    // policy is not set, which differs from setting it to an empty text.
    base::Value::Dict policies;
    if (c.mode) {
      policies.Set("proxymode", *c.mode);
    }
    if (c.server) {
      policies.Set("proxyserver", *c.server);
    }
    if (c.pac) {
      policies.Set("proxypacurl", *c.pac);
    }
    const std::optional<PolicyProxyConfiguration> configuration =
        GetProxyConfiguration(Make(std::move(policies), true));
    const std::string what = c.mode.value_or("(none)");
    // Fatal, so a row whose outcome is wrong stops the test here and its fields are not compared.
    ASSERT_EQ(configuration.has_value(), c.configured) << what;
    if (configuration) {
      EXPECT_EQ(configuration->proxy_auto_detect, c.auto_detect) << what;
      EXPECT_EQ(configuration->proxy_url, c.proxy_url) << what;
      EXPECT_EQ(configuration->proxy_pac_url, c.pac_url) << what;
      EXPECT_EQ(configuration->source, kDictValuePolicySource) << what;
    }
  }
}

// With an empty dictionary and a managed machine, group policy supplies both the mode and the
// server. The configuration must name that source rather than the dictionary source seen in the
// table above.
TEST_F(PolicyServiceTest, ProxyConfigurationNamesItsSource) {
  ASSERT_EQ(group_policy_.WriteValueString(L"ProxyMode", L"fixed_servers"),
            ERROR_SUCCESS);
  ASSERT_EQ(group_policy_.WriteValueString(L"ProxyServer", L"proxy:3128"),
            ERROR_SUCCESS);
  const std::optional<PolicyProxyConfiguration> configuration =
      GetProxyConfiguration(Make(base::Value::Dict(), true));
  ASSERT_TRUE(configuration);
  EXPECT_EQ(configuration->proxy_url, "proxy:3128");
  EXPECT_EQ(configuration->source, "Group Policy");
}

// Mixes sources for two applications: {a} gets its install policy from the dictionary and {b} its
// channel from the registry. The registry value is written for "{B}" and reported as "{b}", so
// application ids are expected in lower case whatever the source used.
TEST_F(PolicyServiceTest, ReportsPerApplication) {
  ASSERT_EQ(group_policy_.WriteValueString(L"TargetChannel{B}", L"beta"),
            ERROR_SUCCESS);
  auto service = Make(base::Value::Dict()
                          .Set("install{a}", 0)
                          .Set("autoupdatecheckperiodminutes", 60),
                      true);
  // An application is listed once some source names it in a policy. The default names none, so it
  // adds no entry here, though it fills in rows for those that are listed.
  EXPECT_EQ(service->GetAppsWithPolicy(),
            (std::vector<std::string>{"{a}", "{b}"}));
  const base::Value::Dict all = service->GetAllPolicies();
  const base::Value::Dict* apps = all.FindDict("policiesByAppId");
  ASSERT_TRUE(apps);
  const base::Value::Dict* a = apps->FindDict("{a}");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a->FindDict("Install")->FindString("prevailingSource"),
            "DictValuePolicy");
  // The default source answers these for every listed application.
  EXPECT_TRUE(a->FindDict("Update"));
  EXPECT_TRUE(a->FindDict("RollbackToTargetVersionAllowed"));
  // The channel has no default, so {a} gets no row for it.
  EXPECT_FALSE(a->FindDict("TargetChannel"));
  EXPECT_EQ(*apps->FindDict("{b}")->FindDict("TargetChannel")->FindString(
                "prevailingSource"),
            "Group Policy");
  // The dictionary's 60 minutes print as 3600 s and prevail over the default. Policies that belong
  // to no application come first, then one block per application. {b} has nothing but a channel
  // set, and its other three rows come from the default.
  EXPECT_EQ(service->GetAllPoliciesAsString(),
            "{\n"
            "  LastCheckPeriod = 3600 s (DictValuePolicy)\n"
            "  \"{a}\": {\n"
            "    Install = 0 (DictValuePolicy)\n"
            "    Update = 1 (Default)\n"
            "    RollbackToTargetVersionAllowed = false (Default)\n"
            "  }\n"
            "  \"{b}\": {\n"
            "    Install = 1 (Default)\n"
            "    Update = 1 (Default)\n"
            "    TargetChannel = beta (Group Policy)\n"
            "    RollbackToTargetVersionAllowed = false (Default)\n"
            "  }\n"
            "}\n");
}

TEST_F(PolicyServiceTest, TargetVersionPrefixExpiry) {
  // Declared outside the inner block, so it outlives the service that holds a reference to it. The
  // block's end destroys the service, which is what allows the count to be checked afterwards.
  FakePersistedData data;
  data.expired_prefix_ = "11.";
  {
    auto service = Make(base::Value::Dict()
                            .Set("targetversionprefix{a}", "11.")
                            .Set("targetversionprefix{b}", "12."),
                        true, nullptr, true,
                        base::SharedRef<PolicyPersistedData>(&data));
    // For {a} the fake says "11." has expired, so both the effective value and the list of
    // policies come back empty. {b} has "12." and keeps it.
    const auto expired = service->GetTargetVersionPrefix("{a}");
    EXPECT_FALSE(expired.effective_policy());
    EXPECT_TRUE(expired.all_policies().empty());
    EXPECT_EQ(service->GetTargetVersionPrefix("{b}").effective_policy()->policy,
              "12.");
    EXPECT_FALSE(service->GetTargetVersionPrefix("{c}").effective_policy());
    // The expiry check is consulted even where no prefix is set, and is then shown an absent one.
    // The persisted data thus learns that {c} has no prefix at present.
    EXPECT_EQ(data.seen_["{c}"], "<none>");
    // The reports leave out only the expired row.
    const base::Value::Dict all = service->GetAllPolicies();
    const base::Value::Dict* apps = all.FindDict("policiesByAppId");
    EXPECT_FALSE(apps->FindDict("{a}")->FindDict("TargetVersionPrefix"));
    EXPECT_TRUE(apps->FindDict("{a}")->FindDict("Install"));
    EXPECT_TRUE(apps->FindDict("{b}")->FindDict("TargetVersionPrefix"));
  }
  EXPECT_EQ(data.references_, 0);
}

TEST_F(PolicyServiceTest, TargetVersionPrefixesTheFlagListsAreIgnored) {
  base::SingleThreadTaskExecutor executor;
  base::TempDirScope temp;
  ASSERT_TRUE(temp.CreateUniqueTempDir());
  ferrow::test::FlagPrefs prefs(temp.GetPath());
  {
    // The flag maps an application id to a list of prefixes. For {a} the number 7 sits beside
    // "11." and must not disturb the match. For {b} a bare text stands where a list belongs, so it
    // matches nothing even though the text equals the prefix.
    base::Value::Dict ignored;
    base::Value::List a;
    a.Append("11.");
    a.Append(7);
    ignored.Set("{a}", std::move(a));
    base::Value::List c;
    c.Append("<empty>");
    ignored.Set("{c}", std::move(c));
    ignored.Set("{b}", "12.");
    prefs.get()->SetValue(
        ferrow::FeatureFlagValuePref(ferrow::kIgnoredTargetVersionPrefixesFlag),
        base::Value(std::move(ignored)));
  }
  FakePersistedData data;
  // Has to be set before a lookup is made, since this is how the service reaches the flag's
  // preferences.
  data.prefs_ = prefs.get();
  {
    auto service =
        Make(base::Value::Dict()
                 .Set("targetversionprefix{a}", "11.")
                 .Set("targetversionprefix{b}", "12.")
                 .Set("targetversionprefix{d}", "11."),
             true, nullptr, true, base::SharedRef<PolicyPersistedData>(&data));
    // Begins after the service is built, so it gathers what the lookups write and none of the
    // lines from construction.
    base::test::ScopedLogCapture log;
    const auto ignored = service->GetTargetVersionPrefix("{a}");
    EXPECT_FALSE(ignored.effective_policy());
    EXPECT_TRUE(ignored.all_policies().empty());
    bool logged = false;
    for (const auto& [severity, text] : log.lines) {
      // The text must match in full, but other lines may be logged around it; one match among them
      // is enough.
      logged |= text ==
                "TargetVersionPrefix is ignored for app: {a}, target version "
                "prefix: 11.";
    }
    EXPECT_TRUE(logged);
    // Not a list, another application, or a prefix the list does not hold.
    EXPECT_EQ(service->GetTargetVersionPrefix("{b}").effective_policy()->policy,
              "12.");
    // {d} has the same prefix as {a}, but the list belongs to {a}, so here "11." stands.
    EXPECT_EQ(service->GetTargetVersionPrefix("{d}").effective_policy()->policy,
              "11.");
    // No prefix at all is listed as "<empty>".
    EXPECT_FALSE(service->GetTargetVersionPrefix("{c}").effective_policy());
    // Before any pull the flag is empty and nothing is ignored.
    prefs.get()->ClearPref(ferrow::FeatureFlagValuePref(
        ferrow::kIgnoredTargetVersionPrefixesFlag));
    EXPECT_EQ(service->GetTargetVersionPrefix("{a}").effective_policy()->policy,
              "11.");
  }
  EXPECT_EQ(data.references_, 0);
}

// The request to skip group policy is honoured just where the key holds no value the source can
// read. So a row expects the source to be kept when `skip` is false, or when a number or a text is
// set. A binary value alone does not count.
TEST_F(PolicyServiceTest, TheSkipFlagNeverDropsGroupPolicyInForce) {
  const std::vector<uint8_t> binary = {1, 2, 3, 4};
  struct Case {
    const char* what;
    bool skip;
    std::optional<DWORD> period;
    std::optional<std::wstring> prefix;
    bool binary_only;
    bool kept;
  } cases[] = {
      {"nothing set, not skipped", false, {}, {}, false, true},
      {"nothing set, skipped", true, {}, {}, false, false},
      {"a number set", true, 60, {}, false, true},
      {"a text set", true, {}, L"11.", false, true},
      {"only a type the source never reads", true, {}, {}, true, false},
  };
  for (const Case& c : cases) {
    // Recreating the key clears the values of the previous row. The handle is closed before the
    // tree goes, and Create below opens a new one for the writes of this row.
    group_policy_.Close();
    base::win::DeleteKeyTree(HKEY_LOCAL_MACHINE, kGroupPolicyKey, 0);
    ASSERT_EQ(group_policy_.Create(HKEY_LOCAL_MACHINE, kGroupPolicyKey,
                                   KEY_ALL_ACCESS),
              ERROR_SUCCESS);
    if (c.period) {
      ASSERT_EQ(group_policy_.WriteValueDW(L"AutoUpdateCheckPeriodMinutes",
                                           *c.period),
                ERROR_SUCCESS);
    }
    if (c.prefix) {
      ASSERT_EQ(
          group_policy_.WriteValueString(L"TargetVersionPrefix{a}", *c.prefix),
          ERROR_SUCCESS);
    }
    if (c.binary_only) {
      ASSERT_EQ(group_policy_.WriteValue(L"Blob", binary.data(), binary.size(),
                                         REG_BINARY),
                ERROR_SUCCESS);
    }
    // Starts before Make, because the warning is expected while the service is being built.
    base::test::ScopedLogCapture log;
    auto service = Make(base::Value::Dict(), true, nullptr, c.skip);
    const std::vector<std::string> sources =
        service->GetSourceNamesForTesting();
    EXPECT_EQ(std::find(sources.begin(), sources.end(), "Group Policy") !=
                  sources.end(),
              c.kept)
        << c.what;
    bool refused = false;
    for (const auto& [severity, text] : log.lines) {
      refused |= severity == logging::LOGGING_WARNING &&
                 text ==
                     "Group policy is in force: the flag to skip it is "
                     "refused.";
    }
    // The warning belongs to a refused request alone. With a period of 60 and `skip` true the
    // source is kept and the warning is due; with `skip` false the source is kept without one;
    // where the skip takes effect there is nothing to refuse.
    EXPECT_EQ(refused, c.skip && c.kept) << c.what;
    // Being listed is not enough: the kept source has to prevail for the value it holds.
    if (c.period) {
      EXPECT_EQ(service->GetLastCheckPeriod().effective_policy()->source,
                "Group Policy")
          << c.what;
    }
    if (c.prefix) {
      const auto prefix = service->GetTargetVersionPrefix("{a}");
      ASSERT_TRUE(prefix.effective_policy()) << c.what;
      EXPECT_EQ(prefix.effective_policy()->source, "Group Policy") << c.what;
    }
  }
}

// The pulled source ranks above the injected one, but answers only where
// neither group policy ({g}) nor cloud policy ({c}) does; the flag's
// ignore list never drops their prefixes. {m} is the maker's alone.
TEST_F(PolicyServiceTest, PulledValuesNeverOverruleGroupOrCloudPolicy) {
  base::SingleThreadTaskExecutor executor;
  base::TempDirScope temp;
  ASSERT_TRUE(temp.CreateUniqueTempDir());
  ferrow::test::FlagPrefs prefs(temp.GetPath());
  {
    // The list names, for each of the three applications, exactly the prefix that is expected to
    // come out on top before the ignore list is applied. What differs between them is who set it:
    // group policy for {g}, cloud policy for {c}, the pulled source for {m}.
    base::Value::Dict ignored;
    for (const auto& [app, prefix] :
         {std::pair{"{g}", "11."}, std::pair{"{c}", "12."},
          std::pair{"{m}", "5."}}) {
      base::Value::List list;
      list.Append(prefix);
      ignored.Set(app, std::move(list));
    }
    prefs.get()->SetValue(
        ferrow::FeatureFlagValuePref(ferrow::kIgnoredTargetVersionPrefixesFlag),
        base::Value(std::move(ignored)));
  }
  FakePersistedData data;
  data.prefs_ = prefs.get();
  ASSERT_EQ(group_policy_.WriteValueString(L"TargetVersionPrefix{g}", L"11."),
            ERROR_SUCCESS);
  ASSERT_EQ(group_policy_.WriteValueString(L"TargetChannel{g}", L"stable"),
            ERROR_SUCCESS);
  ASSERT_EQ(group_policy_.WriteValueDW(L"RollbackToTargetVersion{g}", 0),
            ERROR_SUCCESS);
  // For {g} and {c} the pulled values differ from the administrator's, so a wrong winner shows in
  // the value as well as in the source name. The delay for {c} is set here and nowhere else. The
  // dictionary is cloned on use because the loop needs it twice.
  const base::Value::Dict pulled = base::Value::Dict()
                                       .Set("targetversionprefix{g}", "1.")
                                       .Set("targetchannel{g}", "nightly")
                                       .Set("rollbacktotargetversion{g}", 1)
                                       .Set("targetversionprefix{c}", "")
                                       .Set("targetchannel{c}", "nightly")
                                       .Set("rollbacktotargetversion{c}", 1)
                                       .Set("zeldelay{c}", "7")
                                       .Set("targetversionprefix{m}", "5.")
                                       .Set("targetchannel{m}", "beta");
  // Runs with either administrator source in front, because the position of the pulled source
  // changes with it while the answers must not.
  for (const bool cloud_first : {false, true}) {
    SCOPED_TRACE(cloud_first ? "cloud policy first" : "group policy first");
    TarqaSettings settings;
    settings.set_cloud_policy_overrides_platform_policy(cloud_first);
    auto* app = settings.add_application_settings();
    app->set_app_id("{c}");
    app->set_target_version_prefix("12.");
    app->set_target_channel("stable");
    app->set_rollback_to_target_version(
        wireless_norvane_enterprise_devicemanagement::ROLLBACK_DISABLED);
    // The settings are cached before the service is built, so that "Device Management" is among
    // its sources.
    ASSERT_NO_FATAL_FAILURE(test::CacheCloudPolicy(settings));
    ExternalConstantsOverrides overrides;
    overrides.is_machine_managed = true;
    // Uses the longer constructor: the factory is empty, as nothing is fetched here, and the last
    // argument is the pulled source.
    auto service = base::MakeSharedRef<PolicyService>(
        CreateTestExternalConstants(std::move(overrides)),
        base::SharedRef<PolicyPersistedData>(&data),
        Named("zel_policies", true,
              base::Value::Dict().Set("targetversionprefix{m}", "6.")),
        /*skip_group_policy=*/false, PolicyFetcherFactory(),
        Named("zel_feature_flags", true, pulled.Clone()));
    const std::vector<std::string> order = service->GetSourceNamesForTesting();
    ASSERT_EQ(order.size(), 5u);
    // With cloud policy first the pulled source heads the whole list; otherwise it stands right
    // behind group policy. In the first arrangement it outranks both administrator sources, so
    // rank alone would let it win, and the rows below require that it does not.
    EXPECT_EQ(order[cloud_first ? 0 : 1], "zel_feature_flags");

    struct Row {
      const char* app;
      const char* policy;
      std::optional<std::string> value;
      const char* source;
    };
    // Generic because the statuses carry different value types. Turning them into text lets one
    // table hold them, so a disallowed rollback is compared as "false".
    auto text = [](const auto& status) -> std::optional<std::string> {
      if (!status.effective_policy()) {
        return std::nullopt;
      }
      return PolicyValueToText(status.effective_policy()->policy);
    };
    // In the last row the pulled "5." is on the ignore list and the expected answer is none,
    // although the injected source holds "6." for {m}. An ignored prefix thus clears the whole
    // answer and does not fall through to the next source.
    for (const Row& row : std::initializer_list<Row>{
             {"{g}", "prefix", "11.", "Group Policy"},
             {"{g}", "channel", "stable", "Group Policy"},
             {"{g}", "rollback", "false", "Group Policy"},
             {"{c}", "prefix", "12.", "Device Management"},
             {"{c}", "channel", "stable", "Device Management"},
             {"{c}", "rollback", "false", "Device Management"},
             // Cloud policy sets no delay: the maker's stands.
             {"{c}", "delay", "7", "zel_feature_flags"},
             {"{m}", "channel", "beta", "zel_feature_flags"},
             // The flag lists the maker's own prefix: dropped.
             {"{m}", "prefix", std::nullopt, ""},
         }) {
      // Copied into a std::string so that the comparisons below look at the characters and not at
      // pointers.
      const std::string policy = row.policy;
      std::optional<std::string> value;
      std::string source;
      std::vector<std::string> sources;
      auto look = [&](const auto& status) {
        value = text(status);
        source =
            status.effective_policy() ? status.effective_policy()->source : "";
        for (const auto& entry : status.all_policies()) {
          sources.push_back(entry.source);
        }
      };
      if (policy == "prefix") {
        look(service->GetTargetVersionPrefix(row.app));
      } else if (policy == "channel") {
        look(service->GetTargetChannel(row.app));
      } else if (policy == "rollback") {
        look(service->GetRollbackToTargetVersionAllowed(row.app));
      } else {
        look(service->GetZelDelay(row.app));
      }
      EXPECT_EQ(value, row.value) << row.app << " " << policy;
      EXPECT_EQ(source, row.source) << row.app << " " << policy;
      // Where an administrator answers, the pulled value is not even a
      // conflict.
      if (std::string(row.app) != "{m}" && policy != "delay") {
        EXPECT_EQ(
            std::count(sources.begin(), sources.end(), "zel_feature_flags"), 0)
            << row.app << " " << policy;
      }
    }
    // The service goes before the cached cloud policy is removed, so the next round can cache
    // settings of its own and build a new service from them.
    service.reset();
    ASSERT_NO_FATAL_FAILURE(test::ForgetCloudPolicy());
  }
  EXPECT_EQ(data.references_, 0);
}

// The window starts at 23:00 and lasts 120 minutes, so it crosses midnight and ends at 01:00. At
// 00:30 updates are suppressed although the window opened on the previous day; at 01:00 sharp they
// are not, so the end is exclusive.
TEST_F(PolicyServiceTest, UpdatesSuppressed) {
  // Zeroed so that the seconds and milliseconds, which are not set below, are 0 and the two times
  // fall exactly on 00:30 and 01:00. Both are built as local time.
  base::Time::Exploded exploded = {};
  exploded.year = 2026;
  exploded.month = 3;
  exploded.day_of_month = 10;
  exploded.hour = 0;
  exploded.minute = 30;
  base::Time half_past_midnight;
  ASSERT_TRUE(base::Time::FromLocalExploded(exploded, &half_past_midnight));
  exploded.hour = 1;
  exploded.minute = 0;
  base::Time one;
  ASSERT_TRUE(base::Time::FromLocalExploded(exploded, &one));

  auto service = Make(base::Value::Dict()
                          .Set("updatessuppressedstarthour", 23)
                          .Set("updatessuppressedstartmin", 0)
                          .Set("updatessuppresseddurationmin", 120),
                      true);
  EXPECT_TRUE(service->AreUpdatesSuppressedNow(half_past_midnight));
  EXPECT_FALSE(service->AreUpdatesSuppressedNow(one));
  // Same start hour and length, and a time that was suppressed above, but a start minute of -1:
  // such a window must suppress nothing.
  EXPECT_FALSE(AreUpdatesSuppressed({23, -1, 120}, half_past_midnight));
}

TEST_F(PolicyServiceTest, RecordsTheLoadedPolicies) {
  base::TempDirScope temp_dir;
  ASSERT_TRUE(temp_dir.CreateUniqueTempDir());
  // Drains work left on the pool before the history opens, so the file holds just the records of
  // the service built below.
  test::WaitForBlockingTasks();
  const base::FilePath history = temp_dir.GetPath().Append(L"history.jsonl");
  OpenHistoryFile(history, 1 << 20, UpdaterScope::kUser);
  auto service = Make(base::Value::Dict().Set("proxymode", "direct"), true);
  // The records are written on the pool, so the file is complete once the pool is idle.
  test::WaitForBlockingTasks();
  std::vector<base::Value::Dict> records = test::ReadHistoryRecords(history);
  // Closed before the assertions, because a fatal one returns at once and would leave the history
  // open in a directory about to be deleted.
  test::CloseHistoryFile();
  ASSERT_EQ(records.size(), 2u);
  // The two writes may land in either order.
  const base::Value::Dict* start = &records[0];
  const base::Value::Dict* end = &records[1];
  if (*start->FindString("bound") != "START") {
    std::swap(start, end);
  }
  EXPECT_EQ(*start->FindString("eventType"), "LOAD_POLICY");
  EXPECT_EQ(*end->FindString("bound"), "END");
  // The shared id is what ties a START to its END, since their places in the file do not.
  EXPECT_EQ(*start->FindString("eventId"), *end->FindString("eventId"));
  const base::Value::Dict* policy_set = end->FindDict("policySet");
  ASSERT_TRUE(policy_set) << Json(*end);
  EXPECT_TRUE(policy_set->FindDict("policiesByName")->FindDict("ProxyMode"));
}

// Cloud policy cached in the machine's policy directory, with a DM token in
// the test's own registry.
TEST_F(PolicyServiceTest, DeviceManagementPrecedence) {
  auto storage = device_management_storage::GetDefaultDMStorage();
  ASSERT_TRUE(storage);
  // Stored in the test's own registry, unlike the policy cache below, which is on disk.
  ASSERT_TRUE(storage->StoreDmToken("dm-token"));
  TarqaSettings settings;
  settings.set_cloud_policy_overrides_platform_policy(true);
  settings.set_auto_update_check_period_minutes(45);
  // The cache holds nested messages: the settings are serialized into the policy value of
  // PolicyData, which is serialized in turn into the response that is written to the file.
  enterprise_management::PolicyData data;
  data.set_policy_value(settings.SerializeAsString());
  enterprise_management::PolicyFetchResponse response;
  response.set_policy_data(data.SerializeAsString());
  const std::string bytes = response.SerializeAsString();
  // The directory is named after the policy type in Base64, converted to wide characters for the
  // path. A file put elsewhere would not be found by the cloud source.
  const base::FilePath directory = storage->GetPolicyCacheRoot().Append(
      base::ConvertUTF8ToWide(base::Base64Encode(
          std::string(device_management_storage::kTarqaPolicyType))));
  ASSERT_TRUE(base::CreateDirectory(directory));
  ASSERT_TRUE(base::WriteFile(
      directory.Append(L"PolicyFetchResponse"),
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()),
                               bytes.size())));

  // The cloud source says cloud policy comes first.
  auto service = Make(base::Value::Dict(), true,
                      Named("zel_policies", true, base::Value::Dict()));
  EXPECT_EQ(service->GetSourceNamesForTesting(),
            (std::vector<std::string>{"zel_policies", "Device Management",
                                      "Group Policy", "Default"}));
  EXPECT_EQ(service->GetLastCheckPeriod().effective_policy()->source,
            "Device Management");
  // The injected source is asked first, and says no.
  service = Make(base::Value::Dict(), true,
                 Named("zel_policies", true,
                       base::Value::Dict().Set(
                           "cloudpolicyoverridesplatformpolicy", 0)));
  EXPECT_EQ(service->GetSourceNamesForTesting(),
            (std::vector<std::string>{"Group Policy", "zel_policies",
                                      "Device Management", "Default"}));
  // An unmanaged machine's cloud source is not in force.
  service = Make(base::Value::Dict(), false);
  EXPECT_EQ(service->GetLastCheckPeriod().effective_policy()->source,
            "Default");
  EXPECT_EQ(service->GetLastCheckPeriod().conflict_policy()->source,
            "Device Management");
  // The cache lies outside the registry override, so it would still be there for later tests if it
  // were not deleted.
  ASSERT_TRUE(base::DeletePathRecursively(storage->GetPolicyCacheRoot()));
}

// Either token makes the device managed, but a DM token reading "INVALID_DM_TOKEN" settles the
// matter as not managed, even with an enrollment token beside it.
TEST_F(PolicyServiceTest, CloudManaged) {
  struct Case {
    const char* dm_token;
    const char* enrollment_token;
    bool managed;
  } cases[] = {
      {nullptr, nullptr, false},
      {"dm-token", nullptr, true},
      {"INVALID_DM_TOKEN", nullptr, false},
      {"INVALID_DM_TOKEN", "enrollment", false},
      {nullptr, "enrollment", true},
      {"dm-token", "enrollment", true},
  };
  auto storage = device_management_storage::GetDefaultDMStorage();
  ASSERT_TRUE(storage);
  for (const Case& c : cases) {
    // Both tokens are removed for every row, so none carries over. Removal must also succeed where
    // nothing is stored, as in the first row.
    ASSERT_TRUE(storage->DeleteDMToken());
    ASSERT_TRUE(storage->DeleteEnrollmentToken());
    if (c.dm_token) {
      ASSERT_TRUE(storage->StoreDmToken(c.dm_token));
    }
    if (c.enrollment_token) {
      ASSERT_TRUE(storage->StoreEnrollmentToken(c.enrollment_token));
    }
    EXPECT_EQ(IsCloudManaged(), c.managed)
        << (c.dm_token ? c.dm_token : "-") << " / "
        << (c.enrollment_token ? c.enrollment_token : "-");
  }
}

// Holds each fetch until the test answers it.
class FakePolicyFetcher : public PolicyFetcher {
 public:
  // Does not answer, so the fetch stays open until Answer is called. There is room for one
  // callback: a second request would replace the first one's.
  void FetchPolicies(int reason, Callback callback) override {
    reasons_.push_back(reason);
    callback_ = std::move(callback);
  }
  void Answer(int result, base::SharedRef<PolicyManagerInterface> source) {
    ASSERT_TRUE(callback_);
    // Running the moved callback uses it up, so waiting() turns false and a second Answer fails
    // its assertion. The callback runs right here, which means that whatever the service does with
    // the result is done when Answer returns.
    std::move(callback_).Run(result, std::move(source));
  }
  bool waiting() const { return static_cast<bool>(callback_); }

  std::vector<int> reasons_;

 private:
  ~FakePolicyFetcher() override = default;
  Callback callback_;
};

// What the service asks of its fetcher factory.
struct FactoryCalls {
  int count = 0;
  std::optional<bool> override_is_managed_device;
  base::TimeDelta timeout;
  bool had_persisted_data = false;
  // Holds the fetcher made last. This reference also keeps the fake alive while its callback runs,
  // even if the service lets go of its own meanwhile.
  base::SharedRef<FakePolicyFetcher> fetcher;
};

// The pointer is bound without ownership, so the FactoryCalls must outlive the service. Tests
// declare it before the service for that reason. Arguments are overwritten by a later call;
// `count` alone adds up.
PolicyFetcherFactory RecordingFactory(FactoryCalls* calls) {
  return base::BindRepeating(
      [](FactoryCalls* calls, base::SharedRef<PolicyPersistedData> data,
         std::optional<bool> override_is_managed_device,
         base::TimeDelta timeout) -> base::SharedRef<PolicyFetcher> {
        ++calls->count;
        calls->override_is_managed_device = override_is_managed_device;
        calls->timeout = timeout;
        calls->had_persisted_data = static_cast<bool>(data);
        calls->fetcher = base::MakeSharedRef<FakePolicyFetcher>();
        return calls->fetcher;
      },
      calls);
}

// Fetches on a main sequence, with the device made cloud-managed (or not)
// by a DM token in the test's own HKLM, and the cached cloud policy in the
// machine's policy directory.
class PolicyServiceFetchTest : public PolicyServiceTest {
 protected:
  void SetUp() override {
    PolicyServiceTest::SetUp();
    storage_ = device_management_storage::GetDefaultDMStorage();
    ASSERT_TRUE(storage_);
    // With both tokens gone the device begins as not cloud-managed, and a test that wants it
    // managed stores a DM token itself.
    ASSERT_TRUE(storage_->DeleteDMToken());
    ASSERT_TRUE(storage_->DeleteEnrollmentToken());
    ASSERT_TRUE(temp_dir_.CreateUniqueTempDir());
    history_ = temp_dir_.GetPath().Append(L"history.jsonl");
    // Keeps late writes from earlier work out of the history opened next.
    test::WaitForBlockingTasks();
    OpenHistoryFile(history_, 1 << 20, UpdaterScope::kUser);
  }
  // Undoes SetUp in an order that matters: pending records are written, then the history is
  // closed, then tokens and cached policy go, and the base class removes the registry key last.
  void TearDown() override {
    test::WaitForBlockingTasks();
    test::CloseHistoryFile();
    // TearDown runs even when SetUp stopped at a fatal failure, in which case there may be no
    // storage.
    if (storage_) {
      EXPECT_TRUE(storage_->DeleteDMToken());
      base::DeletePathRecursively(storage_->GetPolicyCacheRoot());
    }
    PolicyServiceTest::TearDown();
  }

  // Skips group policy, so in these tests the cloud source and the default compete alone. A null
  // `calls` gives an empty factory, that is, a service that cannot fetch.
  base::SharedRef<PolicyService> MakeFetching(FactoryCalls* calls) {
    ExternalConstantsOverrides overrides;
    overrides.is_machine_managed = std::optional<bool>(true);
    return base::MakeSharedRef<PolicyService>(
        CreateTestExternalConstants(std::move(overrides)),
        base::SharedRef<PolicyPersistedData>(&persisted_data_), nullptr,
        /*skip_group_policy=*/true,
        calls ? RecordingFactory(calls) : PolicyFetcherFactory());
  }

  void CacheCloudPolicy(int check_period_minutes) {
    TarqaSettings settings;
    settings.set_auto_update_check_period_minutes(check_period_minutes);
    // Qualified because this method hides the helper of the same name; without the prefix the call
    // would look up the method itself.
    test::CacheCloudPolicy(settings);
  }

  // Starts a fetch whose results are appended to `results`.
  void Fetch(PolicyService& service,
             int reason,
             int tag,
             std::vector<std::pair<int, int>>* results) {
    // The result arrives later through the callback, so `results` must still exist when the fetch
    // ends. The tag tells which request was answered, and the order of the vector is the order in
    // which the callbacks ran.
    service.FetchPolicies(
        reason,
        base::BindOnce([](std::vector<std::pair<int, int>>* results, int tag,
                          int result) { results->emplace_back(tag, result); },
                       results, tag));
  }

  bool RunUntil(const std::function<bool()>& done) {
    return base::test::RunUntil(done);
  }

  // The LOAD_POLICY pairs written so far, each checked whole: one START, one
  // END, the END not built before its START.
  std::map<std::string, test::HistoryPair> LoadPolicyPairs() {
    // Without this wait a pair could be read with its END still unwritten.
    test::WaitForBlockingTasks();
    std::map<std::string, test::HistoryPair> pairs =
        test::ReadHistoryPairs(history_, "LOAD_POLICY");
    for (const auto& [id, pair] : pairs) {
      EXPECT_EQ(pair.starts.size(), 1u) << "eventId " << id;
      EXPECT_EQ(pair.ends.size(), 1u) << "eventId " << id;
      // The checks above do not stop the test, so the sizes are tested again before the first
      // elements are read. Equal uptimes are accepted, since both records may be built within one
      // tick of the clock.
      if (pair.starts.size() == 1u && pair.ends.size() == 1u) {
        EXPECT_LE(test::UptimeOf(pair.starts[0]), test::UptimeOf(pair.ends[0]))
            << "eventId " << id;
      }
    }
    return pairs;
  }

  // The id of the pair started last: by the uptime of its START, not by the
  // place of its lines in the file.
  static std::string LatestPair(
      const std::map<std::string, test::HistoryPair>& pairs) {
    std::string latest;
    // Below any real uptime, so a START at 0 still counts. With no pairs at all the returned id is
    // empty.
    int64_t latest_uptime = -1;
    for (const auto& [id, pair] : pairs) {
      for (const base::Value::Dict& start : pair.starts) {
        if (test::UptimeOf(start) > latest_uptime) {
          latest_uptime = test::UptimeOf(start);
          latest = id;
        }
      }
    }
    return latest;
  }

  base::SingleThreadTaskExecutor executor_;
  base::SharedRef<device_management_storage::DMStorage> storage_;
  base::TempDirScope temp_dir_;
  base::FilePath history_;
  // Can be a plain member because releasing it does not delete it. Services are local to the test
  // body and are gone before the fixture is.
  FakePersistedData persisted_data_;
};

// SetUp leaves no token, so a fetch has nothing to ask for. It must report success through the
// callback, without calling the factory and without recording a LOAD_POLICY pair for itself.
TEST_F(PolicyServiceFetchTest, NotCloudManagedSucceedsWithoutFetchOrEvent) {
  FactoryCalls calls;
  auto service = MakeFetching(&calls);
  // Turned on before the fetch, so that the message about the skipped fetch reaches the log
  // capture even if it is a verbose one.
  base::test::ScopedVerboseLogging verbose;
  base::test::ScopedLogCapture log;
  std::vector<std::pair<int, int>> results;
  Fetch(*service, 22, 1, &results);
  ASSERT_TRUE(RunUntil([&] { return !results.empty(); }));
  EXPECT_EQ(results, (std::vector<std::pair<int, int>>{{1, 0}}));
  EXPECT_EQ(calls.count, 0);
  // Only the pair of the construction.
  EXPECT_EQ(LoadPolicyPairs().size(), 1u);
  bool logged = false;
  for (const auto& [severity, text] : log.lines) {
    logged |= text == "Device is not VELCAM managed, skipped policy fetch.";
  }
  EXPECT_TRUE(logged);
}

TEST_F(PolicyServiceFetchTest, JoinedFetchesShareOneResultInOrder) {
  ASSERT_TRUE(storage_->StoreDmToken("dm-token"));
  FactoryCalls calls;
  auto service = MakeFetching(&calls);
  std::vector<std::pair<int, int>> results;
  Fetch(*service, 18, 1, &results);
  ASSERT_TRUE(
      RunUntil([&] { return calls.fetcher && calls.fetcher->waiting(); }));
  // Each join's cloud-managed answer comes back while the first fetch runs.
  // The pool answers two requests in either order, so the second is asked
  // only once the first one's answer has joined: the join order is then the
  // order of the results.
  for (int id : {2, 3}) {
    Fetch(*service, 22, id, &results);
    // The first wait lets the pool finish the cloud-managed check; the short run after it lets the
    // reply reach this sequence, where the request joins the running fetch.
    test::WaitForBlockingTasks();
    base::test::RunFor(base::Milliseconds(5));
  }
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(calls.count, 1);
  // The one fetch keeps the reason of the request that started it; the 22 of the two that joined
  // is not passed on.
  EXPECT_EQ(calls.fetcher->reasons_, std::vector<int>{18});
  EXPECT_EQ(calls.override_is_managed_device, std::optional<bool>(true));
  EXPECT_EQ(calls.timeout, base::Seconds(30));
  EXPECT_TRUE(calls.had_persisted_data);
  // One answer completes all three requests before it returns, so the results can be compared
  // without running the loop again.
  calls.fetcher->Answer(kErrorPolicyFetchNoAnswer, nullptr);
  EXPECT_EQ(results,
            (std::vector<std::pair<int, int>>{{1, kErrorPolicyFetchNoAnswer},
                                              {2, kErrorPolicyFetchNoAnswer},
                                              {3, kErrorPolicyFetchNoAnswer}}));
  // Idle again: the next request starts a fetch of its own.
  results.clear();
  // `calls.fetcher` still points to the answered fetcher until the factory is called again, hence
  // the wait for a count of 2 as well as for a held callback.
  Fetch(*service, 22, 4, &results);
  ASSERT_TRUE(
      RunUntil([&] { return calls.count == 2 && calls.fetcher->waiting(); }));
  calls.fetcher->Answer(0, nullptr);
  EXPECT_EQ(results, (std::vector<std::pair<int, int>>{{4, 0}}));
}

TEST_F(PolicyServiceFetchTest, FailureKeepsTheSourceAndSuccessReplacesIt) {
  ASSERT_TRUE(storage_->StoreDmToken("dm-token"));
  CacheCloudPolicy(45);
  FactoryCalls calls;
  auto service = MakeFetching(&calls);
  ASSERT_EQ(service->GetLastCheckPeriod().effective_policy()->source,
            "Device Management");
  // The rows build on each other through one service, so their order matters. It starts with 45
  // cached minutes; two failures leave them in place, even though the first one brings a source
  // with 90. A success then installs 90, and a success without a source removes cloud policy,
  // which leaves the default's 270.
  const struct {
    int result;
    // Check period the new source carries; 0 for none.
    int new_period_minutes;
    const char* expected_source;
    int expected_minutes;
  } kCases[] = {
      {kErrorPolicyFetchFailed, 90, "Device Management", 45},
      {kErrorPolicyFetchEnrollmentMandatory, 0, "Device Management", 45},
      {0, 90, "Device Management", 90},
      {0, 0, "Default", 270},
  };
  // The construction's records are not awaited before the first fetch: its
  // lines may land among that fetch's, as they do in the service.
  size_t fetches = 0;
  std::set<std::string> fetch_ids;
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.result << " " << c.new_period_minutes);
    std::vector<std::pair<int, int>> results;
    Fetch(*service, 18, 1, &results);
    // The previous row's fetcher has used up its callback, so it does not satisfy this wait and
    // the loop runs until the new one is asked.
    ASSERT_TRUE(
        RunUntil([&] { return calls.fetcher && calls.fetcher->waiting(); }));
    base::SharedRef<PolicyManagerInterface> source;
    if (c.new_period_minutes) {
      TarqaSettings settings;
      settings.set_auto_update_check_period_minutes(c.new_period_minutes);
      source = base::SharedRef<PolicyManagerInterface>(
          new DMPolicyManager(settings, true));
    }
    calls.fetcher->Answer(c.result, std::move(source));
    EXPECT_EQ(results, (std::vector<std::pair<int, int>>{{1, c.result}}));
    const auto period = service->GetLastCheckPeriod();
    EXPECT_EQ(period.effective_policy()->source, c.expected_source);
    EXPECT_EQ(period.effective_policy()->policy,
              base::Minutes(c.expected_minutes));

    // The construction's LOAD_POLICY pair and one per fetch, this fetch's
    // started last, the error in its END.
    ++fetches;
    std::map<std::string, test::HistoryPair> pairs = LoadPolicyPairs();
    // One pair from the construction plus one per fetch so far: 2 after the first row and 5 after
    // the last.
    ASSERT_EQ(pairs.size(), 1 + fetches);
    const std::string id = LatestPair(pairs);
    // An id that is already in the set would mean that the latest pair belongs to an earlier
    // fetch, and the checks below would look at the wrong record.
    EXPECT_TRUE(fetch_ids.insert(id).second) << "eventId " << id;
    ASSERT_EQ(pairs[id].ends.size(), 1u) << "eventId " << id;
    const base::Value::Dict* end = &pairs[id].ends[0];
    const base::Value::List* errors = end->FindList("errors");
    // A successful fetch has no "errors" list at all, rather than an empty one. A failed one has a
    // single entry whose code is the result handed to the callback.
    if (c.result == 0) {
      EXPECT_FALSE(errors) << Json(*end);
    } else {
      ASSERT_TRUE(errors && errors->size() == 1u) << Json(*end);
      const base::Value::Dict& error = (*errors)[0].GetDict();
      EXPECT_EQ(error.FindInt("category"), 4);
      EXPECT_EQ(error.FindInt("code"), c.result);
      EXPECT_EQ(error.FindInt("extracode1"), 0);
    }
    // The END lists the policies in force after a failure too, since the old sources still apply.
    EXPECT_TRUE(
        end->FindByDottedPath("policySet.policiesByName.LastCheckPeriod"))
        << Json(*end);
  }
}

// The device is managed but there is nothing to fetch with, so the request has to fail through its
// callback. That differs from an unmanaged device, where skipping the fetch counts as success.
TEST_F(PolicyServiceFetchTest,
       WithoutAFetcherCloudManagedDevicesCannotRefresh) {
  ASSERT_TRUE(storage_->StoreDmToken("dm-token"));
  auto service = MakeFetching(nullptr);
  std::vector<std::pair<int, int>> results;
  Fetch(*service, 22, 1, &results);
  ASSERT_TRUE(RunUntil([&] { return !results.empty(); }));
  EXPECT_EQ(
      results,
      (std::vector<std::pair<int, int>>{{1, kErrorPolicyFetchNoConnection}}));
}

}  // namespace
}  // namespace updater
