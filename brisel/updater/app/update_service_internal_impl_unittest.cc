/*
 * Drives the internal update services through `Run` and `Hello` and checks when each reply comes
 * and what the call leaves behind. For the active service a factory callback hands out a recording
 * service whose reply the test holds and releases, so the two replies can be told apart in time.
 * The table of qualification cases goes through `Qualify`, which sets up history, policy, server
 * and preferences in that order, waits for the first reply and copies the traces into an `Outcome`
 * while the environment still exists. The table test then compares only those copies.
 */
#include "brisel/updater/app/update_service_internal_impl.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/functional/bind.h"
#include "base/strings/escape.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/utf_string_conversions.h"
#include "base/test/scoped_log_capture.h"
#include "base/values.h"
#include "base/version.h"
#include "base/win/registry.h"
#include "brisel/updater/app/test/service_test_environment.h"
#include "brisel/updater/app/update_service_internal_impl_qualifying.h"
#include "brisel/updater/app_ids.h"
#include "brisel/updater/configuration/configurator.h"
#include "brisel/updater/configuration/persisted_data.h"
#include "brisel/updater/configuration/updater_prefs.h"
#include "brisel/updater/event_history.h"
#include "brisel/updater/policy/group_policy_manager.h"
#include "brisel/updater/test/event_history_test_util.h"
#include "brisel/updater/test/scoped_updater_registry.h"
#include "components/prefs/pref_registry.h"
#include "components/prefs/pref_service.h"
#include "components/update_client/test/local_update_server.h"
#include "components/update_client/test/served_files.h"
#include "crypto/sha2.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

// The macro expands to a narrow UTF-8 string, while a file path takes a wide one here, hence the
// conversion.
base::FilePath InstallerTestDataDir() {
  return base::FilePath(base::ConvertUTF8ToWide(INSTALLER_TEST_DATA_DIR));
}

// A version's local preferences in a directory of the test's own.
class TestLocalPrefs : public LocalPrefs {
 public:
  explicit TestLocalPrefs(const base::FilePath& directory) {
    auto registry = base::MakeSharedRef<prefs::PrefRegistry>();
    // The service is built from this registry, so the preference has to be registered first. The
    // getter and the setter below must use the same name.
    registry->RegisterBooleanPref("qualified", false);
    service_ = CreateUpdaterPrefService(directory, registry, base::Seconds(5));
  }
  prefs::PrefService* GetPrefService() const override { return service_.get(); }
  bool GetQualified() const override {
    return service_->GetBoolean("qualified");
  }
  void SetQualified(bool value) override {
    service_->SetBoolean("qualified", value);
  }

 private:
  ~TestLocalPrefs() override = default;
  std::unique_ptr<prefs::PrefService> service_;
};

// Records what reached it; replies to the periodic run when told.
class RecordingUpdateService : public UpdateService {
 public:
  // The overrides with empty bodies drop their callback without running it, so a test that waits
  // for one of those replies would never see it.
  void GetVersion(base::OnceCallback<void(const base::Version&)>) override {}
  void FetchPolicies(int, base::OnceCallback<void(int)>) override {}
  void RegisterApp(const RegistrationRequest&,
                   base::OnceCallback<void(int)>) override {}
  void GetAppStates(
      base::OnceCallback<void(const std::vector<AppState>&)>) override {}
  // Keeps the reply instead of running it, so the test decides when the periodic run ends. A
  // second call before the first is released would replace the held callback.
  void RunPeriodicTasks(base::OnceClosure callback) override {
    ++periodic_runs;
    pending = std::move(callback);
  }
  void CheckForUpdate(const std::string&,
                      Priority,
                      PolicySameVersionUpdate,
                      const std::string&,
                      StateChangeCallback,
                      Callback) override {}
  void Update(const std::string&,
              const std::string&,
              Priority,
              PolicySameVersionUpdate,
              const std::string&,
              StateChangeCallback,
              Callback) override {}
  void UpdateAll(StateChangeCallback, Callback) override {}
  void Install(const RegistrationRequest&,
               const std::string&,
               const std::string&,
               Priority,
               const std::string&,
               StateChangeCallback,
               Callback) override {}
  void CancelInstalls(const std::string&) override {}
  void RunInstaller(const std::string&,
                    const base::FilePath&,
                    const std::string&,
                    const std::string&,
                    const std::string&,
                    const std::string&,
                    StateChangeCallback,
                    Callback) override {}
  void FerrowSetPrefs(base::Value, base::OnceCallback<void(int)>) override {}
  void FerrowSendLogMessages(base::Value,
                             base::OnceCallback<void(int)>) override {}
  void GetUpdaterState(base::OnceCallback<void(const UpdaterState&)>) override {
  }
  void GetPoliciesJson(base::OnceCallback<void(const std::string&)>) override {}

