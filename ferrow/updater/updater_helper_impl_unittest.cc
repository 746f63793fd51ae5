/*
 * Exercises the updater's hook object in three areas: recording an update context's session id in
 * preferences, handing buffered log entries to an update service, and filling crash annotations
 * with device and user identity. The session tests build contexts over a preference file and read
 * that file back after a committed write. The flush tests share a process-wide log buffer, reset
 * around each test, and a recording service at the receiving end keeps the lists it is sent.
 * Flushes asked for by new entries are posted, so those tests run the task loop before checking,
 * while shutdown sends within its own call.
 */
#include "ferrow/updater/updater_helper_impl.h"

#include <memory>
#include <string>
#include <vector>

#include "base/command_line.h"
#include "base/debug/crash_annotation.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/functional/bind.h"
#include "base/json/json_reader.h"
#include "base/memory/ref_counted.h"
#include "base/run_loop.h"
#include "base/task/current_task_runner.h"
#include "base/task/single_thread_task_executor.h"
#include "base/task/thread_pool.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/scoped_thread_pool.h"
#include "base/values.h"
#include "brisel/updater/net/network_fetcher_factory.h"
#include "brisel/updater/test/event_history_test_util.h"
#include "brisel/updater/test/test_external_constants.h"
#include "brisel/updater/update_service.h"
#include "components/prefs/json_pref_store.h"
#include "components/prefs/pref_registry.h"
#include "components/prefs/pref_service.h"
#include "components/prefs/pref_service_factory.h"
#include "components/update_client/persisted_data.h"
#include "components/update_client/test/fake_component.h"
#include "components/update_client/test/test_configurator.h"
#include "components/update_client/update_engine.h"
#include "ferrow/updater/foundation/device_identity.h"
#include "ferrow/updater/foundation/test/flag_prefs.h"
#include "ferrow/updater/otel_log_buffer.h"
#include "gtest/gtest.h"

namespace ferrow {
namespace {

using update_client::UpdateContext;

// Update contexts made the engine's way, with the hook object in the slot
// or not, over a real preference file.
class UpdaterHelperImplTest : public testing::Test {
 protected:
  void SetUp() override {
    // A fresh directory means no preference file at the start, which is what lets the tests read
    // "nothing recorded" as an empty string.
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    auto registry = base::MakeSharedRef<prefs::PrefRegistry>();
    registry->RegisterStringPref(kLastSessionIdPref, "");
    prefs::PrefServiceFactory factory;
    // The store gets a pool sequence that may block for its file work, so `thread_pool_` must
    // already exist; as a member it is built before SetUp runs.
    factory.set_user_prefs(base::MakeSharedRef<prefs::JsonPrefStore>(
        PrefsFile(),
        base::CreateSequenceTaskRunner(base::TaskAttributes().MayBlock())));
    pref_service_ = factory.Create(registry);
    ASSERT_TRUE(pref_service_);
    config_ = base::MakeSharedRef<update_client::TestConfigurator>();
    config_->SetPrefService(pref_service_.get());
  }

  void TearDown() override {
    // The hook slot is process-wide and the helper is a local of the test body, already destroyed
    // here. Clearing the slot keeps a later context from calling into it.
    updater::SetUpdaterHelper(nullptr);
    base::RunLoop run_loop;
    // Waits for the write to finish while the temporary directory and the thread pool still exist;
    // the members are destroyed after TearDown.
    pref_service_->CommitPendingWrite(base::OnceClosure(),
                                      run_loop.MakeQuitCallback());
    run_loop.Run();
  }

  base::FilePath PrefsFile() const {
    return temp_.GetPath().Append(L"prefs.json");
  }

  // Making the context is enough to reach the hook, so the callbacks can stay empty and the
  // context is not run. The helper gets its preferences through `config_`, so what that holds at
  // this moment decides whether an id is recorded.
  base::SharedRef<UpdateContext> MakeContext() {
    return base::MakeSharedRef<UpdateContext>(
        config_, false, false, std::vector<std::string>{"app"},
        update_client::ItemChangedCallback(),
        update_client::UpdateClientCallback(), nullptr, false,
        update_client::AvailableSpaceCallback(), log_.MakeFactory());
  }

