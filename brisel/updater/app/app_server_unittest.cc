/*
 * Runs a server through Run() against real preference files and checks which service it chose to
 * serve, or why it served none. A test writes the preferences, puts scope and service kind on the
 * process's command line, makes a TestAppServer and runs it to its end. The outcome is then read
 * from the exit code, the fields the fake platform part recorded, the preferences reopened from
 * disk, the history file or the captured log. Preferences and command line have to be in place
 * before the run, and both outlive a single server, so tests that loop set them again in each
 * round.
 */
#include "brisel/updater/app/app_server.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/files/test/child_process.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/task/current_task_runner.h"
#include "base/task/single_thread_task_executor.h"
#include "base/test/run_loop_util.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/scoped_thread_pool.h"
#include "base/test/scoped_verbose_logging.h"
#include "base/values.h"
#include "brisel/enterprise_companion/device_management_storage/dm_storage.h"
#include "brisel/updater/app/test/service_test_environment.h"
#include "brisel/updater/app/update_service_impl.h"
#include "brisel/updater/app/update_service_internal_impl.h"
#include "brisel/updater/app/update_service_internal_impl_qualifying.h"
#include "brisel/updater/configuration/updater_prefs.h"
#include "brisel/updater/event_history.h"
#include "brisel/updater/out_of_process/out_of_process_patcher.h"
#include "brisel/updater/out_of_process/out_of_process_unzipper.h"
#include "brisel/updater/policy/policy_fetcher.h"
#include "brisel/updater/policy/policy_service.h"
#include "brisel/updater/test/event_history_test_util.h"
#include "brisel/updater/test/scoped_updater_registry.h"
#include "brisel/updater/test/test_external_constants.h"
#include "brisel/updater/updater_version.h"
#include "brisel/updater/util/util.h"
#include "components/prefs/pref_service.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

// Waits up to 30 seconds for the scope's lock. The user test answers false for the same reason as
// in TestAppServer: an administrator would otherwise be refused the user scope. Callers here keep
// the returned reference in a short block or a local, so that it is gone before a server opens the
// same preferences.
base::SharedRef<GlobalPrefs> OpenGlobalPrefs(UpdaterScope scope) {
  return CreateGlobalPrefsInternal(
      scope, [](UpdaterScope) { return false; }, base::Seconds(30));
}

