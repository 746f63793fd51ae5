/*
 * Runs the whole install mode from switches to exit code and checks which way it took. A test
 * picks the tag, the active version the service reports and the results of setup, preferences and
 * registration, then calls `Run`. Afterwards it reads the service's call list, the counters for
 * setup, Hello and ping configurators, and the events the local server received. Activation is the
 * real one and writes the system scope's preferences, so a test that gets that far must hold a
 * `ScopedActiveVersion`.
 */
#include "brisel/updater/app/app_install.h"

#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/task/current_task_runner.h"
#include "base/test/sample_app_id.h"
#include "base/values.h"
#include "brisel/updater/app/mode_util.h"
#include "brisel/updater/app/service_clients.h"
#include "brisel/updater/app/test/mode_test_util.h"
#include "brisel/updater/app/test/scripted_update_service.h"
#include "brisel/updater/app/test/service_test_environment.h"
#include "brisel/updater/app_ids.h"
#include "brisel/updater/configuration/ping_configurator.h"
#include "brisel/updater/configuration/updater_prefs.h"
#include "brisel/updater/test/test_external_constants.h"
#include "brisel/updater/updater_version.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

// Ends without a separator, so tests append further attributes with a leading "&"; another
// "appguid" begins a second application.
constexpr char kTag[] = "appguid=" ZEMBLA_SAMPLE_APP_ID_LOWER
                        "&appname=Browser&"
                        "needsadmin=true";
constexpr char kAppId[] = ZEMBLA_SAMPLE_APP_ID_LOWER;

// Replies in a later task, so the mode's next step does not run inside its own call. The count of
// `Hello` tells whether a run got past activation.
class HelloService : public UpdateServiceInternal {
 public:
  void Run(base::OnceClosure callback) override { Reply(std::move(callback)); }
  void Hello(base::OnceClosure callback) override {
    ++hellos;
    Reply(std::move(callback));
  }
  int hellos = 0;

 private:
  ~HelloService() override = default;
  static void Reply(base::OnceClosure callback) {
    base::CurrentSequencedTaskRunner()->PostTask(FROM_HERE,
                                                 std::move(callback));
  }
};

// Puts the system scope's active version and swapping flag back as they
// were, for the runs that make this version active.
class ScopedActiveVersion {
 public:
  ScopedActiveVersion() {
    base::SharedRef<GlobalPrefs> prefs =
        CreateGlobalPrefs(UpdaterScope::kSystem);
    // EXPECT and a null check, because ASSERT returns from the function and cannot be used in a
    // constructor or destructor.
    EXPECT_TRUE(prefs);
    if (prefs) {
      active_ = prefs->GetActiveVersion();
      swapping_ = prefs->GetSwapping();
    }
  }
  ~ScopedActiveVersion() {
    // Opened anew, since the run changed the preferences after the constructor read them.
    base::SharedRef<GlobalPrefs> prefs =
        CreateGlobalPrefs(UpdaterScope::kSystem);
    EXPECT_TRUE(prefs);
    if (!prefs)
      return;
    prefs->SetActiveVersion(active_);
    prefs->SetSwapping(swapping_);
    PrefsCommitPendingWrites(prefs->GetPrefService());
  }

 private:
  std::string active_;
  bool swapping_ = false;
};

