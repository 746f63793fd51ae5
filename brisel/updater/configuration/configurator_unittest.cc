/*
 * Checks a configurator built on real preferences, a redirected registry and substituted external
 * constants, from its plain answers up to one full update request against a local server. The
 * fixture gives each test a fresh preferences file, and Make builds configurators that share it,
 * so what one step stores there is seen by the next. Several answers are settled in the
 * constructor (whether a logger exists, whether group policy counts), so the tests of those
 * prepare preferences and registry first and build afterwards. The table tests build a new
 * configurator for each case.
 */
#include "brisel/updater/configuration/configurator.h"

#include <windows.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/files/file_util.h"
#include "base/functional/bind.h"
#include "base/json/json_reader.h"
#include "base/run_loop.h"
#include "base/system/sys_info.h"
#include "base/task/single_thread_task_executor.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/scoped_thread_pool.h"
#include "base/win/registry.h"
#include "brisel/updater/app_ids.h"
#include "brisel/updater/policy/group_policy_manager.h"
#include "brisel/updater/registration_data.h"
#include "brisel/updater/test/event_history_test_util.h"
#include "brisel/updater/test/scoped_updater_registry.h"
#include "brisel/updater/test/test_external_constants.h"
#include "brisel/updater/util/app_registry.h"
#include "brisel/updater/util/util.h"
#include "components/prefs/pref_service.h"
#include "components/update_client/test/local_update_server.h"
#include "components/update_client/test/update_client_test_util.h"
#include "components/update_client/update_client.h"
#include "ferrow/updater/foundation/device_identity.h"
#include "ferrow/updater/foundation/ferrow_gradual_rollout.h"
#include "ferrow/updater/foundation/ferrow_updater_feature_flags.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

// The application whose usage-stats consent governs event logging in the logger test. kOtherApp is
// outside that arrangement, and outside the rollout applications of the request test.
constexpr char kProvider[] = "{0D6E2B1C-0000-4000-8000-0000000000C1}";
constexpr char kOtherApp[] = "{0D6E2B1C-0000-4000-8000-0000000000C2}";

class ConfiguratorTest : public testing::Test {
 protected:
  void SetUp() override {
    const std::optional<base::FilePath> directory =
        GetVersionedInstallDirectory(UpdaterScope::kUser);
    ASSERT_TRUE(directory);
    prefs_file_ = directory->Append(L"prefs.json");
    // A file left by an earlier run would carry its registrations and flags into this test.
    base::DeleteFile(prefs_file_);
    prefs_ = CreateLocalPrefs(UpdaterScope::kUser);
    ASSERT_TRUE(prefs_);
  }
  void TearDown() override {
    // Tasks already posted finish first. Releasing the preferences may post another write, so a
    // second wait follows before the file is deleted, or that write could bring the file back.
    test::WaitForBlockingTasks();
    prefs_.reset();
    test::WaitForBlockingTasks();
    base::DeleteFile(prefs_file_);
  }

  base::SharedRef<Configurator> Make(ExternalConstantsOverrides overrides) {
    // Leaves out the policy fetcher, the unzipper and the patcher; Defaults relies on this when it
    // expects null factories.
    return base::MakeSharedRef<Configurator>(
        prefs_, CreateTestExternalConstants(std::move(overrides)),
        UpdaterScope::kUser);
  }

  // Goes through a temporary PersistedData over the same preferences, with no activity service.
  // The logger decision reads the registered ids at construction, so call this before Make.
  void Register(const std::string& app_id) {
    RegistrationRequest request;
    request.app_id = app_id;
    request.version = "1.0";
    base::MakeSharedRef<PersistedData>(UpdaterScope::kUser,
                                       prefs_->GetPrefService(), nullptr)
        ->RegisterApp(request);
  }

  // Members are destroyed in reverse order, so the redirected registry outlasts the executor, the
  // thread pool and the preferences that may still use it.
  test::ScopedUpdaterRegistry registry_;
  base::SingleThreadTaskExecutor executor_;
  base::test::ScopedThreadPool thread_pool_;
  base::FilePath prefs_file_;
  base::SharedRef<LocalPrefs> prefs_;
};