  int periodic_runs = 0;
  base::OnceClosure pending;

 private:
  ~RecordingUpdateService() override = default;
};

TEST(UpdateServiceInternalImplTest, RunRunsThePeriodicTasksOfTheActiveService) {
  test::ServiceTestEnvironment env;
  ASSERT_NO_FATAL_FAILURE(env.SetUp());
  auto client = base::MakeSharedRef<RecordingUpdateService>();
  // The factory gets a plain pointer to this counter. It is declared before the service and so
  // outlives it.
  int made = 0;
  auto service =
      base::MakeSharedRef<UpdateServiceInternalImpl>(base::BindRepeating(
          [](base::SharedRef<RecordingUpdateService> client, int* made,
             UpdaterScope scope) -> base::SharedRef<UpdateService> {
            EXPECT_EQ(scope, UpdaterScope::kUser);
            ++*made;
            return client;
          },
          client, &made));
  bool replied = false;
  service->Run(base::BindOnce([](bool* out) { *out = true; }, &replied));
  // Checked before the message loop turns: both the factory call and the periodic run happen
  // inside `Run`.
  EXPECT_EQ(made, 1);
  EXPECT_EQ(client->periodic_runs, 1);
  // The reply waits for the periodic run's.
  env.RunUntilIdle();
  EXPECT_FALSE(replied);
  ASSERT_TRUE(client->pending);
  // Releasing the held callback carries the reply through at once, as the next check follows
  // without another turn of the loop.
  std::move(client->pending).Run();
  EXPECT_TRUE(replied);

  // Hello answers inside the call and asks nothing of the service.
  bool hello = false;
  service->Hello(base::BindOnce([](bool* out) { *out = true; }, &hello));
  EXPECT_TRUE(hello);
  EXPECT_EQ(made, 1);
}

// A service that never replies (one that died in the call) holds the reply
// only until the time-out; its late reply then reaches nobody.
TEST(UpdateServiceInternalImplTest, ActiveRunRepliesWhenTheServiceNeverDoes) {
  test::ServiceTestEnvironment env;
  ASSERT_NO_FATAL_FAILURE(env.SetUp());
  auto client = base::MakeSharedRef<RecordingUpdateService>();
  // The second argument shortens the time-out to 50 ms, which the logged message below gives in
  // seconds as 0.05.
  auto service = base::MakeSharedRef<UpdateServiceInternalImpl>(
      base::BindRepeating(
          [](base::SharedRef<RecordingUpdateService> client,
             UpdaterScope) -> base::SharedRef<UpdateService> { return client; },
          client),
      base::Milliseconds(50));
  base::test::ScopedLogCapture log;
  // A counter and not a flag, so that a late second reply would show up as 2.
  int replies = 0;
  service->Run(base::BindOnce([](int* out) { ++*out; }, &replies));
  EXPECT_TRUE(env.RunUntil([&replies] { return replies > 0; }));
  EXPECT_EQ(replies, 1);
  EXPECT_TRUE(
      log.Contains("The active update service did not complete its "
                   "periodic tasks within 0.05 s."));
  ASSERT_TRUE(client->pending);
  std::move(client->pending).Run();
  env.RunUntilIdle();
  EXPECT_EQ(replies, 1);
}