// Writes exactly text.size() bytes, with no terminator. The tests use it to put a plain file where
// the version directory belongs.
bool WriteText(const base::FilePath& path, std::string_view text) {
  return base::WriteFile(
      path, std::span<const uint8_t>(
                reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// The server mode with a platform part that records what it was asked.
class TestAppServer : public AppServer {
 public:
  explicit TestAppServer(ExternalConstantsOverrides overrides)
      : AppServer(CreateTestExternalConstants(std::move(overrides))) {
    // Every process of the test prefix is an administrator, which the user
    // scope otherwise refuses.
    set_incompatible_user_test([](UpdaterScope) { return false; });
  }

  using AppServer::set_global_prefs_wait;

  // A run sets at most one of these two, and neither when the mode check refuses. They are kept
  // past Run() so that RoleOf() can still look at the object's concrete type.
  base::SharedRef<UpdateService> update_service;
  base::SharedRef<UpdateServiceInternal> internal_service;
  // What ActivateVersion() answers. Setting it to false before Run() makes the swap fail at the
  // activation step.
  bool activate_result = true;
  int activations = 0;
  int ensure_calls = 0;
  // Stays empty until EnsureComInterfaces() is called, so comparing it with a bool also fails when
  // the call never came.
  std::optional<bool> ensured_internal;
  int uninstalls = 0;
  int tasks_completed = 0;
  // The kErrorIdle endings expected below rest on this being true.
  bool shutdown_when_idle = true;
  // Run when a service is served, to drive tasks.
  base::OnceClosure on_serve;
  // The configurator while a service was served.
  base::SharedRef<Configurator> config_while_serving;

 private:
  // Private, so a server can neither live on the stack nor be deleted directly; it goes when its
  // last reference does.
  ~TestAppServer() override = default;

  // The configurator has to be taken here, because config() is empty again once Run() has
  // returned. The hook runs last, so that tasks it drives find the service already recorded, and
  // running it consumes it: it fires once per server.
  void ServeUpdateService(base::SharedRef<UpdateService> service) override {
    update_service = std::move(service);
    config_while_serving = config();
    if (on_serve) {
      std::move(on_serve).Run();
    }
  }
  // Same order as for the update service: record the service, take the configurator, then run the
  // hook.
  void ServeInternalService(
      base::SharedRef<UpdateServiceInternal> service) override {
    internal_service = std::move(service);
    config_while_serving = config();
    if (on_serve) {
      std::move(on_serve).Run();
    }
  }
  // Counts before answering, so a refused activation is counted as well.
  bool ActivateVersion() override {
    ++activations;
    return activate_result;
  }
  bool EnsureComInterfaces(UpdaterScope, bool internal) override {
    ++ensure_calls;
    ensured_internal = internal;
    return true;
  }
  void UninstallSelf() override { ++uninstalls; }
  bool ShouldShutdownWhenIdle() override { return shutdown_when_idle; }
  void LogTaskCompleted() override { ++tasks_completed; }
};

// Real global and local preferences of the scope, in its real install
// directory, cleaned before and after; the scope and the service kind go on
// the process's command line for the while.
class AppServerTest : public testing::Test {
 protected:
  // Leaves a command line with neither switch and no preferences in either scope. Blocking tasks
  // are waited for before the history file is closed, and it is closed here because history_dir_
  // is removed afterwards, when the members are destroyed; an open file could keep the directory
  // from going.
  void TearDown() override {
    SetCommandLine(UpdaterScope::kUser, "");
    for (UpdaterScope scope : {UpdaterScope::kUser, UpdaterScope::kSystem}) {
      DeletePrefs(scope);
    }
    test::WaitForBlockingTasks();
    test::CloseHistoryFile();
  }

  // Each test gets a history file of its own. Within a test the records of all its servers pile up
  // in that one file, whichever scope they ran in.
  void SetUp() override {
    ASSERT_TRUE(history_dir_.CreateUniqueTempDir());
    history_ = history_dir_.GetPath().Append(L"updater_history.jsonl");
    OpenHistoryFile(history_, 1024 * 1024, UpdaterScope::kUser);
  }

  // The command line is shared by the whole process, so both switches are removed before any is
  // added. After a system run, for example, a call with kUser and "update" would otherwise still
  // carry "system". An empty service leaves the switch out altogether.
  static void SetCommandLine(UpdaterScope scope, const std::string& service) {
    if (!base::CommandLine::HasCurrent()) {
      base::CommandLine::Init(0, nullptr);
    }
    base::CommandLine* command_line = base::CommandLine::Current();
    command_line->RemoveSwitch("system");
    command_line->RemoveSwitch("service");
    if (scope == UpdaterScope::kSystem) {
      command_line->AppendSwitch("system");
    }
    if (!service.empty()) {
      command_line->AppendSwitchUTF8("service", service);
    }
  }

  static base::FilePath GlobalFile(UpdaterScope scope) {
    return GetInstallDirectory(scope)->Append(L"prefs.json");
  }
  // The local preferences live in this directory. Two tests replace it with a plain file to make
  // them impossible to open.
  static base::FilePath VersionDirectory(UpdaterScope scope) {
    return *GetVersionedInstallDirectory(scope);
  }

  // Deletes just the preference files and leaves directories in place. If the version path is not
  // a directory, the path itself is deleted, which clears a plain file that an earlier failed test
  // left there. Files that do not exist are no error, and results are ignored.
  static void DeletePrefs(UpdaterScope scope) {
    base::DeleteFile(GlobalFile(scope));
    const base::FilePath version_directory = VersionDirectory(scope);
    if (base::DirectoryExists(version_directory)) {
      base::DeleteFile(version_directory.Append(L"prefs.json"));
    } else {
      base::DeleteFile(version_directory);
    }
  }

  // What the preferences hold before the server starts.
  struct Prefs {
    // When empty, no active version is written and the preferences report "0", as on a first
    // install.
    std::optional<std::string> active_version;
    bool swapping = false;
    // Goes to the local preferences of this version; the other fields go to the global ones of the
    // scope.
    bool qualified = false;
    std::optional<std::string> updater_channel;
  };

  // Starts from deleted files, so nothing of an earlier case remains. A failed ASSERT leaves this
  // helper but not the test that called it, which is why callers wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  static void WritePrefs(UpdaterScope scope, const Prefs& prefs) {
    DeletePrefs(scope);
    {
      base::SharedRef<GlobalPrefs> global = OpenGlobalPrefs(scope);
      ASSERT_TRUE(global);
      if (prefs.active_version) {
        global->SetActiveVersion(*prefs.active_version);
      }
      global->SetSwapping(prefs.swapping);
      // Nothing to import from the registry in these tests.
      global->SetMigratedLegacyUpdaters();
      // The dictionary is written as a whole, so the channel is its single policy. Cases without a
      // channel leave the dictionary unset.
      if (prefs.updater_channel) {
        base::Value::Dict policies;
        policies.Set("targetchannel{6655ec75-dfcc-4cf6-8d9c-43e1495faa81}",
                     *prefs.updater_channel);
        global->GetPrefService()->SetDict("zel_policies", std::move(policies));
      }
      // The preference service defers its writes. Without this commit the file might not hold the
      // values yet when the server opens it.
      PrefsCommitPendingWrites(global->GetPrefService());
    }
    base::SharedRef<LocalPrefs> local = CreateLocalPrefs(scope);
    ASSERT_TRUE(local);
    local->SetQualified(prefs.qualified);
    PrefsCommitPendingWrites(local->GetPrefService());
  }

  struct StoredPrefs {
    std::string active_version;
    bool swapping = false;
    bool qualified = false;
  };
  // Opens both files afresh, so it reports what reached the disk and not what a server held in
  // memory. If the global preferences cannot be opened, the active version stays an empty string,
  // which matches no expected value. Local preferences that cannot be opened are tolerated and
  // read as not qualified: one test calls this while a plain file stands in for the version
  // directory.
  static StoredPrefs ReadPrefs(UpdaterScope scope) {
    StoredPrefs stored;
    base::SharedRef<GlobalPrefs> global = OpenGlobalPrefs(scope);
    EXPECT_TRUE(global);
    if (global) {
      stored.active_version = global->GetActiveVersion();
      stored.swapping = global->GetSwapping();
    }
    base::SharedRef<LocalPrefs> local = CreateLocalPrefs(scope);
    if (local) {
      stored.qualified = local->GetQualified();
    }
    return stored;
  }

  // The ACTIVATE records of the history: each END's "activated".
  std::vector<bool> ActivateEnds() {
    // History records may still be on their way to the file, so pending work has to finish before
    // it is read.
    test::WaitForBlockingTasks();
    std::vector<bool> ends;
    int starts = 0;
    // A record whose bound is not START is taken as an END, and a missing or non-boolean
    // "activated" counts as false. START, END true, START, END false gives two starts and the
    // result {true, false}; the check after the loop fails if a swap left a START without its END.
    for (const base::Value::Dict& record : test::ReadHistoryRecords(history_)) {
      const std::string* type = record.FindString("eventType");
      const std::string* bound = record.FindString("bound");
      if (!type || *type != "ACTIVATE" || !bound) {
        continue;
      }
      if (*bound == "START") {
        ++starts;
        continue;
      }
      const base::Value* activated = record.Find("activated");
      ends.push_back(activated && activated->GetIfBool().value_or(false));
    }
    EXPECT_EQ(starts, static_cast<int>(ends.size()));
    return ends;
  }

  // A server whose idle check comes at once: a served role ends with 75045.
  static base::SharedRef<TestAppServer> MakeServer(
      base::TimeDelta idle = base::TimeDelta(),
      base::TimeDelta keep_alive = base::TimeDelta()) {
    return base::MakeSharedRef<TestAppServer>(
        ExternalConstantsOverrides{.server_keep_alive_time = keep_alive,
                                   .server_first_idle_check_delay = idle});
  }

  // Members are destroyed in reverse order: the history directory goes first, then the thread
  // pool, and the executor last, so the main sequence outlasts the pool.
  base::SingleThreadTaskExecutor executor_;
  base::test::ScopedThreadPool thread_pool_;
  base::TempDirScope history_dir_;
  base::FilePath history_;
};

// kNone means that the mode check served nothing.
enum class Role { kNone, kUpdate, kActiveInternal, kQualifying, kInactive };

// Tells the three internal services apart by their concrete class, as they are served through one
// interface. An internal service of some other class also gives kNone, so it would fail the test
// instead of passing for a known role.
Role RoleOf(const TestAppServer& server) {
  if (server.update_service) {
    return Role::kUpdate;
  }
  UpdateServiceInternal* internal = server.internal_service.get();
  if (!internal) {
    return Role::kNone;
  }
  if (dynamic_cast<UpdateServiceInternalImpl*>(internal)) {
    return Role::kActiveInternal;
  }
  if (dynamic_cast<UpdateServiceInternalQualifying*>(internal)) {
    return Role::kQualifying;
  }
  return dynamic_cast<UpdateServiceInternalInactive*>(internal)
             ? Role::kInactive
             : Role::kNone;
}

// The stored active version is compared with this one. With none stored it counts as 0 and this
// version swaps in without being qualified. An older one such as 1.0 is replaced only if this
// version is qualified; until then the internal service qualifies it and the update service is
// refused. With a newer one such as 999.0 the internal service is inactive and uninstalls itself.
// An equal version is served without a swap, unless a swap was left unfinished.
TEST_F(AppServerTest, ModeCheckPicksTheRoleByVersion) {
  const std::string kThis = kUpdaterVersion;
  const struct {
    const char* name;
    Prefs prefs;
    bool internal;
    int exit_code;
    Role role;
    std::string active_after;
    // The ACTIVATE ends this one run should add. An empty list also stands for "no swap", from
    // which the expected number of activations is derived.
    std::vector<bool> activate_ends;
    bool uninstalls;
  } kCases[] = {
      {"first install, update",
       {},
       false,
       kErrorIdle,
       Role::kUpdate,
       kThis,
       {true},
       false},
      {"first install, internal",
       {},
       true,
       kErrorIdle,
       Role::kActiveInternal,
       kThis,
       {true},
       false},
      {"unparseable active counts as 0",
       {.active_version = "x.y"},
       false,
       kErrorIdle,
       Role::kUpdate,
       kThis,
       {true},
       false},
      {"older active, not qualified, update",
       {.active_version = "1.0"},
       false,
       8,
       Role::kNone,
       "1.0",
       {},
       false},
      {"older active, not qualified, internal",
       {.active_version = "1.0"},
       true,
       kErrorIdle,
       Role::kQualifying,
       "1.0",
       {},
       false},
      {"older active, qualified, update",
       {.active_version = "1.0", .qualified = true},
       false,
       kErrorIdle,
       Role::kUpdate,
       kThis,
       {true},
       false},
      {"newer active, update",
       {.active_version = "999.0"},
       false,
       8,
       Role::kNone,
       "999.0",
       {},
       false},
      {"newer active, internal",
       {.active_version = "999.0"},
       true,
       kErrorIdle,
       Role::kInactive,
       "999.0",
       {},
       true},
      {"equal, update",
       {.active_version = kThis},
       false,
       kErrorIdle,
       Role::kUpdate,
       kThis,
       {},
       false},
      {"equal, internal",
       {.active_version = kThis},
       true,
       kErrorIdle,
       Role::kActiveInternal,
       kThis,
       {},
       false},
      {"equal with swapping repeats the swap",
       {.active_version = kThis, .swapping = true},
       false,
       kErrorIdle,
       Role::kUpdate,
       kThis,
       {true},
       false},
  };
  for (UpdaterScope scope : {UpdaterScope::kUser, UpdaterScope::kSystem}) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(c.name) +
                   (scope == UpdaterScope::kSystem ? " (system)" : " (user)"));
      ASSERT_NO_FATAL_FAILURE(WritePrefs(scope, c.prefs));
      SetCommandLine(scope, c.internal ? "update-internal" : "update");
      // The history keeps growing through the loop, so the ends of earlier cases are counted here
      // and cut off below. In the user scope the fourth case starts with three ends, adds none,
      // and is left with an empty list.
      const size_t ends_before = ActivateEnds().size();
      base::SharedRef<TestAppServer> server = MakeServer();
      EXPECT_EQ(server->Scope(), scope);
      EXPECT_EQ(server->Run(), c.exit_code);
      EXPECT_EQ(RoleOf(*server), c.role);
      const bool swapped = !c.activate_ends.empty();
      EXPECT_EQ(server->activations, swapped ? 1 : 0);
      // The COM interfaces are looked after once the version is active.
      const bool active =
          c.role == Role::kUpdate || c.role == Role::kActiveInternal;
      EXPECT_EQ(server->ensure_calls, active ? 1 : 0);
      if (active) {
        EXPECT_EQ(server->ensured_internal, c.internal);
      }
      EXPECT_EQ(server->uninstalls, c.uninstalls ? 1 : 0);
      // The configurator is released with the run.
      EXPECT_FALSE(server->config());
      const StoredPrefs stored = ReadPrefs(scope);
      EXPECT_EQ(stored.active_version, c.active_after);
      // Holds in each case, also in the one that starts with the flag set: a swap that succeeds
      // clears it.
      EXPECT_FALSE(stored.swapping);
      // A swap uses up the qualification. The case that starts out qualified is the one where this
      // could fail.
      if (swapped) {
        EXPECT_FALSE(stored.qualified);
      }
      std::vector<bool> ends = ActivateEnds();
      ends.erase(ends.begin(), ends.begin() + ends_before);
      EXPECT_EQ(ends, c.activate_ends);
    }
    DeletePrefs(scope);
  }
}

