#include "brisel/updater/configuration/configurator.h"

#include <windows.h>

#include <string>
#include <vector>

#include "base/files/file_util.h"
#include "base/system/sys_info.h"
#include "base/task/single_thread_task_executor.h"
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
#include "gtest/gtest.h"

namespace updater {
namespace {

constexpr char kProvider[] = "{0D6E2B1C-0000-4000-8000-0000000000C1}";
constexpr char kOtherApp[] = "{0D6E2B1C-0000-4000-8000-0000000000C2}";

class ConfiguratorTest : public testing::Test {
 protected:
  void SetUp() override {
    const std::optional<base::FilePath> directory =
        GetVersionedInstallDirectory(UpdaterScope::kUser);
    ASSERT_TRUE(directory);
    prefs_file_ = directory->Append(L"prefs.json");
    base::DeleteFile(prefs_file_);
    prefs_ = CreateLocalPrefs(UpdaterScope::kUser);
    ASSERT_TRUE(prefs_);
  }
  void TearDown() override {
    test::WaitForBlockingTasks();
    prefs_.reset();
    test::WaitForBlockingTasks();
    base::DeleteFile(prefs_file_);
  }

  base::SharedRef<Configurator> Make(ExternalConstantsOverrides overrides) {
    return base::MakeSharedRef<Configurator>(
        prefs_, CreateTestExternalConstants(std::move(overrides)),
        UpdaterScope::kUser);
  }

  void Register(const std::string& app_id) {
    RegistrationRequest request;
    request.app_id = app_id;
    request.version = "1.0";
    base::MakeSharedRef<PersistedData>(UpdaterScope::kUser,
                                       prefs_->GetPrefService(), nullptr)
        ->RegisterApp(request);
  }

  test::ScopedUpdaterRegistry registry_;
  base::SingleThreadTaskExecutor executor_;
  base::test::ScopedThreadPool thread_pool_;
  base::FilePath prefs_file_;
  base::SharedRef<LocalPrefs> prefs_;
};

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
  EXPECT_TRUE(configurator->ExtraRequestParams().empty());
  EXPECT_EQ(configurator->GetDownloadPreference(), "");
  EXPECT_FALSE(configurator->EnabledBackgroundDownloader());
  EXPECT_TRUE(configurator->EnabledCupSigning());
  EXPECT_TRUE(configurator->IsCupOptional());
  EXPECT_TRUE(configurator->IsPerUserInstall());
  // The built-in constants say managed whatever the machine.
  EXPECT_EQ(configurator->IsMachineExternallyManaged(), true);
  EXPECT_FALSE(configurator->IsConnectionMetered());
  EXPECT_TRUE(configurator->GetUpdaterStateProvider().Run(false).empty());
  EXPECT_TRUE(configurator->GetProtocolHandlerFactory());
  EXPECT_EQ(configurator->GetPrefService(), prefs_->GetPrefService());
  EXPECT_EQ(configurator->GetPersistedData(),
            configurator->GetUpdaterPersistedData().get());
  EXPECT_TRUE(configurator->GetPolicyService());
  EXPECT_TRUE(configurator->GetCrxCache());
  EXPECT_EQ(configurator->GetExternalConstantInt(), 3);
  EXPECT_FALSE(configurator->GetExternalConstantFor());
  EXPECT_EQ(configurator->GetEventLoggingMinimumCooldown(), base::Seconds(900));
  EXPECT_TRUE(configurator->GetCrashUploadUrl().IsValid());
  // No permission provider: no remote event logger.
  EXPECT_FALSE(configurator->GetEventLogger());
  // Not built until the IPC bindings exist.
  EXPECT_FALSE(configurator->GetUnzipperFactory());
  EXPECT_FALSE(configurator->GetPatcherFactory());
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
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, kGroupPolicyKey, KEY_ALL_ACCESS),
            ERROR_SUCCESS);
  ASSERT_EQ(key.WriteValueDW(L"AutoUpdateCheckPeriodMinutes", 90),
            ERROR_SUCCESS);
  EXPECT_EQ(Make({})->NextCheckDelay(), base::Minutes(90));
  // The dictionary of the external constants comes first.
  ExternalConstantsOverrides overrides;
  overrides.dictionary_policies =
      base::Value::Dict().Set("autoupdatecheckperiodminutes", 30);
  EXPECT_EQ(Make(std::move(overrides))->NextCheckDelay(), base::Minutes(30));
}

TEST_F(ConfiguratorTest, ExternalConstantsOverride) {
  ExternalConstantsOverrides overrides;
  overrides.update_urls =
      std::vector<url::Url>{url::Url("http://127.0.0.1:1/update")};
  overrides.initial_delay = base::TimeDelta();
  overrides.enable_cup_signing = false;
  overrides.crx_format_requirement = 2;
  overrides.public_key_hash = std::vector<uint8_t>{1, 2, 3};
  overrides.event_logging_minimum_cooldown = base::Seconds(5);
  overrides.is_machine_managed = std::optional<bool>();
  auto configurator = Make(std::move(overrides));
  EXPECT_EQ(configurator->InitialDelay(), base::TimeDelta());
  ASSERT_EQ(configurator->UpdateUrl().size(), 1u);
  EXPECT_EQ(configurator->UpdateUrl()[0].UrlSpec(), "http://127.0.0.1:1/update");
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
  unmanaged.is_machine_managed = std::optional<bool>(false);
  EXPECT_EQ(Make(std::move(unmanaged))->IsMachineExternallyManaged(), false);
}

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
    test::WaitForBlockingTasks();
    base::DeleteFile(prefs_file_);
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
    configurator.reset();
    test::WaitForBlockingTasks();
  }
}

}  // namespace
}  // namespace updater