// The factory yields a null reference here. `Run` has to notice that before it asks for the
// periodic tasks, and it replies inside the call, since the loop is not run before the check.
TEST(UpdateServiceInternalImplTest, ActiveRunWithoutAClientStillReplies) {
  test::ServiceTestEnvironment env;
  ASSERT_NO_FATAL_FAILURE(env.SetUp());
  auto service =
      base::MakeSharedRef<UpdateServiceInternalImpl>(base::BindRepeating(
          [](UpdaterScope) { return base::SharedRef<UpdateService>(); }));
  bool replied = false;
  service->Run(base::BindOnce([](bool* out) { *out = true; }, &replied));
  EXPECT_TRUE(replied);
}

// Both replies are posted, not run inline: the count is 0 right after the two calls and 2 once the
// loop has drained. The active service's `Hello`, by contrast, answers inside the call.
TEST(UpdateServiceInternalImplTest, InactiveRepliesAfterTheCallReturned) {
  test::ServiceTestEnvironment env;
  ASSERT_NO_FATAL_FAILURE(env.SetUp());
  auto service = base::MakeSharedRef<UpdateServiceInternalInactive>();
  int replies = 0;
  service->Run(base::BindOnce([](int* out) { ++*out; }, &replies));
  service->Hello(base::BindOnce([](int* out) { ++*out; }, &replies));
  EXPECT_EQ(replies, 0);
  env.RunUntilIdle();
  EXPECT_EQ(replies, 2);
}

// Qualification against the local update server with the real update
// client. The installer cases use the real registry (the test installer is
// another process) and remove the qualification application's keys.
class QualificationTest : public testing::Test {
 protected:
  // Used twice, for the environment's own set-up and as the base of the configurator in `Qualify`,
  // where the server's address is added. Both therefore see the same settings.
  static ExternalConstantsOverrides Overrides() {
    // Group policy is read on a managed machine only.
    return {.crx_format_requirement = 0, .is_machine_managed = true};
  }

  // Holds copies only, so it stays valid after the environment, the server and the temporary
  // directory of `Qualify` are gone.
  struct Outcome {
    bool qualified = false;
    // Tells a stored false from a result that was never written; `qualified` alone reads false in
    // both cases.
    bool stored = false;
    std::string registered_version;
    std::string final_version;
    // Whether the server was asked for an update of the application.
    bool asked_server = false;
    std::vector<std::string> bodies;
    std::optional<std::string> channel;
    std::vector<std::string> lines;
    // The QUALIFY records of the history: START, then END's "qualified".
    int starts = 0;
    // Stays empty when no END record carries a boolean. An empty optional does not equal false, so
    // a missing record cannot pass for a failed qualification.
    std::optional<bool> end_qualified;
  };