TEST_F(AppServerTest, QualifyingServerGetsTheUpdatersChannel) {
  // The channel reaches the qualification application's preference only
  // when the qualification runs; here it is read back from the service.
  ASSERT_NO_FATAL_FAILURE(
      WritePrefs(UpdaterScope::kUser,
                 {.active_version = "1.0", .updater_channel = "beta"}));
  // An older active version together with a version not yet qualified is what turns the internal
  // service into the qualifying one.
  SetCommandLine(UpdaterScope::kUser, "update-internal");
  base::SharedRef<TestAppServer> server = MakeServer();
  EXPECT_EQ(server->Run(), kErrorIdle);
  EXPECT_EQ(RoleOf(*server), Role::kQualifying);
  // The qualifying server's configurator was there while it served.
  EXPECT_TRUE(server->config_while_serving);
}

// Both servers that run updates unpack and patch in worker children, never
// in the server's own process.
TEST_F(AppServerTest, UpdatingServersUnzipAndPatchInWorkers) {
  const struct {
    const char* name;
    Prefs prefs;
    const char* mode;
    Role role;
  } kCases[] = {
      {"update service", {}, "update", Role::kUpdate},
      {"qualifying",
       {.active_version = "1.0"},
       "update-internal",
       Role::kQualifying},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(WritePrefs(UpdaterScope::kUser, c.prefs));
    SetCommandLine(UpdaterScope::kUser, c.mode);
    base::SharedRef<TestAppServer> server = MakeServer();
    EXPECT_EQ(server->Run(), kErrorIdle);
    EXPECT_EQ(RoleOf(*server), c.role);
    // Taken from the recorded field because the server has dropped its own reference by now. The
    // factories are asserted before use, and each created object lives only until the end of the
    // expression that checks its type.
    const base::SharedRef<Configurator> config_seen =
        server->config_while_serving;
    ASSERT_TRUE(config_seen);
    ASSERT_TRUE(config_seen->GetUnzipperFactory());
    ASSERT_TRUE(config_seen->GetPatcherFactory());
    // Made, not started: a worker starts with the first call.
    EXPECT_TRUE(dynamic_cast<OutOfProcessUnzipper*>(
        config_seen->GetUnzipperFactory()->Create().get()));
    EXPECT_TRUE(dynamic_cast<OutOfProcessPatcher*>(
        config_seen->GetPatcherFactory()->Create().get()));
  }
  DeletePrefs(UpdaterScope::kUser);
}