// Every override is left unset, so the expected values are those of the built-in constants and the
// default policies.
TEST_F(ConfiguratorTest, Defaults) {
  auto configurator = Make({});
  const base::TimeDelta delay = configurator->InitialDelay();
  EXPECT_GE(delay, base::TimeDelta());
  EXPECT_LT(delay, base::Seconds(1));
  const std::vector<url::Url> update = configurator->UpdateUrl();
  const std::vector<url::Url> ping = configurator->PingUrl();
  ASSERT_EQ(update.size(), 1u);
  ASSERT_EQ(ping.size(), 1u);
  EXPECT_TRUE(update[0].UrlEquals(ping[0]));
  EXPECT_EQ(configurator->NextCheckDelay(), base::Minutes(270));
  EXPECT_EQ(configurator->UpdateDelay(), base::TimeDelta());
  EXPECT_EQ(configurator->GetProdId(), "QuorviaUpdater");
  EXPECT_EQ(configurator->GetBrowserVersion().GetString(), "152.4.0.30");
  EXPECT_EQ(configurator->GetChannel(), "");
  EXPECT_EQ(configurator->GetLang(), "");
  EXPECT_EQ(configurator->GetOSLongName(), "Windows");
  // The machine's device id, when its account SID can be read (under Wine
  // not while the registry roots are redirected); no tenant yet.
  std::string sid;
  // A true result means failure: the attribute is then expected to be missing and the stored
  // preference empty.
  const bool sid_failed = ferrow::GetMachineAccountSidString(&sid);
  const std::map<std::string, std::string> attributes =
      configurator->ExtraRequestParams();
  EXPECT_EQ(attributes.count("_zel_tenantid"), 0u);
  EXPECT_EQ(attributes.count("_zel_deviceid"), sid_failed ? 0u : 1u);
  if (!sid_failed) {
    EXPECT_EQ(attributes.at("_zel_deviceid").size(), 64u);
  }
  // The preference keeps the SID itself, while the request attribute above is a 64-character value
  // derived from it.
  EXPECT_EQ(prefs_->GetPrefService()->GetString(ferrow::kDeviceIdPref),
            sid_failed ? "" : sid);
  EXPECT_EQ(configurator->GetDownloadPreference(), "");
  EXPECT_FALSE(configurator->EnabledBackgroundDownloader());
  EXPECT_TRUE(configurator->EnabledCupSigning());
  // Enforced until the flag service says otherwise.
  EXPECT_FALSE(configurator->IsCupOptional());
  EXPECT_TRUE(configurator->IsPerUserInstall());
  // The built-in constants say managed whatever the machine.
  EXPECT_EQ(configurator->IsMachineExternallyManaged(), true);
  EXPECT_FALSE(configurator->IsConnectionMetered());
  EXPECT_TRUE(configurator->GetUpdaterStateProvider().Run(false).empty());
  EXPECT_TRUE(configurator->GetProtocolHandlerFactory());
  EXPECT_EQ(configurator->GetPrefService(), prefs_->GetPrefService());
  EXPECT_EQ(configurator->GetPersistedData(),
            configurator->GetUpdaterPersistedData().get());
  ASSERT_TRUE(configurator->GetPolicyService());
  // The maker's preference source is injected beside the others.
  const std::vector<std::string> sources =
      configurator->GetPolicyService()->GetSourceNamesForTesting();
  EXPECT_NE(std::find(sources.begin(), sources.end(), "zel_policies"),
            sources.end());
  EXPECT_TRUE(configurator->GetCrxCache());
  EXPECT_EQ(configurator->GetExternalConstantInt(), 3);
  EXPECT_FALSE(configurator->GetExternalConstantFor());
  EXPECT_EQ(configurator->GetEventLoggingMinimumCooldown(), base::Seconds(900));
  EXPECT_TRUE(configurator->GetCrashUploadUrl().IsValid());
  // No permission provider: no remote event logger.
  EXPECT_FALSE(configurator->GetEventLogger());
  // Its builder gave it no unzipper or patcher.
  EXPECT_FALSE(configurator->GetUnzipperFactory());
  EXPECT_FALSE(configurator->GetPatcherFactory());
}