  // Runs a qualification with `controls` at the update server (empty: no
  // update), the check period given by group policy when set.
  Outcome Qualify(const std::string& controls,
                  std::optional<int> policy_period,
                  const std::string& channel,
                  bool installs) {
    Outcome outcome;
    test::ServiceTestEnvironment env(/*redirect_registry=*/!installs);
    env.SetUp(UpdaterScope::kUser, Overrides());
    // A function that returns a value cannot use the ASSERT macros, so a fatal failure in the
    // set-up is looked up by hand. The caller asks again before it trusts the outcome.
    if (testing::Test::HasFatalFailure()) {
      return outcome;
    }
    env.DeleteAppKeysAtEnd(kQualificationAppId);
    base::TempDirScope history_dir;
    EXPECT_TRUE(history_dir.CreateUniqueTempDir());
    const base::FilePath history =
        history_dir.GetPath().Append(L"updater_history.jsonl");
    OpenHistoryFile(history, 1024 * 1024, UpdaterScope::kUser);
    // The only case with a period installs nothing and therefore runs with the registry
    // redirected. A caller that set a period and `installs` together would write to the machine's
    // own policy key.
    if (policy_period) {
      test::WriteDword(HKEY_LOCAL_MACHINE, kGroupPolicyKey,
                       L"AutoUpdateCheckPeriodMinutes",
                       static_cast<DWORD>(*policy_period), KEY_WOW64_64KEY);
    }
    // Lives to the end of the function, because the package is fetched from it while the loop runs
    // further down.
    update_client::test::ServedFiles files;
    files.Start();
    // `controls` counts only when nothing is to be installed; otherwise the offer built below
    // replaces it.
    std::string answer = controls;
    if (installs) {
      std::string bytes;
      EXPECT_TRUE(base::ReadFileContents(
          InstallerTestDataDir().Append(L"exe_app.crx3"), &bytes));
      const std::string url = files.Serve("package.crx3", bytes);
      // The offer names the package by address, size and SHA-256 hash, all taken from the same
      // bytes that are served. The installer's arguments contain spaces and equal signs and are
      // escaped, because the answer is itself a list of `name=value` parts joined by `&`. The
      // replacement afterwards counts on `OfferControls` writing the 10 characters `update=2.0`:
      // if they were not found, `npos` would be passed on as the position.
      answer =
          update_client::test::OfferControls(
              url, static_cast<int64_t>(bytes.size()),
              base::HexEncodeLower(crypto::Sha256HashString(bytes))) +
          "&update_path=installer.exe&update_arguments=" +
          base::EscapeUrlComponent(std::string("--app=") + kQualificationAppId +
                                       " --pv=0.3 --exit=0",
                                   false);
      // The offer names the version the installer writes.
      answer.replace(answer.find("update=2.0"), 10, "update=0.3");
    }
    // The server's answer travels in the update address itself, so each case steers the server by
    // the address its configurator is given.
    ExternalConstantsOverrides overrides = Overrides();
    overrides.update_urls =
        std::vector<url::Url>{url::Url(env.server().Https(answer))};
    base::SharedRef<Configurator> config =
        env.MakeConfigurator(std::move(overrides));
    auto local_prefs =
        base::MakeSharedRef<TestLocalPrefs>(history_dir.GetPath());

    // Verbose logging and the capture must both be in place before `Run`, as the lines compared
    // later are logged during the qualification.
    test::ScopedVerboseLogging verbose;
    base::test::ScopedLogCapture log;
    auto service = base::MakeSharedRef<UpdateServiceInternalQualifying>(
        config, local_prefs, channel);
    bool first = false;
    bool second = false;
    service->Run(base::BindOnce([](bool* out) { *out = true; }, &first));
    // A second run while the first qualifies answers at once.
    service->Run(base::BindOnce([](bool* out) { *out = true; }, &second));
    EXPECT_TRUE(second);
    EXPECT_FALSE(first);
    // The first reply marks the end of the qualification; the version, the preference and the
    // server's log are read only after it.
    EXPECT_TRUE(env.RunUntil([&] { return first; }));

    PersistedData& data = *config->GetUpdaterPersistedData();
    outcome.final_version =
        data.GetProductVersion(kQualificationAppId).GetString();
    outcome.qualified = local_prefs->GetQualified();
    // The table expects true for the failing case too, where the stored value equals the default.
    // This asks whether a value was written, not whether it differs.
    outcome.stored =
        local_prefs->GetPrefService()->HasNonDefaultValue("qualified");
    for (const base::Value::Dict& request : env.server().Log()) {
      const std::string* body = request.FindString("body");
      // An update check of the application; pings do not count.
      if (body && body->find(kQualificationAppId) != std::string::npos &&
          body->find("\"updatecheck\"") != std::string::npos) {
        outcome.asked_server = true;
        outcome.bodies.push_back(*body);
      }
    }
    // The key is the prefix and the application id with no separator, in the form
    // `targetchannel{75ebb90c-...}`. Without an entry the channel stays empty and the comparison
    // with the expected one fails.
    if (const std::string* set = config->GetPrefService()
                                     ->GetDict("zel_policies")
                                     .FindString(std::string("targetchannel") +
                                                 kQualificationAppId)) {
      outcome.channel = *set;
    }
    for (const auto& [severity, line] : log.lines) {
      outcome.lines.push_back(line);
    }
    // Lets outstanding background work finish before the history file is read; a record not yet
    // written would be missing from the counts.
    test::WaitForBlockingTasks();
    for (const base::Value::Dict& record : test::ReadHistoryRecords(history)) {
      const std::string* type = record.FindString("eventType");
      const std::string* bound = record.FindString("bound");
      if (!type || *type != "QUALIFY" || !bound) {
        continue;
      }
      // A bound other than START is taken as the end. If there were several, the last one with a
      // "qualified" field would win.
      if (*bound == "START") {
        ++outcome.starts;
      } else {
        if (const base::Value* value = record.Find("qualified")) {
          outcome.end_qualified = value->GetIfBool();
        }
      }
    }
    // The history file is opened and closed for the whole process, not through an object. It is
    // closed before `history_dir` is destroyed, as Windows normally refuses to delete a file that
    // is open.
    test::CloseHistoryFile();
    // Removes what was written above, through the same 64-bit view, so that no later case runs
    // with updates turned off. The early return comes before the write and has nothing to undo.
    if (policy_period) {
      base::win::RegistryKey key(HKEY_LOCAL_MACHINE, kGroupPolicyKey,
                                 KEY_SET_VALUE | KEY_WOW64_64KEY);
      key.DeleteValue(L"AutoUpdateCheckPeriodMinutes");
    }
    return outcome;
  }