// On a cloud-managed device both configurators the server builds refresh
// cloud policy through the enterprise companion, which is not installed
// here: its fetcher gets as far as trying to start it.
TEST_F(AppServerTest, ConfiguratorsFetchCloudPolicyThroughTheCompanion) {
  const struct {
    const char* name;
    Prefs prefs;
    const char* service;
    Role role;
  } kCases[] = {
      {"active", {}, "update", Role::kUpdate},
      {"qualifying",
       {.active_version = "1.0"},
       "update-internal",
       Role::kQualifying},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Declared first in the round and therefore destroyed last, after the storage, server and
    // configurator made under it.
    test::ScopedUpdaterRegistry registry;
    auto storage = device_management_storage::GetDefaultDMStorage();
    ASSERT_TRUE(storage);
    // The token has to be stored before the run, since the server builds its configurator, and
    // with it the choice of policy fetcher, during Run().
    ASSERT_TRUE(storage->StoreDmToken("dm-token"));
    ASSERT_NO_FATAL_FAILURE(WritePrefs(UpdaterScope::kUser, c.prefs));
    SetCommandLine(UpdaterScope::kUser, c.service);
    base::SharedRef<TestAppServer> server = MakeServer();
    EXPECT_EQ(server->Run(), kErrorIdle);
    EXPECT_EQ(RoleOf(*server), c.role);
    base::SharedRef<Configurator> config = server->config_while_serving;
    ASSERT_TRUE(config);
    // Leaves the local variable as the test's one reference, so that the reset at the end of the
    // round really lets go of the configurator.
    server->config_while_serving.reset();

    // Capturing starts after Run(), so the messages checked below come from the fetch and not from
    // the server's own start.
    base::test::ScopedVerboseLogging verbose;
    base::test::ScopedLogCapture log;
    std::optional<int> result;
    config->GetPolicyService()->FetchPolicies(
        UpdateService::kFetchReasonOnDemand,
        base::BindOnce([](std::optional<int>* out, int r) { *out = r; },
                       &result));
    // The fetch answers through a callback, so the loop is run until it has. The assertion also
    // guards the read of the result that follows.
    ASSERT_TRUE(base::test::RunUntil([&] { return result.has_value(); },
                                     base::Minutes(2)));
    EXPECT_EQ(*result, kErrorPolicyFetchNoConnection);
    // This message shows that a fetcher was built and tried to launch the companion. The one ruled
    // out next would mean that there was no fetcher at all.
    EXPECT_TRUE(log.Contains(
        "Failed to connect to EnterpriseCompanionService remote. The "
        "service could not be launched."));
    EXPECT_FALSE(log.Contains(
        "No policy fetcher: the enterprise companion cannot be reached."));
    // Released before the wait, so that work still pending from it is finished before the
    // preferences are deleted.
    config.reset();
    test::WaitForBlockingTasks();
    DeletePrefs(UpdaterScope::kUser);
  }
}