// The unzipper and patcher are the ones its builder gave it.
TEST_F(ConfiguratorTest, AnswersTheFactoriesItWasBuiltWith) {
  // The stubs create nothing; only the identity of the factory objects is compared.
  class Unzippers : public update_client::UnzipperFactory {
    std::unique_ptr<update_client::Unzipper> Create() const override {
      return nullptr;
    }
  };
  class Patchers : public update_client::PatcherFactory {
    std::unique_ptr<update_client::Patcher> Create() const override {
      return nullptr;
    }
  };
  ConfiguratorFactories factories;
  factories.unzipper = base::MakeSharedRef<Unzippers>();
  factories.patcher = base::MakeSharedRef<Patchers>();
  // The factories are passed by copy so that the originals stay available for the comparison
  // below; the empty policy fetcher only fills the position before them.
  auto configurator = base::MakeSharedRef<Configurator>(
      prefs_, CreateTestExternalConstants({}), UpdaterScope::kUser,
      PolicyFetcherFactory(), factories);
  EXPECT_EQ(configurator->GetUnzipperFactory(), factories.unzipper);
  EXPECT_EQ(configurator->GetPatcherFactory(), factories.patcher);
}

TEST_F(ConfiguratorTest, FactoriesAreMadeOnceAndKept) {
  auto configurator = Make({});
  const base::SharedRef<NetworkFetcherFactory> network =
      configurator->GetNetworkFetcherFactory();
  ASSERT_TRUE(network);
  EXPECT_EQ(configurator->GetNetworkFetcherFactory(), network);
  const auto downloader = configurator->GetCrxDownloaderFactory();
  ASSERT_TRUE(downloader);
  EXPECT_EQ(configurator->GetCrxDownloaderFactory(), downloader);
  // Building the downloader factory asks for the network factory, and must reuse the kept one
  // rather than replace it.
  EXPECT_EQ(configurator->GetNetworkFetcherFactory(), network);
}

TEST_F(ConfiguratorTest, ValuesWithPolicies) {
  struct Case {
    const char* what;
    base::Value::Dict policies;
    base::TimeDelta check_delay;
    std::string download_preference;
  };
  std::vector<Case> cases;
  cases.push_back({"none", base::Value::Dict(), base::Minutes(270), ""});
  cases.push_back({"period and preference",
                   base::Value::Dict()
                       .Set("autoupdatecheckperiodminutes", 60)
                       .Set("downloadpreference", "Cacheable"),
                   base::Minutes(60), "Cacheable"});
  // Zero is a valid period and must not turn into the 270-minute default, whereas "fast" is not a
  // known preference and is dropped, which leaves the empty answer.
  cases.push_back({"period off, unknown preference",
                   base::Value::Dict()
                       .Set("autoupdatecheckperiodminutes", 0)
                       .Set("downloadpreference", "fast"),
                   base::TimeDelta(), ""});
  for (Case& c : cases) {
    ExternalConstantsOverrides overrides;
    overrides.dictionary_policies = std::move(c.policies);
    auto configurator = Make(std::move(overrides));
    EXPECT_EQ(configurator->NextCheckDelay(), c.check_delay) << c.what;
    EXPECT_EQ(configurator->GetDownloadPreference(), c.download_preference)
        << c.what;
  }
}

TEST_F(ConfiguratorTest, GroupPolicyReachesTheConfigurator) {
  base::win::RegistryKey key;
  // Group policy is read from the machine root even though this configurator has user scope.
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, kGroupPolicyKey, KEY_ALL_ACCESS),
            ERROR_SUCCESS);
  ASSERT_EQ(key.WriteValueDW(L"AutoUpdateCheckPeriodMinutes", 90),
            ERROR_SUCCESS);
  // The default source would say 270 minutes; the registry value of 90 ranks above it.
  EXPECT_EQ(Make({})->NextCheckDelay(), base::Minutes(90));
  // The dictionary of the external constants comes first.
  ExternalConstantsOverrides overrides;
  // Both sources now hold a period, 30 against 90, so the answer shows which one ranks higher.
  overrides.dictionary_policies =
      base::Value::Dict().Set("autoupdatecheckperiodminutes", 30);
  EXPECT_EQ(Make(std::move(overrides))->NextCheckDelay(), base::Minutes(30));
}