// The install mode in the system scope over a scripted service, a silent
// controller, a stand-in setup and pings to the local server.
class AppInstallTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(environment_.SetUp(UpdaterScope::kSystem));
    // By default the active version equals this one, so setup, activation and registration are
    // skipped; a test that wants them sets an older version.
    service_->version = base::Version(kUpdaterVersion);
    // An installation reports "updated" straight away, which lets the controller finish with 0.
    service_->default_progress.states = {[] {
      UpdateState state;
      state.app_id = kAppId;
      state.state = UpdateState::State::kUpdated;
      return state;
    }()};
  }

  int Run(const std::string& tag) {
    // The switches last only for this call. The tag is the value of "install", where the mode's
    // tag parser finds it.
    test::ScopedSwitches switches({{"system", ""}, {"install", tag}});
    AppInstallDependencies dependencies;
    dependencies.clients.update_service = base::BindRepeating(
        [](AppInstallTest* test, base::SharedRef<UpdateService> service,
           UpdaterScope, base::TimeDelta timeout) {
          // Notes the time the mode asked for, even if the shorter one is then used, so a test can
          // check 120 s while waiting only milliseconds.
          test->service_timeouts_.push_back(timeout);
          // The program's clients honour the mode's time-out; a test that
          // stalls the server shortens it.
          return test->short_service_timeout_
                     ? WithServiceTimeout(service,
                                          *test->short_service_timeout_)
                     : service;
        },
        this, base::SharedRef<UpdateService>(service_));
    dependencies.clients.update_service_internal =
        base::BindRepeating([](base::SharedRef<UpdateServiceInternal> internal,
                               UpdaterScope) { return internal; },
                            base::SharedRef<UpdateServiceInternal>(internal_));
    dependencies.make_controller = base::BindRepeating(
        [] { return base::MakeSharedRef<InstallController>(true); });
    dependencies.install_candidate = base::BindRepeating(
        [](AppInstallTest* test, UpdaterScope,
           base::OnceCallback<void(int32_t)> callback) {
          // Counts the setup and posts the chosen result, so `InstallCandidateDone` runs after
          // `OnActiveVersion` has returned.
          ++test->candidates_;
          base::CurrentSequencedTaskRunner()->PostTask(
              FROM_HERE,
              base::BindOnce(std::move(callback), test->candidate_result_));
        },
        this);
    ExternalConstantsOverrides overrides;
    // Sends the pings to the local server, where `PingEvents` can read them.
    overrides.update_urls =
        std::vector<url::Url>{url::Url(environment_.server().Https(""))};
    dependencies.ping_configurator = base::BindRepeating(
        [](std::atomic<int>* pings, base::SharedRef<ExternalConstants> c) {
          // The mode asks for a configurator only for a nonzero exit code in `EndWith`, so this
          // counts the pings attempted. It runs on a pool sequence, hence the atomic.
          ++*pings;
          return CreatePingConfigurator(c);
        },
        &ping_configurators_,
        CreateTestExternalConstants(std::move(overrides)));
    const int exit_code = MakeAppInstall(true, std::move(dependencies))->Run();
    // What the ended run left: the user-interface thread's last report.
    environment_.RunUntilIdle();
    return exit_code;
  }

  // The real registry: the pings go out over HTTPS, whose trusted roots a
  // redirected machine key lacks.
  test::ServiceTestEnvironment environment_{/*redirect_registry=*/false};
  base::SharedRef<test::ScriptedUpdateService> service_ =
      base::MakeSharedRef<test::ScriptedUpdateService>();
  base::SharedRef<HelloService> internal_ = base::MakeSharedRef<HelloService>();
  int candidates_ = 0;
  int candidate_result_ = 0;
  std::vector<base::TimeDelta> service_timeouts_;
  // Unset, the scripted service is used without a time-out.
  std::optional<base::TimeDelta> short_service_timeout_;
  std::atomic<int> ping_configurators_ = 0;
};

TEST_F(AppInstallTest, CurrentUpdaterSkipsSetupAndInstallsTheFirstApp) {
  // The second application must not show up: one registration, for the first id.
  EXPECT_EQ(Run(std::string(kTag) + "&appguid={other}&appname=Other"), 0);
  EXPECT_EQ(candidates_, 0);
  EXPECT_EQ(internal_->hellos, 0);
  // "FerrowSetPrefs" is absent because the tag carries no preferences, and "RegisterApp" because
  // the updater was current.
  EXPECT_EQ(service_->calls,
            (std::vector<std::string>{"GetVersion", "Install"}));
  ASSERT_EQ(service_->registrations.size(), 1u);
  EXPECT_EQ(service_->registrations[0].app_id, kAppId);
  EXPECT_EQ(ping_configurators_, 0);
}

// Without an application the run still asks for the version, since an old updater would be
// replaced even then.
TEST_F(AppInstallTest, NoTagAndNoAppIdEndsWithZero) {
  EXPECT_EQ(Run(""), 0);
  EXPECT_EQ(service_->calls, std::vector<std::string>{"GetVersion"});
  EXPECT_EQ(ping_configurators_, 0);
}

TEST_F(AppInstallTest, FailingBundledPrefsEndWithTheirResultAndNoPing) {
  service_->ferrow_set_prefs_result = 7;
  // The escaped text is {"a":1}, which the service must receive as a dictionary with a = 1. Its
  // result 7 becomes the exit code unchanged, and "Install" is not reached.
  EXPECT_EQ(Run(std::string(kTag) + "&bundledprefs=%7B%22a%22%3A1%7D"), 7);
  EXPECT_EQ(service_->calls,
            (std::vector<std::string>{"GetVersion", "FerrowSetPrefs"}));
  ASSERT_EQ(service_->prefs.size(), 1u);
  EXPECT_EQ(service_->prefs[0].GetDict().FindInt("a"), 1);
  EXPECT_EQ(ping_configurators_, 0);
}