// The swap marks itself as begun in the global preferences before it activates, and records the
// new active version only after that. A failed activation therefore leaves 1.0 active and the mark
// set, which is what makes the next start try again.
TEST_F(AppServerTest, FailedSwapKeepsSwappingAndTheNextStartRepeatsIt) {
  const UpdaterScope scope = UpdaterScope::kUser;
  ASSERT_NO_FATAL_FAILURE(
      WritePrefs(scope, {.active_version = "1.0", .qualified = true}));
  SetCommandLine(scope, "update");
  {
    base::SharedRef<TestAppServer> server = MakeServer();
    server->activate_result = false;
    base::test::ScopedLogCapture log;
    EXPECT_EQ(server->Run(), kErrorFailedToSwap);
    EXPECT_EQ(RoleOf(*server), Role::kNone);
    bool logged = false;
    for (const auto& [severity, line] : log.lines) {
      // Compares the whole line, so both version numbers and their order are checked.
      logged |= line == std::string(
                            "Updater version swap failed. new "
                            "version: ") +
                            kUpdaterVersion + ", previous version: 1.0";
    }
    EXPECT_TRUE(logged);
  }
  StoredPrefs stored = ReadPrefs(scope);
  EXPECT_EQ(stored.active_version, "1.0");
  EXPECT_TRUE(stored.swapping);
  // The local preferences were not reached: the version stays qualified.
  EXPECT_TRUE(stored.qualified);
  EXPECT_EQ(ActivateEnds(), std::vector<bool>{false});

  // The next start swaps again, and this time the activation works.
  base::SharedRef<TestAppServer> server = MakeServer();
  EXPECT_EQ(server->Run(), kErrorIdle);
  EXPECT_EQ(RoleOf(*server), Role::kUpdate);
  stored = ReadPrefs(scope);
  EXPECT_EQ(stored.active_version, kUpdaterVersion);
  EXPECT_FALSE(stored.swapping);
  EXPECT_FALSE(stored.qualified);
  // One history covers both starts: false from the failed activation, true from the repeated one.
  EXPECT_EQ(ActivateEnds(), (std::vector<bool>{false, true}));
}