TEST_F(ConfiguratorTest, ExternalConstantsOverride) {
  ExternalConstantsOverrides overrides;
  overrides.update_urls =
      std::vector<url::Url>{url::Url("http://127.0.0.1:1/update")};
  // Zero times any random factor is zero, which lets the delay be compared exactly.
  overrides.initial_delay = base::TimeDelta();
  overrides.enable_cup_signing = false;
  overrides.crx_format_requirement = 2;
  overrides.public_key_hash = std::vector<uint8_t>{1, 2, 3};
  overrides.event_logging_minimum_cooldown = base::Seconds(5);
  // Set but empty: it replaces the built-in "managed" with no statement at all, which is not the
  // same as leaving the override unset.
  overrides.is_machine_managed = std::optional<bool>();
  auto configurator = Make(std::move(overrides));
  EXPECT_EQ(configurator->InitialDelay(), base::TimeDelta());
  ASSERT_EQ(configurator->UpdateUrl().size(), 1u);
  EXPECT_EQ(configurator->UpdateUrl()[0].UrlSpec(),
            "http://127.0.0.1:1/update");
  EXPECT_EQ(configurator->PingUrl()[0].UrlSpec(), "http://127.0.0.1:1/update");
  EXPECT_FALSE(configurator->EnabledCupSigning());
  EXPECT_EQ(configurator->GetExternalConstantInt(), 2);
  EXPECT_EQ(configurator->GetExternalConstantFor(),
            (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(configurator->GetEventLoggingMinimumCooldown(), base::Seconds(5));
  // Without the override the machine's own state decides.
  EXPECT_EQ(configurator->IsMachineExternallyManaged(),
            base::IsManagedDevice());

  ExternalConstantsOverrides unmanaged;
  // An explicit false has to win even when the test machine itself is managed; a check for truth
  // instead of presence would fall through to the machine's state.
  unmanaged.is_machine_managed = std::optional<bool>(false);
  EXPECT_EQ(Make(std::move(unmanaged))->IsMachineExternallyManaged(), false);
}

// A logger needs a named provider, that provider's consent, and no other registered application.
// Each refusing row breaks one of these: the first names no provider, the third lacks usagestats,
// the fourth registers kOtherApp. The second row shows that the provider's consent counts even
// when the provider itself is not registered.
TEST_F(ConfiguratorTest, EventLoggerOnlyWhenAllowed) {
  struct Case {
    const char* what;
    bool provider_named;
    bool provider_registered;
    bool usage_stats;
    bool other_app;
    bool logger;
  } cases[] = {
      {"no provider", false, true, true, false, false},
      {"provider consents unregistered", true, false, true, false, true},
      {"no consent", true, true, false, false, false},
      {"another application", true, true, true, true, false},
      {"allowed", true, true, true, false, true},
  };
  for (const Case& c : cases) {
    // Each case starts without registrations and without consent.
    prefs_.reset();
    // Waits so that no pending write recreates the file after it is deleted.
    test::WaitForBlockingTasks();
    base::DeleteFile(prefs_file_);
    // Consent lives in this key as usagestats; without the delete it would pass from one case to
    // the next.
    base::win::DeleteKeyTree(HKEY_CURRENT_USER,
                             GetAppClientStateKey(kProvider).c_str(),
                             KEY_WOW64_32KEY);
    prefs_ = CreateLocalPrefs(UpdaterScope::kUser);
    ASSERT_TRUE(prefs_);
    if (c.provider_registered) {
      Register(kProvider);
    }
    if (c.other_app) {
      Register(kOtherApp);
    }
    if (c.usage_stats) {
      test::WriteDword(HKEY_CURRENT_USER, GetAppClientStateKey(kProvider),
                       L"usagestats", 1);
    }
    ExternalConstantsOverrides overrides;
    if (c.provider_named) {
      overrides.event_logging_provider_app_id = kProvider;
    }
    overrides.event_log_endpoint = url::Url("http://127.0.0.1:1/log");
    auto configurator = Make(std::move(overrides));
    EXPECT_EQ(static_cast<bool>(configurator->GetEventLogger()), c.logger)
        << c.what;
    if (c.logger) {
      // The network fetchers log into it.
      EXPECT_TRUE(configurator->GetNetworkFetcherFactory());
    }
    // The configurator holds the preferences too, so dropping only the fixture's reference in the
    // next round would not release them.
    configurator.reset();
    test::WaitForBlockingTasks();
  }
}

// The expected signing follows the constants column alone. A refusal is expected for each stored
// value other than 2, also in the row where the constants already disable signing.
TEST_F(ConfiguratorTest, NoFlagValueRelaxesSigningOnlyTheConstantsDo) {
  // The flag comes over TLS alone: whatever it holds, answers stay signed
  // and enforced, and one refusal line says so.
  struct Case {
    std::optional<int> cup_flag;  // none: never fetched
    bool constants_allow_signing;
    bool signing;
    bool refused;
  } kCases[] = {
      {std::nullopt, true, true, false},
      {0, true, true, true},
      {1, true, true, true},
      {2, true, true, false},
      {2, false, false, false},
      {1, false, false, true},
      {7, true, true, true},
      {-1, true, true, true},
  };
  for (const Case& c : kCases) {
    // -100 marks the row without a stored flag, since -1 is itself one of the values.
    SCOPED_TRACE(c.cup_flag.value_or(-100));
    prefs::PrefService* prefs = prefs_->GetPrefService();
    if (c.cup_flag) {
      prefs->SetInteger(ferrow::FeatureFlagValuePref(ferrow::kCupSigningFlag),
                        *c.cup_flag);
    } else {
      // The rows share one preference store; this one must start with no value whatever its place
      // in the table.
      prefs->ClearPref(ferrow::FeatureFlagValuePref(ferrow::kCupSigningFlag));
    }
    ExternalConstantsOverrides overrides;
    overrides.enable_cup_signing = c.constants_allow_signing;
    // The refusal is logged once per configurator, so each row needs a fresh one.
    auto configurator = Make(std::move(overrides));
    base::test::ScopedLogCapture log;
    // Three rounds with two calls each read the flag six times, yet at most one line may appear.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(configurator->EnabledCupSigning(), c.signing);
      EXPECT_FALSE(configurator->IsCupOptional());
    }
    int refusals = 0;
    for (const auto& [severity, text] : log.lines) {
      if (text.find("The CUP signing flag value") != std::string::npos) {
        ++refusals;
        EXPECT_EQ(severity, logging::LOGGING_WARNING);
        EXPECT_NE(text.find(" is refused"), std::string::npos) << text;
      }
    }
    EXPECT_EQ(refusals, c.refused ? 1 : 0);
  }
}

// with_group_policy is built before the flag is set and without_group_policy after it. The flag is
// read at construction, so the first keeps its source although both share the same preferences by
// the time they are compared.
TEST_F(ConfiguratorTest, MakersFlagSteersGroupPolicy) {
  auto with_group_policy = Make({});
  prefs_->GetPrefService()->SetBoolean(
      ferrow::FeatureFlagValuePref(ferrow::kSkipGroupPolicyFlag), true);
  auto without_group_policy = Make({});
  auto has = [](const base::SharedRef<Configurator>& configurator,
                const std::string& name) {
    const std::vector<std::string> sources =
        configurator->GetPolicyService()->GetSourceNamesForTesting();
    return std::find(sources.begin(), sources.end(), name) != sources.end();
  };
  EXPECT_TRUE(has(with_group_policy, "Group Policy"));
  EXPECT_FALSE(has(without_group_policy, "Group Policy"));
  // The flag takes away the group policy source alone; the maker's preference source stays.
  EXPECT_TRUE(has(without_group_policy, "zel_policies"));
}

TEST_F(ConfiguratorTest, PoliciesFromThePreferencesReachThePolicyService) {
  // Policy keys are lower-case, application ids included.
  const std::string app = "{0d6e2b1c-0000-4000-8000-0000000000c2}";
  auto configurator = Make({});
  // Stored after the configurator was built, so the preference source has to see the change
  // without a rebuild. The key is the policy name followed directly by the id:
  // "targetchannel{0d6e2b1c-0000-4000-8000-0000000000c2}".
  prefs_->GetPrefService()->SetDict(
      "zel_policies", base::Value::Dict().Set("targetchannel" + app, "beta"));
  const PolicyStatus<std::string> channel =
      configurator->GetPolicyService()->GetTargetChannel(app);
  ASSERT_TRUE(channel.effective_policy());
  EXPECT_EQ(channel.effective_policy()->policy, "beta");
  EXPECT_EQ(channel.effective_policy()->source, "zel_policies");
}

// One real update request through the update client: it carries the
// device and tenant attributes, and each rollout application its track.
TEST_F(ConfiguratorTest, UpdateRequestCarriesTheMakersAttributes) {
  update_client::test::LocalUpdateServer server;
  ASSERT_NO_FATAL_FAILURE(server.Start());
  prefs::PrefService* prefs = prefs_->GetPrefService();
  // Seeding the device id makes the attribute predictable, independent of the machine's SID.
  prefs->SetString(ferrow::kDeviceIdPref, "device-1");
  prefs->SetDict(ferrow::kIdentifiersPref,
                 base::Value::Dict().Set("tenant_id", "tenant-7"));
  // Only this one track flag is stored; ids[1] follows it, and the other rollout applications come
  // out as "stable".
  prefs->SetString(ferrow::FeatureFlagValuePref(ferrow::kRolloutTrackFlag2),
                   "canary");
  ExternalConstantsOverrides overrides;
  // Plain HTTP: the redirected registry roots hide the test CA from the
  // TLS stack under Wine.
  overrides.update_urls = std::vector<url::Url>{url::Url(server.Http(""))};
  auto configurator = Make(std::move(overrides));

  // The first four ids have a rollout track; kOtherApp has none and shows that the hint is then
  // left out.
  const std::vector<std::string> ids = {
      "{dfef2477-4f0e-454b-bc0d-03ce61074e4c}",
      "{8f14c175-58ba-4ec1-a678-c50ebec2f6ee}",
      "{14d1d7f6-c0c8-4c12-bbbc-02a3261150a4}",
      "{c797701e-036c-423a-87f0-6a19451a0848}", kOtherApp};
  // The preferences are bound as a bare pointer, which holds because prefs_ outlives the run loop
  // below. The components go back through reply, which runs before the provider returns.
  auto provider = base::BindOnce(
      [](prefs::PrefService* prefs, const std::vector<std::string>& ids,
         base::OnceCallback<void(
             const std::vector<std::optional<update_client::CrxComponent>>&)>
             reply) {
        std::vector<std::optional<update_client::CrxComponent>> components;
        for (const std::string& id : ids) {
          update_client::CrxComponent component =
              update_client::MakeCrxComponent(id);
          // The check goes over plain HTTP (see above).
          component.requires_network_encryption = false;
          // As the update service describes its applications.
          if (std::optional<std::string> track =
                  ferrow::GetGradualRolloutTrack(prefs, id)) {
            // The hint travels as an installer attribute of its component, so it belongs to one
            // application rather than to the whole request.
            component
                .installer_attributes[ferrow::kGradualRolloutHintAttribute] =
                *track;
          }
          components.push_back(std::move(component));
        }
        std::move(reply).Run(components);
      },
      prefs);
  base::RunLoop run_loop;
  update_client::UpdateClientFactory(configurator)
      ->Update(ids, std::move(provider),
               base::BindRepeating([](const update_client::CrxUpdateItem&) {}),
               /*is_foreground=*/true,
               base::BindOnce(
                   [](base::RepeatingClosure quit,
                      update_client::UpdateClientError error) {
                     // The server answers "noupdate" for every application.
                     EXPECT_EQ(error, update_client::UpdateClientError::kNone);
                     // Ends the run loop below, which would otherwise not return; this callback
                     // reports the end of the whole update, not of one application.
                     quit.Run();
                   },
                   run_loop.MakeQuitCallback()));
  run_loop.Run();

  const std::vector<base::Value::Dict> log = server.Log();
  ASSERT_FALSE(log.empty());
  const std::optional<base::Value> body =
      base::JsonReader::Read(*log[0].FindString("body"), 0, 200);
  ASSERT_TRUE(body && body->is_dict());
  const base::Value::Dict* request = body->GetDict().FindDict("request");
  ASSERT_TRUE(request);
  // The expected text is the 64-character form of "device-1", the id stored above, not the id
  // itself; the tenant below is sent as stored.
  EXPECT_EQ(*request->FindString("_zel_deviceid"),
            "03204DE92E11FC8C528139BE419065920EB83DBFF1A4663BBEA455AA6E9702BD");
  EXPECT_EQ(*request->FindString("_zel_tenantid"), "tenant-7");
  const base::Value::List* apps = request->FindList("apps");
  ASSERT_TRUE(apps);
  // Keyed by id, so the order of the applications in the request does not matter; "(none)" tells a
  // missing hint from a real track.
  std::map<std::string, std::string> hints;
  for (const base::Value& app : *apps) {
    const std::string* hint =
        app.GetDict().FindString("_zel_gradual_rollout_hint");
    hints[*app.GetDict().FindString("appid")] = hint ? *hint : "(none)";
  }
  EXPECT_EQ(hints, (std::map<std::string, std::string>{{ids[0], "stable"},
                                                       {ids[1], "canary"},
                                                       {ids[2], "stable"},
                                                       {ids[3], "stable"},
                                                       {kOtherApp, "(none)"}}));
}

}  // namespace
}  // namespace updater