// A tag that does not parse: 75050, and the server hears of it.
TEST_F(AppInstallTest, BadTagEndsWith75050AndPings) {
  // The escaped text is [1], valid JSON but a list, which the tag parser refuses for preferences.
  EXPECT_EQ(Run("appguid=" ZEMBLA_SAMPLE_APP_ID_LOWER "&"
                "bundledprefs=%5B1%5D"),
            kErrorTagParsing);
  // The tag is checked before the mode connects, so the service hears nothing.
  EXPECT_TRUE(service_->calls.empty());
  const std::vector<test::PingEvent> pings = environment_.PingEvents();
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_EQ(pings[0].app_id, kUpdaterAppId);
  EXPECT_EQ(pings[0].version, kUpdaterVersion);
  EXPECT_EQ(pings[0].event.FindInt("eventtype"), 2);
  EXPECT_EQ(pings[0].event.FindInt("eventresult"), 0);
  EXPECT_EQ(pings[0].event.FindInt("errorcode"), kErrorTagParsing);
  EXPECT_FALSE(pings[0].event.Find("extracode1"));
}

TEST_F(AppInstallTest, SetupLockHeldElsewhereEndsWith75075) {
  // Takes the lock before the run starts, so the mode's own attempt in `Initialize` fails.
  test::SetupLockHolder holder(UpdaterScope::kSystem);
  ASSERT_TRUE(holder.held());
  EXPECT_EQ(Run(kTag), kErrorFailedToLockSetupMutex);
  EXPECT_TRUE(service_->calls.empty());
  const std::vector<test::PingEvent> pings = environment_.PingEvents();
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_EQ(pings[0].event.FindInt("errorcode"), kErrorFailedToLockSetupMutex);
}

TEST_F(AppInstallTest, FailedCandidateEndsWithItsResult) {
  service_->version = base::Version("1.0");
  // Setup's code passes through as it is, unlike a registration error, which is replaced by 75003.
  // The run stops before activation, so no active version has to be restored.
  candidate_result_ = 75044;
  EXPECT_EQ(Run(kTag), 75044);
  EXPECT_EQ(candidates_, 1);
  EXPECT_EQ(service_->calls, std::vector<std::string>{"GetVersion"});
  EXPECT_EQ(ping_configurators_, 1);
}

// An older active version: this one is set up, made active at once and
// registered; a refused registration ends with 75003.
TEST_F(AppInstallTest, OlderUpdaterIsReplacedAtOnce) {
  // Declared first, so it puts the old values back only after the checks at the end have read the
  // new ones.
  const ScopedActiveVersion restore;
  service_->version = base::Version("1.0");
  // Refusing the registration ends the run before the application is installed; the service's 1
  // becomes 75003.
  service_->register_result = 1;
  EXPECT_EQ(Run(kTag), kErrorFailedToRegisterUpdater);
  EXPECT_EQ(candidates_, 1);
  EXPECT_EQ(internal_->hellos, 1);
  EXPECT_EQ(service_->calls,
            (std::vector<std::string>{"GetVersion", "RegisterApp"}));
  ASSERT_EQ(service_->registrations.size(), 1u);
  EXPECT_EQ(service_->registrations[0].app_id, kUpdaterAppId);
  EXPECT_EQ(service_->registrations[0].version, kUpdaterVersion);
  EXPECT_EQ(ping_configurators_, 1);

  base::SharedRef<GlobalPrefs> prefs = CreateGlobalPrefs(UpdaterScope::kSystem);
  ASSERT_TRUE(prefs);
  // Activation comes before registration and is not undone when registration fails.
  EXPECT_EQ(prefs->GetActiveVersion(), kUpdaterVersion);
  EXPECT_TRUE(prefs->GetSwapping());
}

// A server that never answers does not hold the mode for ever: each call
// ends at the mode's time-out (shortened here from its 120 s), the version
// is replaced as when no server answers, and the registration that the
// stalled server leaves unanswered ends the run with 75003.
TEST_F(AppInstallTest, AStalledServerEndsTheRunAtTheTimeOut) {
  const ScopedActiveVersion restore;
  // Only the update service stalls. `Hello` goes to `internal_`, which still answers.
  service_->stalled = true;
  short_service_timeout_ = base::Milliseconds(20);
  EXPECT_EQ(Run(kTag), kErrorFailedToRegisterUpdater);
  // One entry for each connection, before `GetVersion` and before `RegisterApp`. Both asked for
  // the full 120 s, although the calls ended after 20 ms.
  EXPECT_EQ(service_timeouts_,
            std::vector<base::TimeDelta>(2, base::Seconds(120)));
  // The unanswered `GetVersion` gives no valid version, so setup runs even though the service was
  // set to report the current one.
  EXPECT_EQ(candidates_, 1);
  EXPECT_EQ(service_->calls,
            (std::vector<std::string>{"GetVersion", "RegisterApp"}));
}

}  // namespace
}  // namespace updater