  // The value in the file once the store has written it; empty when the
  // file or the value is not there.
  std::string SessionIdOnDisk() {
    // Committing is asynchronous. Reading before the reply could find the previous content, or no
    // file yet.
    base::RunLoop run_loop;
    pref_service_->CommitPendingWrite(base::OnceClosure(),
                                      run_loop.MakeQuitCallback());
    run_loop.Run();
    std::string text;
    if (!base::ReadFileContents(PrefsFile(), &text)) {
      return std::string();
    }
    std::optional<base::Value::Dict> dict =
        base::JsonReader::ReadDict(text, 0, 200);
    const std::string* id =
        dict ? dict->FindString(kLastSessionIdPref) : nullptr;
    // `id` points into `dict`, so the string is copied out before `dict` goes away.
    return id ? *id : std::string();
  }

  // Members are destroyed in reverse order: the executor and the pool come first so that they
  // outlive the preference service, whose store works on a pool sequence. `config_` is given a raw
  // pointer to that service and is declared after it, so this reference is dropped first.
  base::SingleThreadTaskExecutor executor_;
  base::test::ScopedThreadPool thread_pool_;
  base::TempDirScope temp_;
  std::unique_ptr<prefs::PrefService> pref_service_;
  base::SharedRef<update_client::TestConfigurator> config_;
  update_client::FakeComponentLog log_;
};

TEST_F(UpdaterHelperImplTest, EachNewContextRecordsItsSessionId) {
  UpdaterHelperImpl helper;
  updater::SetUpdaterHelper(&helper);
  base::test::ScopedLogCapture log;
  const base::SharedRef<UpdateContext> first = MakeContext();
  // Both contexts write the same preference, so the file holds the latest id. This check has to
  // come before the second context is made.
  EXPECT_EQ(SessionIdOnDisk(), first->session_id);
  const base::SharedRef<UpdateContext> second = MakeContext();
  EXPECT_NE(second->session_id, first->session_id);
  EXPECT_EQ(SessionIdOnDisk(), second->session_id);
  int logged = 0;
  for (const auto& [severity, text] : log.lines) {
    // The comparison adds 1 for a line containing the message and 0 for others, so unrelated log
    // lines do not disturb the expected total of 2.
    logged += text.find("An update context was created") != std::string::npos;
  }
  EXPECT_EQ(logged, 2);
}

TEST_F(UpdaterHelperImplTest, WithoutAHookObjectNothingIsRecorded) {
  // Guards the premise: a helper left in the slot by another test would record an id and make the
  // last check fail for the wrong reason.
  ASSERT_EQ(updater::GetUpdaterHelper(), nullptr);
  MakeContext();
  EXPECT_EQ(SessionIdOnDisk(), "");
}

TEST_F(UpdaterHelperImplTest, AConfiguratorWithoutPreferencesIsLeftAlone) {
  UpdaterHelperImpl helper;
  updater::SetUpdaterHelper(&helper);
  // Only the configurator loses its preferences. `pref_service_` stays alive, because
  // SessionIdOnDisk and TearDown still commit through it.
  config_->SetPrefService(nullptr);
  const base::SharedRef<UpdateContext> context = MakeContext();
  // The context has an id even though none is stored, so the id does not depend on the preferences
  // being there.
  EXPECT_FALSE(context->session_id.empty());
  EXPECT_EQ(SessionIdOnDisk(), "");
}

// Keeps each list of log entries it is sent and answers 0.
class RecordingUpdateService : public updater::UpdateService {
 public:
  // The overrides with empty bodies drop their callbacks without running them, so code that waits
  // for one of those answers would not get it.
  void GetVersion(base::OnceCallback<void(const base::Version&)>) override {}
  void FetchPolicies(int, base::OnceCallback<void(int)>) override {}
  void RegisterApp(const updater::RegistrationRequest&,
                   base::OnceCallback<void(int)>) override {}
  void GetAppStates(
      base::OnceCallback<void(const std::vector<updater::AppState>&)>)
      override {}
  void RunPeriodicTasks(base::OnceClosure) override {}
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
  void Install(const updater::RegistrationRequest&,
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
  void FerrowSendLogMessages(base::Value messages,
                             base::OnceCallback<void(int)> callback) override {
    // The list is stored before the answer is considered, so a silent service still shows what it
    // was sent. `messages` must hold a list.
    sent.push_back(std::move(messages.GetList()));
    if (silent) {
      unanswered.push_back(std::move(callback));
      return;
    }
    // The answer runs inside the call itself. The shutdown tests rely on this when they expect
    // `done` to be 1 without running a loop.
    std::move(callback).Run(0);
  }
  void GetUpdaterState(
      base::OnceCallback<void(const updater::UpdaterState&)>) override {}
  void GetPoliciesJson(base::OnceCallback<void(const std::string&)>) override {}

  // Entries in all lists so far.
  size_t entries() const {
    // Sums over the lists, for tests that care how many entries arrived but not how they were
    // split into sends.
    size_t n = 0;
    for (const base::Value::List& list : sent) {
      n += list.size();
    }
    return n;
  }

  // One element per send, in the order of the calls, so its size is also the number of flushes.
  std::vector<base::Value::List> sent;
  // Keeps its answers instead, as a server that stalls.
  bool silent = false;
  std::vector<base::OnceCallback<void(int)>> unanswered;

 private:
  // Private, so an instance cannot be a plain local; the tests hold it through shared references.
  ~RecordingUpdateService() override = default;
};

// Numbering restarts with each call: AddEntries(99) then AddEntries(1) leaves "entry 0" to "entry
// 98" followed by another "entry 0".
void AddEntries(int n) {
  for (int i = 0; i < n; ++i) {
    OtelLogBuffer::Get().Add(0, "t.cc", i, 0, "entry " + std::to_string(i));
  }
}

// The flush routes of the hook object, over the process's telemetry
// buffer, on a task executor with a thread pool.
class UpdaterHelperFlushTest : public testing::Test {
 protected:
  // The buffer belongs to the process, so entries left by an earlier test would upset the exact
  // counts and the hundred-entry mark.
  void SetUp() override { OtelLogBuffer::Get().ResetForTesting(); }
  void TearDown() override {
    OtelLogBuffer::Get().ResetForTesting();
    updater::test::WaitForBlockingTasks();
  }