TEST_F(AppServerTest, FileInPlaceOfTheVersionDirectoryFailsTheSwapUntilGone) {
  const UpdaterScope scope = UpdaterScope::kUser;
  // With the mark set the server goes for the swap even though its local preferences cannot be
  // opened, and so ends with an error. Without the mark, and with an older version active, the
  // next test shows a quieter outcome.
  ASSERT_NO_FATAL_FAILURE(WritePrefs(scope, {.swapping = true}));
  const base::FilePath version_directory = VersionDirectory(scope);
  // Writing the preferences has just created this directory, and a file cannot take its name until
  // it is gone.
  ASSERT_TRUE(base::DeletePathRecursively(version_directory));
  ASSERT_TRUE(WriteText(version_directory, "not a directory"));
  SetCommandLine(scope, "update");
  {
    base::SharedRef<TestAppServer> server = MakeServer();
    EXPECT_EQ(server->Run(), kErrorFailedToSwap);
    // Failed before its first step: nothing activated, nothing written.
    EXPECT_EQ(server->activations, 0);
  }
  StoredPrefs stored = ReadPrefs(scope);
  // "0" is what the preferences report when no active version was ever stored.
  EXPECT_EQ(stored.active_version, "0");
  EXPECT_TRUE(stored.swapping);
  ASSERT_TRUE(base::DeleteFile(version_directory));
  base::SharedRef<TestAppServer> server = MakeServer();
  EXPECT_EQ(server->Run(), kErrorIdle);
  EXPECT_EQ(server->activations, 1);
  stored = ReadPrefs(scope);
  EXPECT_EQ(stored.active_version, kUpdaterVersion);
  EXPECT_FALSE(stored.swapping);
}