  // Compares whole lines, so an expected version 0.2 does not match a line that ends in 0.20.
  static bool HasLine(const Outcome& outcome, const std::string& text) {
    for (const std::string& line : outcome.lines) {
      if (line == text) {
        return true;
      }
    }
    return false;
  }
};

TEST_F(QualificationTest, OutcomeFollowsTheQualificationAppsVersion) {
  const struct {
    const char* name;
    std::optional<int> policy_period;
    bool installs;
    std::string channel;
    bool qualified;
    std::string final_version;
    bool asks_server;
  } kCases[] = {
      // Updates off: registered past the bar, never checked.
      {"check period 0", 0, false, "stable", true, "0.2", false},
      {"server offers 0.3", std::nullopt, true, "beta", true, "0.3", true},
      {"no update leaves 0.1", std::nullopt, false, "stable", false, "0.1",
       true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = Qualify("", c.policy_period, c.channel, c.installs);
    // After a fatal failure the outcome holds defaults only, and comparing them would bury the
    // real cause under further failures.
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(outcome.qualified, c.qualified);
    EXPECT_TRUE(outcome.stored);
    EXPECT_EQ(outcome.final_version, c.final_version);
    EXPECT_EQ(outcome.asked_server, c.asks_server)
        << (outcome.bodies.empty() ? "" : outcome.bodies[0]);
    // Holds for the first case as well: the channel is stored even when no update check follows.
    EXPECT_EQ(outcome.channel, c.channel);
    // `Qualify` calls `Run` twice, so a count of 1 shows that the second call started nothing.
    EXPECT_EQ(outcome.starts, 1);
    EXPECT_EQ(outcome.end_qualified, c.qualified);
    EXPECT_TRUE(HasLine(outcome, std::string("Qualification complete, "
                                             "qualified = ") +
                                     (c.qualified ? "1" : "0")));
    EXPECT_TRUE(
        HasLine(outcome, "qualification_app_version: " + c.final_version));
    // The version number is spelled out, so this text has to follow the updater's own version.
    EXPECT_TRUE(HasLine(
        outcome, std::string(c.qualified ? "Updater qualification succeeded"
                                         : "Updater qualification failed") +
                     " for version 152.4.0.30"));
  }
}

TEST_F(QualificationTest, HelloRepliesWithoutQualifying) {
  test::ServiceTestEnvironment env;
  ASSERT_NO_FATAL_FAILURE(env.SetUp());
  base::TempDirScope dir;
  ASSERT_TRUE(dir.CreateUniqueTempDir());
  auto local_prefs = base::MakeSharedRef<TestLocalPrefs>(dir.GetPath());
  auto service = base::MakeSharedRef<UpdateServiceInternalQualifying>(
      env.config(), local_prefs, "stable");
  bool replied = false;
  service->Hello(base::BindOnce([](bool* out) { *out = true; }, &replied));
  EXPECT_TRUE(replied);
  // Gives any work that `Hello` might have posted the chance to run; without it the two checks
  // below could pass too early.
  env.RunUntilIdle();
  EXPECT_FALSE(env.persisted_data().HasApp(kQualificationAppId));
  EXPECT_FALSE(local_prefs->GetPrefService()->HasNonDefaultValue("qualified"));
}

}  // namespace
}  // namespace updater