  // Runs what is ready and returns once the loop is idle. A delayed task that is not yet due is
  // not waited for.
  void RunPending() {
    base::RunLoop run_loop;
    run_loop.QuitWhenIdle();
    run_loop.Run();
  }

  base::SingleThreadTaskExecutor executor_;
  base::test::ScopedThreadPool thread_pool_;
};

TEST_F(UpdaterHelperFlushTest, AClientSideProxyBecomesTheFlushRoute) {
  UpdaterHelperImpl helper;
  // Entries from before the route leave as soon as it exists.
  AddEntries(150);
  // The 150 waiting entries are expected in a single list: the hundred mark decides when to ask
  // for a flush, not how many entries one carries.
  auto service = base::MakeSharedRef<RecordingUpdateService>();
  helper.OnUpdateServiceCreated(service, {}, nullptr);
  EXPECT_TRUE(helper.has_flush_service_for_testing());
  RunPending();
  ASSERT_EQ(service->sent.size(), 1u);
  EXPECT_EQ(service->sent[0].size(), 150u);
  // Then every hundredth entry asks for a flush.
  AddEntries(99);
  // The count starts over after a flush. A running total would be 150 + 99 = 249 here, past 200,
  // and would already have caused a second send.
  RunPending();
  EXPECT_EQ(service->sent.size(), 1u);
  AddEntries(1);
  RunPending();
  ASSERT_EQ(service->sent.size(), 2u);
  EXPECT_EQ(service->sent[1].size(), 100u);
  // The oldest entry comes first: index 0 is the start of the batch of 99, and the single entry
  // added later closes the list.
  EXPECT_EQ(*service->sent[1][0].GetDict().FindString("str"), "entry 0");
  // Without its service the route keeps the entries.
  helper.ReleaseUpdateService();
  AddEntries(100);
  RunPending();
  EXPECT_EQ(service->sent.size(), 2u);
  EXPECT_EQ(OtelLogBuffer::Get().size(), 100u);
}

TEST_F(UpdaterHelperFlushTest, AProxyInAServerProcessLeavesTheRouteAlone) {
  // Makes sure a current command line exists before the switch is added to it.
  base::CommandLine::Init(0, nullptr);
  base::CommandLine* command_line = base::CommandLine::Current();
  ASSERT_TRUE(command_line);
  command_line->AppendSwitch("server");
  UpdaterHelperImpl helper;
  // The arguments have the same form as in the client-side test, so the "server" switch alone
  // makes the outcome differ.
  helper.OnUpdateServiceCreated(base::MakeSharedRef<RecordingUpdateService>(),
                                {}, nullptr);
  // The command line is shared by the whole process; a switch left behind would change how helpers
  // in later tests treat a proxy.
  command_line->RemoveSwitch("server");
  EXPECT_FALSE(helper.has_flush_service_for_testing());
}

TEST_F(UpdaterHelperFlushTest, ShutdownTakesEverythingThenRunsDoneOnce) {
  UpdaterHelperImpl helper;
  auto service = base::MakeSharedRef<RecordingUpdateService>();
  helper.OnUpdateServiceCreated(service, {}, nullptr);
  // Seven entries are far below the hundred mark, so a send here can only come from the shutdown.
  AddEntries(7);
  int done = 0;
  base::test::ScopedLogCapture log;
  helper.OnAppShutdown(base::BindOnce([](int* n) { ++*n; }, &done));
  EXPECT_EQ(done, 1);
  ASSERT_EQ(service->sent.size(), 1u);
  EXPECT_EQ(service->sent[0].size(), 7u);
  EXPECT_FALSE(helper.has_flush_service_for_testing());
  bool flushing = false;
  for (const auto& [severity, text] : log.lines) {
    // Compares the whole text, so the captured line must carry no prefix or suffix.
    flushing |= text == "Flushing OTel log buffer";
  }
  EXPECT_TRUE(flushing);
}

// A service that never answers the last flush does not hold the run: the
// limit ends it, once, and a late answer changes nothing.
TEST_F(UpdaterHelperFlushTest,
       ShutdownEndsAtItsLimitWhenTheFlushIsNotAnswered) {
  UpdaterHelperImpl helper;
  auto service = base::MakeSharedRef<RecordingUpdateService>();
  // Set before the helper sees the service, so no flush can be answered early.
  service->silent = true;
  helper.OnUpdateServiceCreated(service, {}, nullptr);
  AddEntries(5);
  int done = 0;
  base::test::ScopedLogCapture log;
  base::RunLoop run_loop;
  // Counts the run and ends the loop, so the loop below returns as soon as the shutdown limit
  // fires.
  helper.OnAppShutdown(base::BindOnce(
      [](int* n, base::OnceClosure quit) {
        ++*n;
        std::move(quit).Run();
      },
      &done, run_loop.MakeQuitCallback()));
  // The entries have already been sent, yet completion is held back until an answer or the limit.
  EXPECT_EQ(done, 0);
  ASSERT_EQ(service->sent.size(), 1u);
  // Bounded: the case fails rather than waiting for good.
  base::CurrentSequencedTaskRunner()->PostDelayedTask(
      base::Location("Bound", __FILE__, __LINE__), run_loop.MakeQuitCallback(),
      base::Seconds(60));
  // Takes about five seconds of real time when the limit works; the 60-second bound leaves ample
  // room on a slow machine.
  run_loop.Run();
  EXPECT_EQ(done, 1) << "the run did not end within 60 s";
  bool warned = false;
  for (const auto& [severity, text] : log.lines) {
    warned |= text.find("did not end within 5 s") != std::string::npos;
  }
  EXPECT_TRUE(warned);
  // Delivers the answers after the limit has ended the run. `done` must stay at 1, which shows
  // that the late reply does not complete the shutdown again.
  for (auto& answer : service->unanswered) {
    std::move(answer).Run(0);
  }
  RunPending();
  EXPECT_EQ(done, 1);
}

TEST_F(UpdaterHelperFlushTest, ShutdownWithoutAServiceRunsDoneAtOnce) {
  UpdaterHelperImpl helper;
  AddEntries(3);
  int done = 0;
  base::test::ScopedLogCapture log;
  helper.OnAppShutdown(base::BindOnce([](int* n) { ++*n; }, &done));
  EXPECT_EQ(done, 1);
  // A skipped flush does not discard anything: the three entries are still in the buffer.
  EXPECT_EQ(OtelLogBuffer::Get().size(), 3u);
  bool skipped = false;
  for (const auto& [severity, text] : log.lines) {
    skipped |= text == "UpdateService is null. Skipping OTel flush";
  }
  EXPECT_TRUE(skipped);
  EXPECT_EQ(helper.GetOtelLoggerHolder(), nullptr);
}

TEST_F(UpdaterHelperFlushTest, AFlushTaskAfterTheObjectIsGoneDoesNothing) {
  auto service = base::MakeSharedRef<RecordingUpdateService>();
  {
    UpdaterHelperImpl helper;
    // The hundredth entry below asks for a flush, but the helper leaves scope before the loop
    // runs. The task must then neither touch the helper nor take entries, although the service is
    // still alive.
    helper.OnUpdateServiceCreated(service, {}, nullptr);
    AddEntries(100);
  }
  RunPending();
  EXPECT_TRUE(service->sent.empty());
  EXPECT_EQ(OtelLogBuffer::Get().size(), 100u);
}

TEST_F(UpdaterHelperFlushTest, ServerSideServicesShareOneExporter) {
  updater::ExternalConstantsOverrides overrides;
  // Nothing listens there: the exporter's requests fail, which it absorbs.
  overrides.telemetry_gateway_host = "127.0.0.1:1";
  UpdaterHelperImpl helper(
      updater::CreateTestExternalConstants(std::move(overrides)));
  auto factory = base::MakeSharedRef<updater::NetworkFetcherFactory>(
      std::nullopt, nullptr);
  // A non-empty fetcher callback is what sets these calls apart from the client-side ones, which
  // pass an empty one. It keeps its own reference to the factory.
  updater::NetworkFetcherCreateCallback create = base::BindRepeating(
      [](base::SharedRef<updater::NetworkFetcherFactory> factory) {
        return factory->Create();
      },
      factory);
  auto first = base::MakeSharedRef<RecordingUpdateService>();
  helper.OnUpdateServiceCreated(first, create, nullptr);
  // Kept only to compare identity with the later result. The helper gives up the exporter at
  // shutdown, so the pointer must not be used after that.
  updater::OtelLogRecordSink* const exporter = helper.GetOtelLoggerHolder();
  ASSERT_NE(exporter, nullptr);
  auto second = base::MakeSharedRef<RecordingUpdateService>();
  helper.OnUpdateServiceCreated(second, create, nullptr);
  EXPECT_EQ(helper.GetOtelLoggerHolder(), exporter);
  // A client-side proxy made after the exporter leaves the route alone.
  auto proxy = base::MakeSharedRef<RecordingUpdateService>();
  helper.OnUpdateServiceCreated(proxy, {}, nullptr);
  AddEntries(100);
  RunPending();
  EXPECT_TRUE(first->sent.empty());
  EXPECT_TRUE(proxy->sent.empty());
  // The entries go to the newer of the two server-side services, while the exporter made for the
  // first is kept. The total is checked rather than the number of sends.
  EXPECT_EQ(second->entries(), 100u);
  int done = 0;
  helper.OnAppShutdown(base::BindOnce([](int* n) { ++*n; }, &done));
  EXPECT_EQ(done, 1);
  EXPECT_EQ(helper.GetOtelLoggerHolder(), nullptr);
}

TEST_F(UpdaterHelperFlushTest, LoggingInitializedBuffersEveryLine) {
  UpdaterHelperImpl helper;
  helper.OnLoggingInitialized();
  LOG(INFO) << "a line for the buffer";
  bool found = false;
  // The lambda stands in for a service: it receives the taken list and answers through `reply`. It
  // runs before this call returns, since `found` is checked without running a loop.
  OtelLogBuffer::Get().TakeEntriesAsList(
      base::BindOnce(
          [](bool* found, base::Value::List list,
             OtelLogBuffer::ReplyCallback reply) {
            for (const base::Value& entry : list) {
              *found |= entry.GetDict().FindString("str")->find(
                            "a line for the buffer") != std::string::npos;
            }
            std::move(reply).Run(0);
          },
          &found),
      base::BindOnce([] {}));
  // The handler is process-wide; left installed, it would add ordinary log lines to the buffer and
  // spoil the counts in other tests.
  ResetOtelLogMessageHandlerForTesting();
  EXPECT_TRUE(found);
}

// The crash annotations of the device and user identity.
class UpdaterHelperCrashKeysTest : public test::FlagPrefsTest {
 protected:
  // Annotations outlive a test, so they are cleared on both sides. The base fixture is set up
  // first and torn down last.
  void SetUp() override {
    test::FlagPrefsTest::SetUp();
    ClearIdentityAnnotationsForTesting();
  }
  void TearDown() override {
    ClearIdentityAnnotationsForTesting();
    test::FlagPrefsTest::TearDown();
  }
};

TEST_F(UpdaterHelperCrashKeysTest, IdentityAnnotationsFollowTheIdentifiers) {
  // 1990 characters plus the 12 of "@example.com" make 2002, well over the 1024 that the
  // annotation is expected to keep, so the expected value is just 1024 times 'e'.
  const std::string long_email = std::string(1990, 'e') + "@example.com";
  struct Case {
    const char* name;
    std::optional<base::Value::Dict> identifiers;
    std::string email;
    std::string tenant;
  } cases[] = {
      {"default", std::nullopt, "", ""},
      {"tenant only", base::Value::Dict().Set("tenant_id", "t-1").Clone(), "",
       "t-1"},
      {"long email", base::Value::Dict().Set("email", long_email).Clone(),
       long_email.substr(0, 1024), ""},
      {"not strings",
       base::Value::Dict().Set("email", 3).Set("tenant_id", true).Clone(), "",
       ""},
  };
  // Taken by non-const reference because the identifiers are moved out into the preference.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this a value could carry over: "long email" expects an empty tenant right after a
    // case that set "t-1".
    ClearIdentityAnnotationsForTesting();
    if (c.identifiers) {
      prefs()->SetValue(kIdentifiersPref,
                        base::Value(std::move(*c.identifiers)));
    } else {
      prefs()->ClearPref(kIdentifiersPref);
    }
    UpdaterHelperImpl helper;
    helper.SetIdentityCrashKeys(prefs());
    EXPECT_EQ(GetIdentityAnnotationForTesting(kEmailAnnotation), c.email);
    EXPECT_EQ(GetIdentityAnnotationForTesting(kUserTenantIdAnnotation),
              c.tenant);
    // One tenant id feeds two annotations, so both are checked against the same expected value.
    EXPECT_EQ(GetIdentityAnnotationForTesting(kTagsTenantIdAnnotation),
              c.tenant);
    // The device id is created on the way.
    EXPECT_EQ(prefs()->GetString(kDeviceIdPref), GetOrCreateDeviceId(prefs()));
  }
  UpdaterHelperImpl helper;
  // Null preferences must be accepted; there is no value to compare, so returning normally is the
  // whole check.
  helper.SetIdentityCrashKeys(nullptr);
}

TEST_F(UpdaterHelperCrashKeysTest, DeviceAnnotationIsTheMachineAccountSid) {
  UpdaterHelperImpl helper;
  helper.SetDeviceCrashKey();
  // The expected value is asked of the machine instead of being fixed, so the test can run on
  // machines with and without such a SID. An unset annotation reads back as an empty string.
  std::string sid;
  if (!GetMachineAccountSidString(&sid)) {
    EXPECT_EQ(GetIdentityAnnotationForTesting(kDeviceIdAnnotation), sid);
    EXPECT_TRUE(sid.starts_with("S-1-"));
  } else {
    EXPECT_EQ(GetIdentityAnnotationForTesting(kDeviceIdAnnotation), "");
  }
  // The kit finds it in the process's annotation list.
  bool listed = false;
  // The list itself may not exist yet; the loop then starts from null and `listed` stays false.
  for (const base::debug::CrashAnnotation* a =
           base::debug::CrashAnnotationList::Get()
               ? base::debug::CrashAnnotationList::Get()->head()
               : nullptr;
       a; a = a->link_node()) {
    listed |= std::string_view(a->name()) == kDeviceIdAnnotation;
  }
  // Without a SID the annotation is expected to be absent from the list, not present with an empty
  // value.
  EXPECT_EQ(listed, !sid.empty());
}

}  // namespace
}  // namespace ferrow