TEST_F(AppServerTest, UnopenableLocalPrefsLeaveANewerVersionUnqualified) {
  const UpdaterScope scope = UpdaterScope::kUser;
  ASSERT_NO_FATAL_FAILURE(
      WritePrefs(scope, {.active_version = "1.0", .qualified = true}));
  // The stored qualification disappears with the directory. With it readable, the same preferences
  // would lead to a swap and an active role; now "update" is refused with 8 and "update-internal"
  // gets the inactive service.
  const base::FilePath version_directory = VersionDirectory(scope);
  ASSERT_TRUE(base::DeletePathRecursively(version_directory));
  ASSERT_TRUE(WriteText(version_directory, "not a directory"));
  for (const bool internal : {false, true}) {
    SetCommandLine(scope, internal ? "update-internal" : "update");
    base::SharedRef<TestAppServer> server = MakeServer();
    EXPECT_EQ(server->Run(), internal ? kErrorIdle : 8);
    EXPECT_EQ(RoleOf(*server), internal ? Role::kInactive : Role::kNone);
    // Not an older version: it does not remove itself.
    EXPECT_EQ(server->uninstalls, 0);
    EXPECT_EQ(server->activations, 0);
  }
  ASSERT_TRUE(base::DeleteFile(version_directory));
  EXPECT_EQ(ReadPrefs(scope).active_version, "1.0");
}

TEST_F(AppServerTest, LockHeldByAnotherProcessEndsWith75001) {
  const UpdaterScope scope = UpdaterScope::kUser;
  ASSERT_NO_FATAL_FAILURE(WritePrefs(scope, {}));
  SetCommandLine(scope, "update");
  base::test::FilesTestChild child(L"updater_prefs_test_child.exe");
  ASSERT_TRUE(child.Start({L"hold-global"}));
  // The child must hold the lock before the server starts, or the server could get it first.
  ASSERT_TRUE(child.WaitUntilReady());
  base::SharedRef<TestAppServer> server = MakeServer();
  // The child keeps the lock until it is released below, so the length of this wait does not
  // affect the result; a short one just keeps the test quick.
  server->set_global_prefs_wait(base::Milliseconds(200));
  EXPECT_EQ(server->Run(), kErrorFailedToLockPrefsMutex);
  EXPECT_EQ(RoleOf(*server), Role::kNone);
  EXPECT_EQ(server->activations, 0);
  // Reading the preferences needs the same lock, so the child has to let go and exit first.
  child.Release();
  EXPECT_EQ(child.WaitForExit(), 0);
  EXPECT_EQ(ReadPrefs(scope).active_version, "0");
}

// Task accounting of an active update-service server: the idle check comes
// once, and the count drops a keep-alive time after each task.
TEST_F(AppServerTest, IdleCheckAndKeepAlive) {
  const UpdaterScope scope = UpdaterScope::kUser;
  const struct {
    const char* name;
    base::TimeDelta idle;
    base::TimeDelta keep_alive;
    // A task that runs across the idle check, or one that ends at once.
    bool long_task;
    int exit_code;
    bool idle_logged;
  } kCases[] = {
      {"no task", base::TimeDelta(), base::TimeDelta(), false, kErrorIdle,
       true},
      // The keep-alive ends after the idle check, which finds it running.
      {"keep-alive past the idle check", base::Milliseconds(20),
       base::Milliseconds(400), false, 0, false},
      // The task and its keep-alive end before the idle check.
      {"task done before the idle check", base::Milliseconds(400),
       base::TimeDelta(), false, 0, false},
      {"task running at the idle check", base::TimeDelta(), base::TimeDelta(),
       true, 0, false},
  };
  // The exit code tells which event ended the server. With a 20 ms check and a 400 ms keep-alive,
  // the check still counts one task and does nothing; at 400 ms the count reaches zero and the
  // server ends with 0. With the times the other way round, the count drops first and the check
  // never gets its turn. Only a check that finds no task gives 75045.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(
        WritePrefs(scope, {.active_version = kUpdaterVersion}));
    SetCommandLine(scope, "update");
    base::SharedRef<TestAppServer> server = MakeServer(c.idle, c.keep_alive);
    const bool long_task = c.long_task;
    // The server owns this closure, so a counted reference in it would make the server hold
    // itself; the raw pointer is good because the local reference outlives Run(). The delayed
    // completion is held by the task runner instead and takes a reference of its own.
    server->on_serve = base::BindOnce(
        [](TestAppServer* server, bool long_task) {
          server->TaskStarted();
          if (!long_task) {
            server->TaskCompleted();
            return;
          }
          // Ends once the idle check (due at once) has run.
          base::CurrentSequencedTaskRunner()->PostDelayedTask(
              FROM_HERE,
              base::BindOnce(&AppServer::TaskCompleted,
                             base::SharedRef<TestAppServer>(server)),
              base::Milliseconds(200));
        },
        base::Unretained(server.get()), long_task);
    // The "no task" case drops the hook, so no task is ever started in it.
    if (c.exit_code == kErrorIdle && c.idle_logged) {
      server->on_serve.Reset();
    }
    test::ScopedVerboseLogging verbose;
    base::test::ScopedLogCapture log;
    EXPECT_EQ(server->Run(), c.exit_code);
    bool idle_logged = false;
    for (const auto& [severity, line] : log.lines) {
      idle_logged |= line == "Server is idle.";
    }
    EXPECT_EQ(idle_logged, c.idle_logged);
    // The cases that do not end idle run exactly one task each, and its completion is logged once.
    EXPECT_EQ(server->tasks_completed, c.idle_logged ? 0 : 1);
  }
}

// An update-service server that only the updater itself is registered
// with offers its removal once its servers started more than 24 times.
TEST_F(AppServerTest, UninstallIfUnusedIsLaunchedAfter24Starts) {
  const UpdaterScope scope = UpdaterScope::kUser;
  // The launch would start whatever program is there.
  ASSERT_FALSE(base::PathExists(*GetUpdaterExecutablePath(scope)));
  for (const int starts_before : {23, 24}) {
    SCOPED_TRACE(starts_before);
    ASSERT_NO_FATAL_FAILURE(
        WritePrefs(scope, {.active_version = kUpdaterVersion}));
    {
      // The block lets go of the global preferences, with the counter committed, before the server
      // opens them.
      base::SharedRef<GlobalPrefs> global = OpenGlobalPrefs(scope);
      ASSERT_TRUE(global);
      for (int i = 0; i < starts_before; ++i) {
        global->CountServerStarts();
      }
      PrefsCommitPendingWrites(global->GetPrefService());
    }
    SetCommandLine(scope, "update");
    base::SharedRef<TestAppServer> server = MakeServer();
    test::ScopedVerboseLogging verbose;
    base::test::ScopedLogCapture log;
    EXPECT_EQ(server->Run(), kErrorIdle);
    bool launched = false;
    bool invalid = false;
    for (const auto& [severity, line] : log.lines) {
      // rfind with position 0 matches only at the start of the line.
      launched |= line.rfind("Launching uninstall command: ", 0) == 0 &&
                  line.find("--uninstall-if-unused") != std::string::npos;
      invalid |= line.rfind("Invalid process launching command: ", 0) == 0;
    }
    // The server's own start is counted before the comparison: 23 earlier starts make 24, which is
    // not yet more than 24, while 24 make 25 and launch the command.
    EXPECT_EQ(launched, starts_before + 1 > 24);
    // No program in the version directory: the start fails, harmlessly.
    EXPECT_EQ(invalid, launched);
  }
}

}  // namespace
}  // namespace updater
