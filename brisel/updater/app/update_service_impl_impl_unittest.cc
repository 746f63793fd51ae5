/*
 * Drives the real update service through its public operations and judges it by what it leaves
 * behind: reported states and results, registrations in persisted data, records in the history
 * file and requests logged by a local update server. The fixtures build on one another, from
 * checks and updates to installs, offline packages and periodic runs, while the policy-scope and
 * companion fixtures stand apart with their own environment. A typical test prepares registrations
 * and registry values, makes a core, starts an operation, and pumps the environment until the
 * callback has stored a result. Policy values must be written before the core's configurator is
 * made, because they are read at that point. The offline installer and the flag puller sit in
 * process-wide slots that have to be emptied again after use.
 */
#include "brisel/updater/app/update_service_impl_impl.h"

#include <windows.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/functional/bind.h"
#include "base/json/json_reader.h"
#include "base/process/launch.h"
#include "base/strings/escape.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/string_util.h"
#include "base/strings/utf_string_conversions.h"
#include "base/synchronization/lock.h"
#include "base/test/launch_with_retry.h"
#include "base/test/scoped_log_capture.h"
#include "base/time/time.h"
#include "base/values.h"
#include "base/win/registry.h"
#include "brisel/enterprise_companion/device_management_storage/dm_storage.h"
#include "brisel/updater/app/cleanup_task.h"
#include "brisel/updater/app/error_to_text.h"
#include "brisel/updater/app/maker_service_hooks.h"
#include "brisel/updater/app/offline_crx_xz_installer.h"
#include "brisel/updater/app/test/service_test_environment.h"
#include "brisel/updater/app_ids.h"
#include "brisel/updater/configuration/persisted_data.h"
#include "brisel/updater/event_history.h"
#include "brisel/updater/policy/group_policy_manager.h"
#include "brisel/updater/policy/policy_fetcher.h"
#include "brisel/updater/policy/policy_manager_interface.h"
#include "brisel/updater/registration_data.h"
#include "brisel/updater/test/event_history_test_util.h"
#include "brisel/updater/test/python3_script.h"
#include "brisel/updater/test/scoped_updater_registry.h"
#include "brisel/updater/update_service.h"
#include "brisel/updater/updater_version.h"
#include "brisel/updater/util/app_registry.h"
#include "components/prefs/pref_service.h"
#include "components/update_client/crx_update_item.h"
#include "components/update_client/test/local_update_server.h"
#include "components/update_client/test/served_files.h"
#include "components/update_client/update_client.h"
#include "components/winhttp/test/test_server.h"
#include "crypto/sha2.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

using Result = UpdateService::Result;
using Priority = UpdateService::Priority;
using State = UpdateState::State;
using SameVersion = UpdateService::PolicySameVersionUpdate;

// INSTALLER_TEST_DATA_DIR is narrow UTF-8 text while Windows paths are wide, so it is converted
// first; a directory name with non-ASCII letters would not survive a plain byte copy.
base::FilePath TestDataDir() {
  return base::FilePath(base::ConvertUTF8ToWide(INSTALLER_TEST_DATA_DIR));
}

// A record's string `key`, or a text saying it is missing: a failed case
// then fails on the value instead of ending the program.
std::string Text(const base::Value::Dict& dict, std::string_view key) {
  // FindString gives null both for an absent key and for a value that is not a string, so either
  // case yields the placeholder: Text(record, "result") becomes "<no result>", which matches no
  // expected value.
  const std::string* text = dict.FindString(key);
  return text ? *text : "<no " + std::string(key) + ">";
}

// The history's names of the states, by value.
constexpr const char* kStateNames[] = {
    "UNKOWN",           "NOT_STARTED", "CHECKING_FOR_UPDATES",
    "UPDATE_AVAILABLE", "DOWNLOADING", "INSTALLING",
    "UPDATED",          "NO_UPDATE",   "UPDATE_ERROR",
    "DECOMPRESSING",    "PATCHING"};

// What one operation reported.
struct Outcome {
  // Kept in order of arrival; the tests read front() as the first thing reported and back() as the
  // final state.
  std::vector<UpdateState> states;
  // Stays empty until the operation answers, which keeps "no answer yet" apart from every Result
  // value, kSuccess included.
  std::optional<Result> result;
  // The result came inside the call.
  bool answered_inside_call = false;

  // Reduces the states to their enum values, so that a whole sequence can be compared in one
  // expectation without the progress and text fields getting in the way.
  std::vector<State> StateValues() const {
    std::vector<State> values;
    for (const UpdateState& state : states)
      values.push_back(state.state);
    return values;
  }
};

// Takes what an operation reports, from any sequence; callbacks that
// outlive the test's wait still hold it.
class Recorder : public base::ThreadSafeRefCounted<Recorder> {
 public:
  using Ref = base::SharedRef<Recorder>;

  // Takes the lock because the service may report from another sequence while the test's own
  // sequence polls HasResult.
  void AddState(const UpdateState& state) {
    base::AutoLock lock(lock_);
    outcome_.states.push_back(state);
  }
  // `inside_call` is stored together with the result under one lock, so a reader that sees the
  // result also sees the matching flag.
  void SetResult(Result result, bool inside_call) {
    base::AutoLock lock(lock_);
    outcome_.result = result;
    outcome_.answered_inside_call = inside_call;
  }
  // The condition that the pump loop polls. It takes the lock itself, so the caller must not
  // already hold it.
  bool HasResult() {
    base::AutoLock lock(lock_);
    return outcome_.result.has_value();
  }
  // Returns a copy made under the lock. States that arrive afterwards still go to the recorder but
  // cannot change the Outcome a test is already examining.
  Outcome Get() {
    base::AutoLock lock(lock_);
    return outcome_;
  }

  // The callback binds a Ref to this recorder, so every copy the service keeps also keeps the
  // recorder alive, even after the test has stopped waiting. Call it on a recorder that a Ref
  // already owns, as MakeSharedRef gives.
  UpdateService::StateChangeCallback StateCallback() {
    return base::BindRepeating(
        [](Ref self, const UpdateState& state) { self->AddState(state); },
        Ref(this));
  }

 private:
  // The destructor is private so that the last Ref alone ends the object; the ref-counting base
  // needs friendship to reach it.
  friend class base::ThreadSafeRefCounted<Recorder>;
  ~Recorder() = default;

  // Guards every access to outcome_, which is written by callbacks and read by the test.
  base::Lock lock_;
  Outcome outcome_;
};

// A shared bool that can change after it has been bound into a callback: the callback sees the
// value at the time it runs, where a bound plain bool would keep the value from the time of
// binding.
struct Flag : public base::ThreadSafeRefCounted<Flag> {
  bool value = false;
};

// The records of `type` in the history, START and END by event id.
std::map<std::string, std::map<std::string, base::Value::Dict>> HistoryPairs(
    const base::FilePath& history,
    const std::string& type) {
  // Lets outstanding blocking tasks finish before the file is read, so that records still on their
  // way are not missed.
  test::WaitForBlockingTasks();
  std::map<std::string, std::map<std::string, base::Value::Dict>> pairs;
  for (base::Value::Dict& record : test::ReadHistoryRecords(history)) {
    // The file holds records of several event types, such as UPDATE and INSTALL, and one test may
    // cause more than one of them; the others are passed over.
    if (Text(record, "eventType") != type)
      continue;
    // Both keys are copied out before the record is moved into the map, because the move empties
    // it. A second record with the same id and bound would replace the first, and an event without
    // its END shows up as an inner map with one entry.
    const std::string id = Text(record, "eventId");
    const std::string bound = Text(record, "bound");
    pairs[id][bound] = std::move(record);
  }
  return pairs;
}

// The base fixture: a user-scope environment plus a history file in a temporary directory of its
// own, so that counts of history records cover just what the running test caused.
class UpdateServiceCheckTest : public testing::Test {
 protected:
  explicit UpdateServiceCheckTest(bool redirect_registry = true)
      : env_(redirect_registry) {}

  // Overrides() is called here and not in the constructor because a virtual call in a base
  // constructor would not reach a derived fixture's version. ASSERT_NO_FATAL_FAILURE is needed
  // since a failed ASSERT inside env_.SetUp leaves that function alone and would let this one
  // carry on.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(env_.SetUp(UpdaterScope::kUser, Overrides()));
    ASSERT_TRUE(history_dir_.CreateUniqueTempDir());
    history_ = history_dir_.GetPath().Append(L"updater_history.jsonl");
    OpenHistoryFile(history_, 1024 * 1024, UpdaterScope::kUser);
  }

  // The order matters: pending tasks may still write records, so they finish before the file is
  // closed. The file has to be closed before history_dir_ is destroyed, since Windows does not
  // normally remove a directory that holds an open file.
  void TearDown() override {
    test::WaitForBlockingTasks();
    test::CloseHistoryFile();
  }

  // Virtual so that a derived fixture can change the constants. Tests that build a second
  // configurator pass Overrides() again, which keeps it equal to the environment's own apart from
  // what they change on purpose.
  virtual ExternalConstantsOverrides Overrides() {
    // Group policy is read on a managed machine only.
    return {.crx_format_requirement = 0, .is_machine_managed = true};
  }

  // Uses the configurator made in SetUp. A test that needs new policy values or another update
  // server must build its own configurator, because this one was made before the test body ran.
  base::SharedRef<UpdateServiceImplImpl> MakeCore() {
    return base::MakeSharedRef<UpdateServiceImplImpl>(env_.config());
  }

  // Writes straight to the persisted data instead of going through the service, so the app is
  // registered without any service work or history record. Fields other than id and version keep
  // their defaults.
  void Register(const std::string& app_id, const std::string& version) {
    RegistrationRequest request;
    request.app_id = app_id;
    request.version = version;
    env_.persisted_data().RegisterApp(request);
  }

  // Runs `call` with callbacks that record what it reports, until it has
  // answered.
  template <typename Call>
  Outcome Run(Call call) {
    // Recorder and flag live on the heap and are shared with the callbacks. If the wait below
    // gives up, a late answer still writes to live objects and not to this function's dead stack
    // frame.
    auto recorder = base::MakeSharedRef<Recorder>();
    auto in_call = base::MakeSharedRef<Flag>();
    // True only while `call` is on the stack. The result callback reads the flag when it runs, so
    // an answer given synchronously is recorded with true and one posted for later with false.
    in_call->value = true;
    call(recorder->StateCallback(),
         base::BindOnce(
             [](Recorder::Ref out, base::SharedRef<Flag> in_call,
                Result result) { out->SetResult(result, in_call->value); },
             recorder, in_call));
    in_call->value = false;
    // EXPECT and not ASSERT, because this function returns a value and ASSERT needs a void
    // function. When the wait fails, the Outcome goes back with an empty result, and the caller's
    // comparison fails as well.
    EXPECT_TRUE(env_.RunUntil([&] { return recorder->HasResult(); }));
    // Drains work that was posted along with the answer, so that a state reported shortly after
    // the result is still part of the Outcome.
    env_.RunUntilIdle();
    return recorder->Get();
  }

  // The lambda may capture `core` and `app_id` by reference because Run invokes it before
  // returning and does not keep it.
  Outcome Check(UpdateServiceImplImpl& core,
                const std::string& app_id,
                Priority priority) {
    return Run([&](UpdateService::StateChangeCallback states,
                   UpdateService::Callback done) {
      core.CheckForUpdate(app_id, priority, SameVersion::kNotAllowed, "en",
                          std::move(states), std::move(done));
    });
  }

  // Passes an empty install data index, so these tests update without naming any install data.
  Outcome UpdateOne(UpdateServiceImplImpl& core,
                    const std::string& app_id,
                    Priority priority) {
    return Run([&](UpdateService::StateChangeCallback states,
                   UpdateService::Callback done) {
      core.Update(app_id, "", priority, SameVersion::kNotAllowed, "en",
                  std::move(states), std::move(done));
    });
  }

  Outcome UpdateAll(UpdateServiceImplImpl& core) {
    return Run([&](UpdateService::StateChangeCallback states,
                   UpdateService::Callback done) {
      core.UpdateAll(std::move(states), std::move(done));
    });
  }

  test::ServiceTestEnvironment env_;
  base::TempDirScope history_dir_;
  base::FilePath history_;
};

// Covers Check and Update with ids that fail on form alone. The answer must still arrive after the
// call has returned: callers can rely on their callback not running inside their own call.
TEST_F(UpdateServiceCheckTest, InvalidIdsAreRefusedBeforeAnyWork) {
  auto core = MakeCore();
  // 257 copies of an ordinary letter leave the length as the sole reason to refuse this id, while
  // "../x" is short and is refused for its characters.
  const std::string too_long(257, 'a');
  for (const std::string& id : {too_long, std::string("../x")}) {
    const Outcome check = Check(*core, id, Priority::kForeground);
    EXPECT_EQ(check.result, Result::kInvalidArgument);
    EXPECT_FALSE(check.answered_inside_call);
    EXPECT_TRUE(check.states.empty());
    const Outcome update = UpdateOne(*core, id, Priority::kForeground);
    EXPECT_EQ(update.result, Result::kInvalidArgument);
    EXPECT_FALSE(update.answered_inside_call);
    EXPECT_TRUE(update.states.empty());
  }
  // Not even the UPDATE record is written for a refused id.
  EXPECT_TRUE(HistoryPairs(history_, "UPDATE").empty());
}

// The id is well formed but unknown, so it gets past the form check and fails at the lookup.
// Contrast this with the ill-formed ids of the previous test, which leave no history at all.
TEST_F(UpdateServiceCheckTest, UnregisteredAppIsInvalidArgument) {
  auto core = MakeCore();
  const std::string app_id = env_.NewAppId();
  EXPECT_EQ(Check(*core, app_id, Priority::kForeground).result,
            Result::kInvalidArgument);
  const Outcome update = UpdateOne(*core, app_id, Priority::kBackground);
  EXPECT_EQ(update.result, Result::kInvalidArgument);
  EXPECT_TRUE(update.states.empty());
  // The update still leaves its pair, with the outcome.
  auto pairs = HistoryPairs(history_, "UPDATE");
  // One pair although two operations ran: the check adds no record of type UPDATE, so the pair
  // belongs to the background update.
  ASSERT_EQ(pairs.size(), 1u);
  auto& pair = pairs.begin()->second;
  EXPECT_EQ(Text(pair["START"], "appId"), app_id);
  EXPECT_EQ(Text(pair["START"], "priority"), "BACKGROUND");
  EXPECT_EQ(Text(pair["END"], "result"), "INVALID_ARGUMENT");
}

// A different app is registered first, so the list of apps is not empty. What is missing is the
// updater's own id, and that alone turns the whole run into kAppNotFound before a state or a
// history record appears.
TEST_F(UpdateServiceCheckTest, UpdaterItselfMustBeRegisteredForUpdateAll) {
  auto core = MakeCore();
  Register(env_.NewAppId(), "1.0");
  const Outcome outcome = UpdateAll(*core);
  EXPECT_EQ(outcome.result, Result::kAppNotFound);
  EXPECT_FALSE(outcome.answered_inside_call);
  EXPECT_TRUE(outcome.states.empty());
  EXPECT_TRUE(HistoryPairs(history_, "UPDATE").empty());
}

// Group policy in the test's own HKLM, read by the real policy service.
TEST_F(UpdateServiceCheckTest, UpdatePoliciesRefuseWithTheirCodes) {
  // Each row pairs a policy value with a priority; an empty `refusal` means the update client must
  // be asked. Value 0 refuses both priorities, 2 refuses the background only, and 3 refuses the
  // foreground only, with the Manual code. Value 1 is tried in the background and lets the work
  // through.
  const struct {
    DWORD policy;
    Priority priority;
    std::optional<int32_t> refusal;
  } kCases[] = {
      {0, Priority::kForeground, kErrorAppUpdateDisabledByPolicy},
      {0, Priority::kBackground, kErrorAppUpdateDisabledByPolicy},
      {2, Priority::kForeground, std::nullopt},
      {2, Priority::kBackground, kErrorAppUpdateDisabledByPolicy},
      {3, Priority::kForeground, kErrorAppUpdateDisabledByPolicyManual},
      {3, Priority::kBackground, std::nullopt},
      {1, Priority::kBackground, std::nullopt},
  };
  for (const auto& c : kCases) {
    for (const bool update : {false, true}) {
      SCOPED_TRACE(testing::Message() << "policy " << c.policy << " priority "
                                      << static_cast<int>(c.priority)
                                      << (update ? " update" : " check"));
      // A new id for each round keeps the policy value and registration of one round from deciding
      // the next.
      const std::string app_id = env_.NewAppId();
      Register(app_id, "1.0");
      test::WriteDword(HKEY_LOCAL_MACHINE, kGroupPolicyKey,
                       base::ConvertUTF8ToWide("Update" + app_id).c_str(),
                       c.policy, 0);
      // The policy service reads group policy when it is made.
      auto core = base::MakeSharedRef<UpdateServiceImplImpl>(
          env_.MakeConfigurator(Overrides()));
      const Outcome outcome = update ? UpdateOne(*core, app_id, c.priority)
                                     : Check(*core, app_id, c.priority);
      ASSERT_FALSE(outcome.states.empty());
      // A refusal has a fixed shape: one error state in the installer category, while the overall
      // result is kUpdateCheckFailed. The exact count of one shows that the update client was not
      // asked, as it would have reported checking first.
      if (c.refusal) {
        EXPECT_EQ(outcome.result, Result::kUpdateCheckFailed);
        ASSERT_EQ(outcome.states.size(), 1u);
        const UpdateState& state = outcome.states[0];
        EXPECT_EQ(state.app_id, app_id);
        EXPECT_EQ(state.state, State::kUpdateError);
        EXPECT_EQ(state.error_category,
                  UpdateService::ErrorCategory::kInstaller);
        EXPECT_EQ(state.error_code, *c.refusal);
        EXPECT_EQ(state.extra_code1, 0);
        // The 7 is the number that goes with ErrorCategory::kInstaller, so the expected text is
        // built from the same category and code as the state. It has to be the English text, since
        // the call passed "en".
        EXPECT_EQ(state.installer_text,
                  ErrorToText(7, *c.refusal, 0, "en", ""));
        EXPECT_FALSE(state.installer_text.empty());
      } else {
        // The update client was asked: it reports its own states.
        EXPECT_EQ(outcome.states[0].state, State::kCheckingForUpdates);
        // An allowed request may still end in some other error here, so the test does not ask for
        // success; it rules out the two policy codes.
        EXPECT_NE(outcome.states.back().error_code,
                  kErrorAppUpdateDisabledByPolicy);
        EXPECT_NE(outcome.states.back().error_code,
                  kErrorAppUpdateDisabledByPolicyManual);
      }
    }
  }
}

// The errors given as casts, 4 and 6, are covered by number. The mapping is not one to one:
// kInvalidArgument and kBadCrxData both become Result::kInvalidArgument.
TEST(UpdateClientAdapterTest, ErrorsMapToResults) {
  const struct {
    update_client::UpdateClientError error;
    Result result;
  } kCases[] = {
      {update_client::UpdateClientError::kNone, Result::kSuccess},
      {update_client::UpdateClientError::kUpdateInProgress,
       Result::kUpdateInProgress},
      {update_client::UpdateClientError::kUpdateCanceled,
       Result::kUpdateCanceled},
      {update_client::UpdateClientError::kRetryLater, Result::kRetryLater},
      {static_cast<update_client::UpdateClientError>(4),
       Result::kServiceFailed},
      {update_client::UpdateClientError::kUpdateCheckFailed,
       Result::kUpdateCheckFailed},
      {static_cast<update_client::UpdateClientError>(6), Result::kAppNotFound},
      {update_client::UpdateClientError::kInvalidArgument,
       Result::kInvalidArgument},
      {update_client::UpdateClientError::kBadCrxData, Result::kInvalidArgument},
  };
  for (const auto& c : kCases) {
    // Optional, so that a wrapper that fails to run the inner callback leaves it empty and fails
    // the comparison instead of matching a default value.
    std::optional<Result> result;
    MakeUpdateClientCallback(
        base::BindOnce([](std::optional<Result>* out, Result r) { *out = r; },
                       &result))
        .Run(c.error);
    EXPECT_EQ(result, c.result) << static_cast<int>(c.error);
  }
}

// Feeds hand-made items straight into the adapter, without server or update client, so each field
// of the resulting state can be traced to the item it came from.
TEST_F(UpdateServiceCheckTest, ItemStatesBecomeServiceStates) {
  const std::string app_id = env_.NewAppId();
  std::vector<UpdateState> states;
  auto adapter = MakeUpdateClientCrxStateChangeCallback(
      env_.config(), env_.config()->GetUpdaterPersistedData(),
      /*new_install=*/false, "en",
      base::BindRepeating([](std::vector<UpdateState>* out,
                             const UpdateState& s) { out->push_back(s); },
                          &states));
  const State kExpected[] = {
      State::kNotStarted,      State::kCheckingForUpdates,
      State::kUpdateAvailable, State::kDownloading,
      State::kDecompressing,   State::kPatching,
      State::kInstalling,      State::kUpdated,
      State::kNoUpdate,        State::kUpdateError,
  };
  // The loop counter is cast to a ComponentState, so kExpected is ordered by that enum's numbers:
  // value 4 must come out as kDecompressing and 9 as kUpdateError. A value inserted into the enum
  // shifts the rows after it and needs a matching row in kExpected.
  for (int i = 0; i < 10; ++i) {
    update_client::CrxUpdateItem item;
    item.id = app_id;
    item.state = static_cast<update_client::ComponentState>(i);
    item.next_version = base::Version("2.0");
    item.downloaded_bytes = 10;
    item.total_bytes = 20;
    item.install_progress = 50;
    adapter.Run(item);
  }
  ASSERT_EQ(states.size(), 10u);
  // Progress and version fields must pass through unchanged for every state. The text stays empty
  // even for the error at index 9, because that item was given neither a category nor an error
  // code to make a text from.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(states[i].state, kExpected[i]) << i;
    EXPECT_EQ(states[i].app_id, app_id);
    EXPECT_EQ(states[i].next_version, "2.0");
    EXPECT_EQ(states[i].downloaded_bytes, 10);
    EXPECT_EQ(states[i].total_bytes, 20);
    EXPECT_EQ(states[i].install_progress, 50);
    EXPECT_TRUE(states[i].installer_text.empty()) << i;
  }

  // A final error without the installer's text gets the text of its code;
  // an installer's own text is kept.
  states.clear();
  // One item is used for both halves: first as a download error without installer result, then
  // changed into an installer error that brings its own text.
  update_client::CrxUpdateItem failed;
  failed.id = app_id;
  failed.state = update_client::ComponentState::kUpdateError;
  failed.error_category = update_client::ErrorCategory::kDownload;
  failed.error_code = 12007;
  adapter.Run(failed);
  failed.error_category = update_client::ErrorCategory::kInstaller;
  failed.error_code = 1603;
  failed.installer_result.emplace();
  failed.installer_result->installer_text = "Disk full";
  failed.installer_result->installer_cmd_line = "app.exe --after";
  adapter.Run(failed);
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].error_category, UpdateService::ErrorCategory::kDownload);
  // The 1 is the number that goes with kDownload, as 7 goes with kInstaller in the policy tests.
  // Code 12007 is therefore explained as a download error and not as an installer's exit code.
  EXPECT_EQ(states[0].installer_text, ErrorToText(1, 12007, 0, "en", ""));
  EXPECT_EQ(states[1].installer_text, "Disk full");
  EXPECT_EQ(states[1].installer_cmd_line, "app.exe --after");
}

TEST_F(UpdateServiceCheckTest, FailedNewInstallForgetsTheApp) {
  // Six combinations in all. Two of them drop the registration: a new install that ends in
  // kUpToDate or in kUpdateError. With new_install false the same end states leave the app
  // registered, since it was there before the operation.
  for (const auto component_state :
       {update_client::ComponentState::kUpToDate,
        update_client::ComponentState::kUpdateError,
        update_client::ComponentState::kUpdated}) {
    for (const bool new_install : {true, false}) {
      const std::string app_id = env_.NewAppId();
      Register(app_id, "1.0");
      auto adapter = MakeUpdateClientCrxStateChangeCallback(
          env_.config(), env_.config()->GetUpdaterPersistedData(), new_install,
          "en", base::BindRepeating([](const UpdateState&) {}));
      update_client::CrxUpdateItem item;
      item.id = app_id;
      item.state = component_state;
      adapter.Run(item);
      const bool kept =
          !new_install ||
          component_state == update_client::ComponentState::kUpdated;
      EXPECT_EQ(env_.persisted_data().HasApp(app_id), kept)
          << static_cast<int>(component_state) << " " << new_install;
    }
  }
}

// Against the local HTTPS update server, with the real update client.
class UpdateServiceServerTest : public UpdateServiceCheckTest {
 protected:
  UpdateServiceServerTest()
      : UpdateServiceCheckTest(/*redirect_registry=*/false) {}

  // The base goes first, since it builds the environment that holds the update server; files_ then
  // adds the serving of package bytes that the offers point to.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(UpdateServiceCheckTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(files_.Start());
  }

  // A core whose update server answers with `controls`.
  base::SharedRef<UpdateServiceImplImpl> MakeCoreWith(
      const std::string& controls) {
    // `controls` travels in the update URL itself, so each core carries the answer it will get and
    // two cores in one test can see different servers, for example a normal one and one with
    // "status=500". The environment's shared configurator is left untouched.
    ExternalConstantsOverrides overrides = Overrides();
    overrides.update_urls =
        std::vector<url::Url>{url::Url(env_.server().Https(controls))};
    return base::MakeSharedRef<UpdateServiceImplImpl>(
        env_.MakeConfigurator(std::move(overrides)));
  }

  // Controls that offer 2.0 as the test installer package, which writes
  // "pv" for `app_id` and exits with `exit_code`.
  std::string OfferInstaller(const std::string& app_id, int exit_code) {
    // Size and hash are computed from the very bytes being served, so the offer stays consistent
    // with the package if the test data file is rebuilt.
    std::string bytes;
    EXPECT_TRUE(
        base::ReadFileContents(TestDataDir().Append(L"exe_app.crx3"), &bytes));
    const std::string url = files_.Serve("package.crx3", bytes);
    // For an app "x" and exit code 0 this gives "--app=x --pv=2.0 --exit=0". The text contains
    // spaces and equals signs and is placed in a URL query, so it is escaped below; otherwise it
    // could be cut or split into further controls.
    const std::string arguments =
        "--app=" + app_id + " --pv=2.0 --exit=" + std::to_string(exit_code);
    return update_client::test::OfferControls(
               url, static_cast<int64_t>(bytes.size()),
               base::HexEncodeLower(crypto::Sha256HashString(bytes))) +
           "&update_path=installer.exe&update_arguments=" +
           base::EscapeUrlComponent(arguments, false);
  }

  // Serves the package at the URL named in the offer, so it has to stay alive until the downloads
  // of the test have ended.
  update_client::test::ServedFiles files_;
};

// Runs one foreground and one background check against a server with nothing to offer, and
// compares how the two requests describe themselves. The answer "no update" is a success, not an
// error.
TEST_F(UpdateServiceServerTest, CheckReportsNoUpdateAndAsksAsOnDemand) {
  const std::string app_id = env_.NewAppId();
  Register(app_id, "1.0");
  auto core = MakeCore();
  const Outcome outcome = Check(*core, app_id, Priority::kForeground);
  EXPECT_EQ(outcome.result, Result::kSuccess);
  EXPECT_EQ(outcome.StateValues(),
            (std::vector<State>{State::kCheckingForUpdates, State::kNoUpdate}));
  // Log() returns everything received so far. The first check must account for exactly one entry,
  // which lets the second check be found at index 1 of the later copy.
  const std::vector<base::Value::Dict> log = env_.server().Log();
  ASSERT_EQ(log.size(), 1u);
  const std::string* body = log[0].FindString("body");
  ASSERT_TRUE(body);
  // Searches the raw body text, so the needle depends on compact JSON without a space after the
  // colon. The body is streamed into the failure message to show what was sent.
  EXPECT_NE(body->find("\"installsource\":\"ondemand\""), std::string::npos)
      << *body;
  // A background check names no install source.
  const Outcome background = Check(*core, app_id, Priority::kBackground);
  EXPECT_EQ(background.result, Result::kSuccess);
  const std::vector<base::Value::Dict> log2 = env_.server().Log();
  ASSERT_EQ(log2.size(), 2u);
  EXPECT_EQ(Text(log2[1], "body").find("ondemand"), std::string::npos);
}

// Follows one update through all the places it leaves a trace: the reported states, the registered
// version and the history record, which must agree with one another.
TEST_F(UpdateServiceServerTest, UpdateInstallsTheNextVersionAndRecordsIt) {
  const std::string app_id = env_.NewAppId();
  Register(app_id, "1.0");
  auto core = MakeCoreWith(OfferInstaller(app_id, 0));
  const Outcome outcome = UpdateOne(*core, app_id, Priority::kForeground);
  EXPECT_EQ(outcome.result, Result::kSuccess);
  ASSERT_FALSE(outcome.states.empty());
  EXPECT_EQ(outcome.states.front().state, State::kCheckingForUpdates);
  EXPECT_EQ(outcome.states.back().state, State::kUpdated);
  EXPECT_EQ(outcome.states.back().next_version, "2.0");
  // The registration started at 1.0; 2.0 is both the version offered and the "pv" that the
  // package's installer writes.
  EXPECT_EQ(env_.persisted_data().GetProductVersion(app_id).GetString(), "2.0");

  auto pairs = HistoryPairs(history_, "UPDATE");
  ASSERT_EQ(pairs.size(), 1u);
  auto& pair = pairs.begin()->second;
  EXPECT_EQ(Text(pair["START"], "priority"), "FOREGROUND");
  EXPECT_EQ(Text(pair["END"], "nextVersion"), "2.0");
  EXPECT_EQ(Text(pair["END"], "result"), "SUCCESS");
  // The history must hold the same sequence the caller saw, entry by entry. Each state's number is
  // the index into kStateNames: kUpdated, for example, is 6 and must be recorded as "UPDATED".
  const base::Value::List* recorded = pair["END"].FindList("updateStates");
  ASSERT_TRUE(recorded);
  ASSERT_EQ(recorded->size(), outcome.states.size());
  for (size_t i = 0; i < recorded->size(); ++i) {
    const base::Value::Dict& entry = (*recorded)[i].GetDict();
    EXPECT_EQ(Text(entry, "state"),
              kStateNames[static_cast<int>(outcome.states[i].state)]);
    EXPECT_TRUE(entry.FindString("deviceUptime"));
  }
  EXPECT_FALSE(pair["END"].contains("errors"));
}

TEST_F(UpdateServiceServerTest, FailedUpdateRecordsTheInstallersError) {
  const std::string app_id = env_.NewAppId();
  Register(app_id, "1.0");
  // 1603 becomes the exit code of the test installer. It must come back unchanged twice: as the
  // error_code of the last state and as the code in the history's error list.
  auto core = MakeCoreWith(OfferInstaller(app_id, 1603));
  const Outcome outcome = UpdateOne(*core, app_id, Priority::kBackground);
  // The update client ran the update: the app's failure is in its state.
  EXPECT_EQ(outcome.result, Result::kSuccess);
  ASSERT_FALSE(outcome.states.empty());
  const UpdateState& last = outcome.states.back();
  EXPECT_EQ(last.state, State::kUpdateError);
  EXPECT_EQ(last.error_category, UpdateService::ErrorCategory::kInstaller);
  EXPECT_EQ(last.error_code, 1603);
  EXPECT_FALSE(last.installer_text.empty());
  // An update of a registered app keeps its registration.
  EXPECT_EQ(env_.persisted_data().GetProductVersion(app_id).GetString(), "1.0");
  auto pairs = HistoryPairs(history_, "UPDATE");
  ASSERT_EQ(pairs.size(), 1u);
  // The list is asserted before use because a successful update writes no "errors" key at all, and
  // back() on a missing or empty list would end the program.
  const base::Value::List* errors =
      pairs.begin()->second["END"].FindList("errors");
  ASSERT_TRUE(errors);
  const base::Value::Dict& error = errors->back().GetDict();
  // The category is stored as a number: 7 matches the kInstaller category checked on the state
  // above.
  EXPECT_EQ(error.FindInt("category"), 7);
  EXPECT_EQ(error.FindInt("code"), 1603);
}

// Two runs over the same three apps, one answered normally and one with a server error, show when
// the time of the last check moves. Both runs must leave a complete record for each app.
TEST_F(UpdateServiceServerTest, UpdateAllRecordsEveryAppAndLastChecked) {
  const std::vector<std::string> apps = {env_.NewAppId(), env_.NewAppId()};
  for (const std::string& app : apps)
    Register(app, "1.0");
  // UpdateAll refuses to run unless the updater itself is registered. Its id is fixed and not made
  // by NewAppId, so the removal of its keys has to be asked for explicitly.
  env_.DeleteAppKeysAtEnd(kUpdaterAppId);
  Register(kUpdaterAppId, "1.0");
  // A null time as the starting point makes any later value proof that the first run stored one.
  env_.persisted_data().SetLastChecked(base::Time());

  // Every app answered, none updated: a success.
  const Outcome outcome = UpdateAll(*MakeCore());
  EXPECT_EQ(outcome.result, Result::kSuccess);
  // Kept for comparison with the value after the failing run, which must be the very same time and
  // not merely non-null.
  const base::Time checked = env_.persisted_data().GetLastChecked();
  EXPECT_FALSE(checked.is_null());

  // The check itself fails: "last_checked" stays.
  const Outcome failed = UpdateAll(*MakeCoreWith("status=500"));
  EXPECT_EQ(failed.result, Result::kUpdateCheckFailed);
  EXPECT_EQ(env_.persisted_data().GetLastChecked(), checked);

  auto pairs = HistoryPairs(history_, "UPDATE");
  // Three apps, namely two test apps and the updater, times two runs make six events. Each has its
  // own id, so an app's records from the two runs do not fall together.
  ASSERT_EQ(pairs.size(), 6u);
  std::map<std::string, int> results;
  std::map<std::string, int> apps_seen;
  // A pair of size 2 means that both START and END are present. Counting the results apart from
  // the ids shows three successes and three failures, so a failed check is recorded for each app
  // and not once for the run.
  for (auto& [id, pair] : pairs) {
    ASSERT_EQ(pair.size(), 2u) << id;
    EXPECT_EQ(Text(pair["START"], "priority"), "BACKGROUND");
    ++apps_seen[Text(pair["START"], "appId")];
    ++results[Text(pair["END"], "result")];
    // Each app's own states are in its record.
    const base::Value::List* states = pair["END"].FindList("updateStates");
    ASSERT_TRUE(states);
    EXPECT_FALSE(states->empty());
  }
  EXPECT_EQ(results, (std::map<std::string, int>{{"SUCCESS", 3},
                                                 {"UPDATE_CHECK_FAILED", 3}}));
  EXPECT_EQ(apps_seen.size(), 3u);

  // An outside reader accepts every record.
  test::CloseHistoryFile();
  const std::optional<std::string> history_host = test::HostPath(history_);
  ASSERT_TRUE(history_host);
  // The script reads the file independently of the C++ reader used by HistoryPairs, so a format
  // mistake shared by the writer and that reader would still be noticed.
  const std::optional<std::string> described =
      test::RunPython3Script("check_history.py", {*history_host},
                             history_dir_.GetPath().Append(L"described.txt"));
  ASSERT_TRUE(described);
  EXPECT_EQ(described->find("ERROR"), std::string::npos) << *described;
  size_t starts = 0;
  size_t ends = 0;
  // Each hit moves `at` forward by one, so the next search starts behind the beginning of the last
  // match; npos ends the loop. The totals must equal the six pairs found above.
  for (size_t at = 0;
       (at = described->find("UPDATE START", at)) != std::string::npos; ++at) {
    ++starts;
  }
  for (size_t at = 0;
       (at = described->find("UPDATE END", at)) != std::string::npos; ++at) {
    ++ends;
  }
  EXPECT_EQ(starts, 6u);
  EXPECT_EQ(ends, 6u);
}

// What the server logged of the applications of every request.
std::vector<base::Value::Dict> LoggedApps(
    const update_client::test::LocalUpdateServer& server) {
  // Collects the app entries from the logged requests, in order of arrival, both from update
  // checks and from pings.
  std::vector<base::Value::Dict> apps;
  for (const base::Value::Dict& entry : server.Log()) {
    const std::string* body = entry.FindString("body");
    // Each step turns a failure into null: no body, text that is not a JSON object, no "request",
    // no "apps". Such a log entry is skipped and does not end the test, so other requests in the
    // log do no harm.
    std::optional<base::Value::Dict> parsed =
        body ? base::JsonReader::ReadDict(*body, 0, 200) : std::nullopt;
    const base::Value::Dict* request =
        parsed ? parsed->FindDict("request") : nullptr;
    const base::Value::List* list =
        request ? request->FindList("apps") : nullptr;
    if (!list)
      continue;
    // The entries are cloned because they belong to `parsed`, which is destroyed at the end of
    // this round.
    for (const base::Value& app : *list)
      apps.push_back(app.GetDict().Clone());
  }
  return apps;
}

class UpdateServiceInstallTest : public UpdateServiceServerTest {
 protected:
  // Leaves version and language unset, as for an app about to be installed. The values for ap and
  // brand are easy to recognise when later read back from the persisted data.
  RegistrationRequest NewRegistration(const std::string& app_id) {
    RegistrationRequest request;
    request.app_id = app_id;
    request.ap = "beta";
    request.brand_code = "BRND";
    return request;
  }

  // The ordinary install through the update server, with empty install data and index. The
  // language "en" is an argument of the call and not part of the registration.
  Outcome Install(UpdateServiceImplImpl& core,
                  const RegistrationRequest& registration) {
    return Run([&](UpdateService::StateChangeCallback states,
                   UpdateService::Callback done) {
      core.Install(registration, "", "", Priority::kForeground, "en",
                   std::move(states), std::move(done));
    });
  }

  // The offline route: the caller brings the installer file, and `settings` is the JSON text that
  // ParseInstallSettings reads.
  Outcome RunInstaller(UpdateServiceImplImpl& core,
                       const std::string& app_id,
                       const base::FilePath& installer,
                       const std::string& arguments,
                       const std::string& install_data,
                       const std::string& settings) {
    return Run([&](UpdateService::StateChangeCallback states,
                   UpdateService::Callback done) {
      core.RunInstaller(app_id, installer, arguments, install_data, settings,
                        "en", std::move(states), std::move(done));
    });
  }

  // The install-event pings of `app_id` the server has seen.
  std::vector<base::Value::Dict> InstallPings(const std::string& app_id) {
    // Update checks and pings reach the same server and both name the app. A non-empty "events"
    // list is what tells a ping from a check here.
    std::vector<base::Value::Dict> pings;
    for (base::Value::Dict& app : LoggedApps(env_.server())) {
      const std::string* id = app.FindString("appid");
      const base::Value::List* events = app.FindList("events");
      if (id && *id == app_id && events && !events->empty())
        pings.push_back(std::move(app));
    }
    return pings;
  }

  // The tests steer this program with --app, --pv and --exit. Without --pv it leaves no version
  // behind, which the cases with a version taken from the settings depend on.
  base::FilePath TestInstaller() const {
    return TestDataDir().Append(L"installer_test_app.exe");
  }
};

// A registration reaches the disk at once, not with the preferences' lazy
// write: a server ended right after it (killed during the install it
// registered for) would lose it, and the next start's clean-up keeps only
// the cached packages of registered applications.
TEST_F(UpdateServiceInstallTest, ARegistrationIsOnDiskAtOnce) {
  // Calls RegisterApp on the service, unlike the fixture's Register helper, because the write to
  // disk after the call is what is being tested.
  const std::string app_id = env_.NewAppId();
  auto core = MakeCore();
  std::optional<int> result;
  core->RegisterApp(NewRegistration(app_id),
                    base::BindOnce([](std::optional<int>* result,
                                      int code) { *result = code; },
                                   &result));
  ASSERT_TRUE(env_.RunUntil([&] { return result.has_value(); }));
  EXPECT_EQ(*result, 0);
  // The test's preferences are written lazily 5 s after a change; the
  // registration is in the file well before.
  const base::TimeTicks deadline = base::TimeTicks::Now() + base::Seconds(3);
  bool written = false;
  // The condition is also met when the deadline passes, so a true return from RunUntil says
  // nothing about the file. `written` holds the real verdict and is checked afterwards. Three
  // seconds is shorter than the five of the lazy write, so a hit cannot come from that write.
  ASSERT_TRUE(env_.RunUntil([&] {
    std::string text;
    // Both sides are lower-cased because the stored id may differ in case from the one the test
    // made.
    written = base::ReadFileContents(env_.prefs_file(), &text) &&
              base::ToLowerAscii(text).find(base::ToLowerAscii(app_id)) !=
                  std::string::npos;
    return written || base::TimeTicks::Now() >= deadline;
  }));
  EXPECT_TRUE(written);
}

// A complete install of an app the updater has not seen before. It checks the order of the states,
// the registration, the install source sent to the server and the history record.
TEST_F(UpdateServiceInstallTest, InstallsANewAppAndRecordsIt) {
  const std::string app_id = env_.NewAppId();
  auto core = MakeCoreWith(OfferInstaller(app_id, 0));
  const Outcome outcome = Install(*core, NewRegistration(app_id));
  EXPECT_EQ(outcome.result, Result::kSuccess);
  EXPECT_FALSE(outcome.answered_inside_call);
  // The states come in pipeline order and end in the update.
  const std::vector<State> states = outcome.StateValues();
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.front(), State::kCheckingForUpdates);
  EXPECT_EQ(states.back(), State::kUpdated);
  EXPECT_TRUE(
      std::is_sorted(states.begin(), states.end(), [](State a, State b) {
        // By its number kUpdated (6) would sort before decompressing (9) and patching (10), though
        // it ends the pipeline, so it is ranked 100. The other states keep their enum value.
        // Repeated states, such as several downloading reports, are fine because is_sorted accepts
        // equal neighbours.
        auto rank = [](State s) {
          return s == State::kUpdated ? 100 : static_cast<int>(s);
        };
        return rank(a) < rank(b);
      }));
  // The registration carried no version; 2.0 is there because the install succeeded. The language
  // comes from the call's argument, since NewRegistration sets none.
  EXPECT_EQ(env_.persisted_data().GetProductVersion(app_id).GetString(), "2.0");
  EXPECT_EQ(env_.persisted_data().GetAp(app_id), "beta");
  EXPECT_EQ(env_.persisted_data().GetLang(app_id), "en");

  // The request named the tagged install.
  bool tagged = false;
  // One matching entry is enough: the log may hold further requests for the app, such as a ping
  // after the install.
  for (const base::Value::Dict& app : LoggedApps(env_.server())) {
    const std::string* source = app.FindString("installsource");
    tagged |= source && *source == "taggedmi";
  }
  EXPECT_TRUE(tagged);

  auto pairs = HistoryPairs(history_, "INSTALL");
  ASSERT_EQ(pairs.size(), 1u);
  auto& pair = pairs.begin()->second;
  EXPECT_EQ(Text(pair["START"], "appId"), app_id);
  EXPECT_EQ(Text(pair["END"], "version"), "2.0");
  EXPECT_FALSE(pair["END"].contains("errors"));
}

// The server has nothing to offer, so the operation succeeds without installing. The registration
// made for it must go again, or the updater would keep asking for an app that is not there.
TEST_F(UpdateServiceInstallTest, NoUpdateForANewInstallForgetsIt) {
  const std::string app_id = env_.NewAppId();
  const Outcome outcome = Install(*MakeCore(), NewRegistration(app_id));
  EXPECT_EQ(outcome.result, Result::kSuccess);
  ASSERT_FALSE(outcome.states.empty());
  EXPECT_EQ(outcome.states.back().state, State::kNoUpdate);
  EXPECT_FALSE(env_.persisted_data().HasApp(app_id));
  auto pairs = HistoryPairs(history_, "INSTALL");
  ASSERT_EQ(pairs.size(), 1u);
  // Nothing was installed, so the event has no valid version, and the history writes that as
  // "invalid".
  EXPECT_EQ(Text(pairs.begin()->second["END"], "version"), "invalid");
}

TEST_F(UpdateServiceInstallTest, InstallOfARegisteredAppChangesOnlyApAndLang) {
  const std::string app_id = env_.NewAppId();
  RegistrationRequest first = NewRegistration(app_id);
  first.version = "1.0";
  first.lang = "de";
  // Registered directly and with a version, so the install below finds an existing app. Language
  // "de" and brand "BRND" serve as markers for what is replaced and what is kept.
  env_.persisted_data().RegisterApp(first);
  // Its installer's record: the app is installed.
  test::WriteString(HKEY_CURRENT_USER,
                    GetAppClientsKey(std::string_view(app_id)), L"pv", L"1.0");
  // Differs from the first registration in ap and brand. The new ap must win, while the brand must
  // stay "BRND"; the language changes from "de" to the call's "en".
  RegistrationRequest again = NewRegistration(app_id);
  again.ap = "stable";
  again.brand_code = "OTHR";
  const Outcome outcome = Install(*MakeCore(), again);
  EXPECT_EQ(outcome.result, Result::kSuccess);
  EXPECT_EQ(env_.persisted_data().GetAp(app_id), "stable");
  EXPECT_EQ(env_.persisted_data().GetLang(app_id), "en");
  EXPECT_EQ(env_.persisted_data().GetBrandCode(app_id), "BRND");
  // Not a new install: the registration stays after "no update".
  EXPECT_EQ(env_.persisted_data().GetProductVersion(app_id).GetString(), "1.0");
}

// The updater's registration outlived an uninstall of the app (its
// preferences survive a failed uninstall of the updater): the install asks
// for the app as not installed, and "no update" forgets the registration.
TEST_F(UpdateServiceInstallTest, InstallOfAnAppNotInstalledAsksForItAsNew) {
  const std::string app_id = env_.NewAppId();
  RegistrationRequest stale = NewRegistration(app_id);
  stale.version = "3.0.0.0";
  env_.persisted_data().RegisterApp(stale);
  const Outcome outcome = Install(*MakeCore(), NewRegistration(app_id));
  EXPECT_EQ(outcome.result, Result::kSuccess);
  ASSERT_FALSE(outcome.states.empty());
  EXPECT_EQ(outcome.states.back().state, State::kNoUpdate);
  std::vector<std::string> versions;
  for (const base::Value::Dict& app : LoggedApps(env_.server())) {
    const std::string* id = app.FindString("appid");
    const std::string* version = app.FindString("version");
    if (id && *id == app_id && version)
      versions.push_back(*version);
  }
  EXPECT_EQ(versions, std::vector<std::string>{"0.0.0.0"});
  EXPECT_FALSE(env_.persisted_data().HasApp(app_id));
  auto pairs = HistoryPairs(history_, "INSTALL");
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(Text(pairs.begin()->second["END"], "version"), "invalid");
}

TEST_F(UpdateServiceInstallTest, CancelInstallsCancelsAStalledDownload) {
  const std::string app_id = env_.NewAppId();
  // The offer points to an address that delivers slowly, and the announced size equals the n in
  // the URL. The download therefore lasts long enough for the second install and the cancel to
  // arrive while it is running.
  const std::string stalled =
      env_.server().server().HttpUrl("/slow?n=50000000");
  auto core = MakeCoreWith(update_client::test::OfferControls(
      stalled, 50000000, std::string(64, '0')));
  // Sized in advance because the callbacks hold pointers to the elements; growing the vector later
  // would move them and leave those pointers dangling.
  std::vector<std::optional<Result>> results(2);
  std::vector<UpdateState> states;
  auto install = [&](std::optional<Result>* result) {
    core->Install(
        NewRegistration(app_id), "", "", Priority::kForeground, "en",
        base::BindRepeating([](std::vector<UpdateState>* out,
                               const UpdateState& s) { out->push_back(s); },
                            &states),
        base::BindOnce([](std::optional<Result>* out, Result r) { *out = r; },
                       result));
  };
  install(&results[0]);
  // Waiting for kDownloading makes sure that the first install has really started in the update
  // client, which the refusal of the second one depends on.
  ASSERT_TRUE(env_.RunUntil([&] {
    return !states.empty() && states.back().state == State::kDownloading;
  }));
  // A second install of the same app is refused while the first runs (one
  // asked before the first has started would queue behind it instead).
  install(&results[1]);
  ASSERT_TRUE(env_.RunUntil([&] { return results[1].has_value(); }));
  // The second call ends at once with its own result, and the first must still be open: refusing
  // one install must not complete or disturb the other.
  EXPECT_EQ(results[1], Result::kUpdateInProgress);
  EXPECT_FALSE(results[0]);
  core->CancelInstalls(app_id);
  ASSERT_TRUE(env_.RunUntil([&] { return results[0].has_value(); }));
  // The update client ends the cancelled install as its item's error; the
  // operation itself ran.
  EXPECT_EQ(results[0], Result::kSuccess);
  // The shared `states` vector ends in the error of the cancelled download. As this was a new
  // install that did not succeed, its registration must be gone too.
  EXPECT_EQ(states.back().state, State::kUpdateError);
  EXPECT_NE(states.back().error_code, 0);
  EXPECT_FALSE(env_.persisted_data().HasApp(app_id));
  // Cancelling again, or for an id without installs, does nothing.
  core->CancelInstalls(app_id);
  core->CancelInstalls("../x");
  env_.RunUntilIdle();
}

// A caller that gives up on an install still being prepared (a slow policy
// fetch) cancels it and tells its user that it failed: the cancel holds, and
// neither the install nor the offline installer runs afterwards.
TEST_F(UpdateServiceInstallTest, CancelWhilePreparingStopsTheInstall) {
  for (const bool offline : {false, true}) {
    SCOPED_TRACE(offline ? "RunInstaller" : "Install");
    const std::string app_id = env_.NewAppId();
    // The server offers a working installer on purpose. If the cancelled install went ahead after
    // all, it would leave a logged request and a registration, and the checks below would find
    // them.
    auto core = MakeCoreWith(OfferInstaller(app_id, 0));
    std::optional<Result> result;
    std::vector<UpdateState> states;
    auto state_update =
        base::BindRepeating([](std::vector<UpdateState>* out,
                               const UpdateState& s) { out->push_back(s); },
                            &states);
    auto done = base::BindOnce(
        [](std::optional<Result>* out, Result r) { *out = r; }, &result);
    if (offline) {
      core->RunInstaller(app_id, TestInstaller(), "", "", "", "en",
                         std::move(state_update), std::move(done));
    } else {
      core->Install(NewRegistration(app_id), "", "", Priority::kForeground,
                    "en", std::move(state_update), std::move(done));
    }
    // The preparation runs on the pool: the cancel comes first.
    core->CancelInstalls(app_id);
    ASSERT_TRUE(env_.RunUntil([&] { return result.has_value(); }));
    // Unlike a cancel during the download, which ends in kSuccess with the error in the state,
    // this one comes before the update client is involved, so the service itself answers
    // kUpdateCanceled and reports a single error of category kService.
    EXPECT_EQ(*result, Result::kUpdateCanceled);
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].state, State::kUpdateError);
    EXPECT_EQ(states[0].error_category, UpdateService::ErrorCategory::kService);
    EXPECT_EQ(states[0].error_code, 3);
    EXPECT_FALSE(env_.persisted_data().HasApp(app_id));
    // Looks for this id and not for an empty log, since the preparation or other work may send
    // requests of its own.
    for (const base::Value::Dict& app : LoggedApps(env_.server())) {
      const std::string* id = app.FindString("appid");
      EXPECT_FALSE(id && *id == app_id) << "asked for the cancelled app";
    }
  }
}

TEST_F(UpdateServiceInstallTest, RunInstallerRegistersTheInstalledVersion) {
  // The rows show the order of precedence: a "pv" written by the installer wins over the version
  // in the settings, and with neither the app is not registered at all. An empty `registered`
  // stands for that last case. The first row's trailing comma also shows that the settings are
  // read leniently.
  const struct {
    const char* name;
    std::string settings;
    std::string arguments;
    std::optional<std::string> registered;
    std::string ping_source;
  } kCases[] = {
      {"settings version",
       R"({"installer_version": "1.2.3.4", "installsource": "sideload",})",
       "--exit=0", "1.2.3.4", "sideload"},
      {"installer's pv wins", R"({"installer_version": "1.2.3.4"})",
       "--pv=1.2.3.5 --exit=0", "1.2.3.5", "offline"},
      {"no version known", "", "--exit=0", std::nullopt, "offline"},
      {"settings not an object", "[1]", "--pv=3.0 --exit=0", "3.0", "offline"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string app_id = env_.NewAppId();
    auto core = MakeCore();
    const Outcome outcome =
        RunInstaller(*core, app_id, TestInstaller(),
                     "--app=" + app_id + " " + c.arguments, "", c.settings);
    EXPECT_EQ(outcome.result, Result::kSuccess);
    ASSERT_FALSE(outcome.states.empty());
    EXPECT_EQ(outcome.states.back().state, State::kUpdated);
    if (c.registered) {
      EXPECT_EQ(env_.persisted_data().GetProductVersion(app_id).GetString(),
                *c.registered);
    } else {
      EXPECT_FALSE(env_.persisted_data().HasApp(app_id));
    }
    // The ping is sent apart from the answer and may arrive later, so the test waits for it before
    // counting. Exactly one is expected for each run.
    ASSERT_TRUE(env_.RunUntil([&] { return !InstallPings(app_id).empty(); }));
    const std::vector<base::Value::Dict> pings = InstallPings(app_id);
    ASSERT_EQ(pings.size(), 1u);
    // The source comes from the settings when given, as with "sideload"; otherwise the ping says
    // "offline".
    EXPECT_EQ(Text(pings[0], "installsource"), c.ping_source);
    const base::Value::List* events = pings[0].FindList("events");
    ASSERT_TRUE(events && !events->empty() && (*events)[0].is_dict());
    const base::Value::Dict& event = (*events)[0].GetDict();
    EXPECT_EQ(event.FindInt("eventtype"), 2);
    EXPECT_EQ(event.FindInt("eventresult"), 1);
  }
}

// The installer writes a version and the settings name one as well, yet the exit code decides:
// with 1603 neither may lead to a registration. On this route the result itself is kInstallFailed,
// whereas a failing installer in an update leaves the result at kSuccess.
TEST_F(UpdateServiceInstallTest, FailingInstallerIsReportedAndForgotten) {
  const std::string app_id = env_.NewAppId();
  const Outcome outcome =
      RunInstaller(*MakeCore(), app_id, TestInstaller(),
                   "--app=" + app_id + " --pv=2.0 --exit=1603", "",
                   R"({"installer_version": "2.0"})");
  EXPECT_EQ(outcome.result, Result::kInstallFailed);
  ASSERT_FALSE(outcome.states.empty());
  const UpdateState& last = outcome.states.back();
  EXPECT_EQ(last.state, State::kUpdateError);
  EXPECT_EQ(last.error_category, UpdateService::ErrorCategory::kInstaller);
  EXPECT_EQ(last.error_code, 1603);
  EXPECT_FALSE(last.installer_text.empty());
  EXPECT_FALSE(env_.persisted_data().HasApp(app_id));
}

TEST_F(UpdateServiceInstallTest, NoInstallPingWhileTheAgreementIsRequired) {
  const std::string quiet = env_.NewAppId();
  const std::string loud = env_.NewAppId();
  // The flag lives in the persisted data shared by both cores, so it covers the first run and is
  // lifted for the second. The installer itself runs either way; it is the ping that the flag
  // holds back.
  env_.persisted_data().SetEulaRequired(true);
  EXPECT_EQ(RunInstaller(*MakeCore(), quiet, TestInstaller(),
                         "--app=" + quiet + " --pv=1.0 --exit=0", "", "")
                .result,
            Result::kSuccess);
  env_.persisted_data().SetEulaRequired(false);
  EXPECT_EQ(RunInstaller(*MakeCore(), loud, TestInstaller(),
                         "--app=" + loud + " --pv=1.0 --exit=0", "", "")
                .result,
            Result::kSuccess);
  // Pings go out in order: once the later one is there, the first would be.
  ASSERT_TRUE(env_.RunUntil([&] { return !InstallPings(loud).empty(); }));
  EXPECT_TRUE(InstallPings(quiet).empty());
}

TEST_F(UpdateServiceInstallTest, InstallDataIsNeverLogged) {
  const std::string app_id = env_.NewAppId();
  // The marker text inside is unlikely to occur in a log by chance. The whole string is 31 bytes
  // long, so the permitted trace is "31 bytes of install data".
  const std::string secret = "{\"token\":\"s3cr3t-install-data\"}";
  // Must be in place before the service runs, or verbose lines would not be produced and the
  // search below would cover just part of the log.
  test::ScopedVerboseLogging verbose;
  base::test::ScopedLogCapture capture;
  const Outcome outcome =
      RunInstaller(*MakeCore(), app_id, TestInstaller(),
                   "--app=" + app_id + " --pv=1.0 --exit=0", secret, "");
  EXPECT_EQ(outcome.result, Result::kSuccess);
  // Requiring the size line shows that the code handling the install data did log. Without it, the
  // test would pass just as well if nothing had been captured.
  bool size_logged = false;
  for (const auto& [severity, line] : capture.lines) {
    EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
    size_logged |= line.find(std::to_string(secret.size()) +
                             " bytes of install data") != std::string::npos;
  }
  EXPECT_TRUE(size_logged);
}

// The id is fixed because the package's own Registry table names it, so its keys must be listed
// for removal instead of coming from NewAppId.
TEST_F(UpdateServiceInstallTest, MsiInstallerRunsThroughMsiexec) {
  constexpr char kMsiAppId[] = "{0d6e2b1c-0000-4000-8000-0000000007a1}";
  env_.DeleteAppKeysAtEnd(kMsiAppId);
  const base::FilePath msi = TestDataDir().Append(L"msi_app.msi");
  const Outcome outcome = RunInstaller(*MakeCore(), kMsiAppId, msi, "", "",
                                       R"({"installer_version": "1.0"})");
  EXPECT_EQ(outcome.result, Result::kSuccess);
  // The package's Registry table wrote "pv" 3.0, which wins.
  EXPECT_EQ(env_.persisted_data().GetProductVersion(kMsiAppId).GetString(),
            "3.0");
  // Takes the product off the machine again, since removing registry keys would not undo a Windows
  // Installer installation. The checks above are EXPECTs, so a failure there does not skip this
  // step. /x uninstalls and /qn suppresses the user interface; waiting for the exit makes sure it
  // is finished before the test ends.
  base::ProcessLaunchOptions options;
  options.wait_for_exit = true;
  base::Process msiexec;
  ASSERT_TRUE(base::test::LaunchWithRetry(
      L"update_service_impl_impl_unittest",
      L"msiexec /x " + base::QuoteArgument(msi.value()) + L" /qn", options,
      msiexec));
}

TEST_F(UpdateServiceInstallTest, CompressedPackageIsDecompressedFirst) {
  const std::string app_id = env_.NewAppId();
  const Outcome outcome =
      RunInstaller(*MakeCore(), app_id,
                   TestDataDir().Append(L"exe_app.crx3.xz"), "", "", "");
  // No offline package installer is in the slot to unpack it.
  EXPECT_EQ(outcome.result, Result::kInstallFailed);
  // The one state is reported before the slot is consulted. With the slot empty the failure shows
  // in the result alone, and no kUpdateError state follows.
  ASSERT_EQ(outcome.states.size(), 1u);
  EXPECT_EQ(outcome.states[0].state, State::kDecompressing);
  EXPECT_EQ(outcome.states[0].install_progress, -1);
  EXPECT_FALSE(env_.persisted_data().HasApp(app_id));
}

// What the offline installer in the slot was handed.
struct OfflineInstallerCall {
  int calls = 0;
  base::FilePath offline_file;
  std::string app_id;
  std::string product_id;
  std::vector<uint8_t> pk_hash;
  // Starts at -1 so that a call that was not made, or did not pass the format on, differs from the
  // real values 0 and 2 used in these tests.
  int32_t crx_verifier_format = -1;
  bool has_unzipper_factory = false;
  bool has_crx_cache = false;
  // The installer it hands back as the package's own.
  base::FilePath raw_installer;
};
// Global because the slot takes a plain function, which cannot carry a pointer to the fixture. It
// must be set whenever RecordOfflineInstall is in the slot.
OfflineInstallerCall* g_offline_call = nullptr;

// Fills the slot of the offline package installer. It unpacks nothing: it notes its arguments and
// at once asks the service to run raw_installer, as if that program had come out of the package.
void RecordOfflineInstall(
    const base::FilePath& offline_file,
    const std::string& app_id,
    const std::string& product_id,
    const std::vector<uint8_t>& pk_hash,
    int32_t crx_verifier_format,
    base::SharedRef<update_client::UnzipperFactory> unzipper_factory,
    base::SharedRef<update_client::CrxCache> crx_cache,
    OfflineInstallCompletion completion,
    RunRawInstallerCallback run_installer) {
  OfflineInstallerCall& call = *g_offline_call;
  ++call.calls;
  call.offline_file = offline_file;
  call.app_id = app_id;
  call.product_id = product_id;
  call.pk_hash = pk_hash;
  call.crx_verifier_format = crx_verifier_format;
  // Only the presence of the two objects is noted; keeping references would prolong their life
  // beyond the call.
  call.has_unzipper_factory = !!unzipper_factory;
  call.has_crx_cache = !!crx_cache;
  // `completion` is handed on and not run here, so the raw installer's own result becomes the
  // result of the whole operation.
  std::move(run_installer).Run(call.raw_installer, std::move(completion));
}

class UpdateServiceOfflinePackageTest : public UpdateServiceInstallTest {
 protected:
  // The record is set before the slot is filled, so a call through the slot finds a valid
  // g_offline_call.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(UpdateServiceInstallTest::SetUp());
    g_offline_call = &call_;
    SetOfflineCrxXzInstaller(&RecordOfflineInstall);
  }
  // The reverse of SetUp: the slot is emptied first and the pointer cleared after it, so no call
  // can come in while the pointer is null. The base then finishes pending tasks and closes the
  // history.
  void TearDown() override {
    SetOfflineCrxXzInstaller(nullptr);
    g_offline_call = nullptr;
    UpdateServiceInstallTest::TearDown();
  }

  // Starts from the base values and adds a format and a key hash that are easy to recognise. Both
  // differ from what the other tests use, so finding them in call_ shows that they came from the
  // configurator.
  ExternalConstantsOverrides Overrides() override {
    ExternalConstantsOverrides overrides =
        UpdateServiceInstallTest::Overrides();
    overrides.crx_format_requirement = 2;
    overrides.public_key_hash = std::vector<uint8_t>(32, 0xab);
    return overrides;
  }

  OfflineInstallerCall call_;
};

TEST_F(UpdateServiceOfflinePackageTest, PackageInstallerRunsWithTheCallsArgs) {
  const std::string app_id = env_.NewAppId();
  call_.raw_installer = TestInstaller();
  // The mixed case in the name makes this also a test that the package is recognised without
  // regard to case, while the path must reach the slot as it was given.
  const base::FilePath package = TestDataDir().Append(L"App.Exe.CRX3.xz");
  const Outcome outcome = RunInstaller(*MakeCore(), app_id, package,
                                       "--app=" + app_id + " --pv=7.1 --exit=0",
                                       "", R"({"installer_version": "7.0"})");
  EXPECT_EQ(outcome.result, Result::kSuccess);
  EXPECT_EQ(call_.calls, 1);
  EXPECT_EQ(call_.offline_file, package);
  EXPECT_EQ(call_.app_id, app_id);
  EXPECT_EQ(call_.product_id, env_.config()->GetProdId());
  EXPECT_EQ(call_.pk_hash, std::vector<uint8_t>(32, 0xab));
  EXPECT_EQ(call_.crx_verifier_format, 2);
  EXPECT_TRUE(call_.has_unzipper_factory);
  EXPECT_TRUE(call_.has_crx_cache);
  // Decompressing first; then the raw installer's own run, whose arguments
  // (--pv) and result are the call's.
  ASSERT_GE(outcome.states.size(), 2u);
  EXPECT_EQ(outcome.states.front().state, State::kDecompressing);
  EXPECT_EQ(outcome.states.back().state, State::kUpdated);
  // 7.1 can come only from --pv, as the settings say 7.0. So the call's arguments did reach the
  // raw installer, and its "pv" takes precedence here too.
  EXPECT_EQ(env_.persisted_data().GetProductVersion(app_id).GetString(), "7.1");
}

// The process runs in the scope while it lives.
class ScopedProcessScope {
 public:
  // A null value makes SetEnvironmentVariableW delete the variable, so for the user scope it is
  // absent and not empty.
  explicit ScopedProcessScope(UpdaterScope scope) {
    ::SetEnvironmentVariableW(L"BKFDUpdateIsMachine",
                              scope == UpdaterScope::kSystem ? L"1" : nullptr);
  }
  // Deletes the variable and does not bring back an earlier value, so two of these objects must
  // not be nested.
  ~ScopedProcessScope() {
    ::SetEnvironmentVariableW(L"BKFDUpdateIsMachine", nullptr);
  }
};

// Runs each test once per scope. It stands apart from the check fixture because that one is fixed
// to the user scope and opens a history file, which these tests do not need.
class UpdateServiceInstallPolicyTest
    : public testing::TestWithParam<UpdaterScope> {
 protected:
  UpdateServiceInstallPolicyTest() : scope_(GetParam()) {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(env_.SetUp(
        GetParam(), {.crx_format_requirement = 0, .is_machine_managed = true}));
  }

  // Declared before env_ so that the process scope is set before the environment is built and
  // lasts until the environment has been destroyed.
  ScopedProcessScope scope_;
  test::ServiceTestEnvironment env_;
};

TEST_P(UpdateServiceInstallPolicyTest, InstallPoliciesRefuseInTheirScopes) {
  const bool system = GetParam() == UpdaterScope::kSystem;
  // Value 0 refuses in both scopes and 1 in neither. Value 4 depends on the scope: it refuses for
  // the user and allows for the system.
  const struct {
    DWORD policy;
    bool refused;
  } kCases[] = {
      {0, true},
      {4, !system},
      {1, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "install policy " << c.policy);
    const std::string app_id = env_.NewAppId();
    test::WriteDword(HKEY_LOCAL_MACHINE, kGroupPolicyKey,
                     base::ConvertUTF8ToWide("Install" + app_id).c_str(),
                     c.policy, 0);
    // Update policies never decide an install.
    test::WriteDword(HKEY_LOCAL_MACHINE, kGroupPolicyKey,
                     base::ConvertUTF8ToWide("Update" + app_id).c_str(), 0, 0);
    // Made after both registry values are written, as the configurator's policy service reads them
    // at creation.
    auto core =
        base::MakeSharedRef<UpdateServiceImplImpl>(env_.MakeConfigurator(
            {.crx_format_requirement = 0, .is_machine_managed = true}));
    // Both routes must obey the same policy, so each policy value is tried through the update
    // server and through a local installer.
    for (const bool offline : {false, true}) {
      SCOPED_TRACE(offline ? "RunInstaller" : "Install");
      auto recorder = base::MakeSharedRef<Recorder>();
      auto record = recorder->StateCallback();
      auto done = base::BindOnce(
          [](Recorder::Ref out, Result r) { out->SetResult(r, false); },
          recorder);
      if (offline) {
        // A program that is not there: an allowed run fails to launch.
        core->RunInstaller(app_id, base::FilePath(L"C:\\absent\\setup.exe"), "",
                           "", "", "en", record, std::move(done));
      } else {
        RegistrationRequest request;
        request.app_id = app_id;
        core->Install(request, "", "", Priority::kForeground, "en", record,
                      std::move(done));
      }
      ASSERT_TRUE(env_.RunUntil([&] { return recorder->HasResult(); }));
      env_.RunUntilIdle();
      const Outcome outcome = recorder->Get();
      const std::optional<Result> result = outcome.result;
      const std::vector<UpdateState>& states = outcome.states;
      ASSERT_FALSE(states.empty());
      if (c.refused) {
        EXPECT_EQ(result, Result::kUpdateCheckFailed);
        ASSERT_EQ(states.size(), 1u);
        EXPECT_EQ(states[0].state, State::kUpdateError);
        EXPECT_EQ(states[0].error_code, kErrorAppInstallDisabledByPolicy);
        EXPECT_EQ(
            states[0].installer_text,
            ErrorToText(7, kErrorAppInstallDisabledByPolicy, 0, "en", ""));
      } else {
        // An allowed install is still expected to go wrong, for instance because the program is
        // absent, so the test checks only that neither policy code is the cause.
        EXPECT_NE(states.back().error_code, kErrorAppInstallDisabledByPolicy);
        EXPECT_NE(states.back().error_code, kErrorAppUpdateDisabledByPolicy);
      }
      env_.RunUntilIdle();
      // The second route uses the same id, so a registration left by the first would turn its new
      // install into one of a known app. Idle work is drained first so that nothing registers the
      // id again afterwards.
      env_.persisted_data().RemoveApp(app_id);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Scopes,
                         UpdateServiceInstallPolicyTest,
                         testing::Values(UpdaterScope::kUser,
                                         UpdaterScope::kSystem));

TEST(ForceInstallTest, InstallsWhatPolicyListsMoreOftenThanRegistered) {
  // Every row is a multiset difference with sorted output. In {A, A} against {A} one registered A
  // cancels one forced A and one remains. "a" against "A" cancels nothing, since the bytes differ.
  // {C, B, A} against {B, D} gives {A, C}; the surplus D has no effect.
  const struct {
    std::vector<std::string> forced;
    std::vector<std::string> registered;
    std::vector<std::string> expected;
  } kCases[] = {
      {{"B", "A"}, {"A"}, {"B"}},
      {{"A", "A"}, {"A"}, {"A"}},
      {{"A", "A"}, {}, {"A", "A"}},
      {{"a"}, {"A"}, {"a"}},
      {{"A"}, {"A", "A"}, {}},
      {{}, {"A"}, {}},
      {{"C", "B", "A"}, {"B", "D"}, {"A", "C"}},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(AppIdsToForceInstall(c.forced, c.registered), c.expected);
}

// Adds nothing to its base. The separate name lets these tests be instantiated with another list
// of scopes than the install policy tests.
class UpdateServiceForceInstallTest : public UpdateServiceInstallPolicyTest {};

TEST_P(UpdateServiceForceInstallTest, InstallsForcedAppsNotRegistered) {
  // Builds a new core on each call, because the policy is written between the two runs and a core
  // made earlier would not know about it.
  auto force_install = [&]() {
    auto core =
        base::MakeSharedRef<UpdateServiceImplImpl>(env_.MakeConfigurator(
            {.crx_format_requirement = 0, .is_machine_managed = true}));
    auto recorder = base::MakeSharedRef<Recorder>();
    core->ForceInstall(
        recorder->StateCallback(),
        base::BindOnce(
            [](Recorder::Ref out, Result r) { out->SetResult(r, false); },
            recorder));
    // Checked right after the call: even with nothing to install, the answer must not come from
    // inside ForceInstall.
    EXPECT_FALSE(recorder->HasResult());
    EXPECT_TRUE(env_.RunUntil([&] { return recorder->HasResult(); }));
    env_.RunUntilIdle();
    return recorder->Get();
  };
  // Without the policy nothing is asked.
  const Outcome nothing = force_install();
  EXPECT_EQ(nothing.result, Result::kSuccess);
  EXPECT_TRUE(nothing.states.empty());

  // Both ids are forced by policy below, but just one is registered, so the difference between the
  // two lists is exactly `missing`.
  const std::string missing = env_.NewAppId();
  const std::string registered = env_.NewAppId();
  RegistrationRequest request;
  request.version = "1.0";
  request.app_id = registered;
  env_.persisted_data().RegisterApp(request);
  // Both sources keep ids in lower case, so a difference in case (covered
  // by the table above) cannot reach here through them.
  for (const std::string& id : {missing, registered}) {
    test::WriteDword(HKEY_LOCAL_MACHINE, kGroupPolicyKey,
                     base::ConvertUTF8ToWide("Install" + id).c_str(),
                     kPolicyForceInstallMachine, 0);
  }
  const Outcome outcome = force_install();
  ASSERT_TRUE(outcome.result);
  // A set, because one install reports several states with the same id. It must hold the missing
  // app and nothing else: a registered app that showed up here would mean it had been installed
  // again.
  std::set<std::string> installed;
  for (const UpdateState& state : outcome.states)
    installed.insert(state.app_id);
  EXPECT_EQ(installed, (std::set<std::string>{missing}));
  // The run answers success only when every install did.
  const bool all_succeeded =
      std::all_of(outcome.states.begin(), outcome.states.end(),
                  [](const UpdateState& state) {
                    return state.error_category !=
                           UpdateService::ErrorCategory::kUpdateCheck;
                  });
  // Whether the update check of the forced app succeeds is not fixed by this test. Where a state
  // does carry a check error, the run must pass that failure on as its result.
  if (!all_succeeded) {
    EXPECT_EQ(outcome.result, Result::kUpdateCheckFailed);
  }
}

INSTANTIATE_TEST_SUITE_P(SystemScope,
                         UpdateServiceForceInstallTest,
                         testing::Values(UpdaterScope::kSystem));

class UpdateServicePeriodicTest : public UpdateServiceServerTest {
 protected:
  // The clean-up directory is made before any core, because Prepare hands its path to the service.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(UpdateServiceServerTest::SetUp());
    ASSERT_TRUE(cleanup_dir_.CreateUniqueTempDir());
  }

  // The clean-up works in directories of this test only.
  void Prepare(UpdateServiceImplImpl& core) {
    // Call this before RunPeriodicTasks. It points both clean-up directories to the test's own
    // one, so the task cannot touch real installations, and it replaces the random draw with a
    // constant, so that whether a check is due does not vary from run to run.
    CleanupTask::Options options;
    options.install_directory = cleanup_dir_.GetPath();
    options.temp_directory = cleanup_dir_.GetPath();
    core.SetCleanupOptionsForTesting(options);
    core.SetCheckRandomSourceForTesting(
        base::BindRepeating([] { return 0.5; }));
  }

  base::TempDirScope cleanup_dir_;
};

TEST_F(UpdateServicePeriodicTest, RunUpdatesARegisteredAppThenCompletes) {
  // The periodic run registers the updater itself under its fixed id, so those keys are marked for
  // removal even though this test does not register it.
  env_.DeleteAppKeysAtEnd(kUpdaterAppId);
  const std::string app_id = env_.NewAppId();
  Register(app_id, "1.0");
  // Installed as far as the uninstalled-apps task can tell.
  test::WriteString(HKEY_CURRENT_USER,
                    GetAppClientsKey(std::string_view(app_id)), L"pv", L"1.0");
  // Only the clean-up, the ninth task, drops this registration.
  Register("", "1.0");
  auto core = MakeCoreWith(OfferInstaller(app_id, 0));
  Prepare(*core);
  bool done = false;
  // Both values are taken inside the completion callback. Reading them after the wait would not
  // show whether the work was finished before the run reported completion or a moment later.
  std::optional<std::string> version_at_completion;
  std::optional<bool> empty_id_at_completion;
  core->RunPeriodicTasks(base::BindOnce(
      [](PersistedData* data, bool* done, std::optional<std::string>* version,
         std::optional<bool>* empty_id, const std::string& app_id) {
        *done = true;
        *version = data->GetProductVersion(app_id).GetString();
        *empty_id = data->HasApp("");
      },
      &env_.persisted_data(), &done, &version_at_completion,
      &empty_id_at_completion, app_id));
  EXPECT_FALSE(done);
  ASSERT_TRUE(env_.RunUntil([&] { return done; }));
  EXPECT_EQ(version_at_completion, "2.0");
  // Compared with false and not merely tested for it: an empty optional would mean that the
  // callback had not stored a value, and that fails here too.
  EXPECT_EQ(empty_id_at_completion, false);
  EXPECT_FALSE(env_.persisted_data().GetLastStarted().is_null());
  EXPECT_FALSE(env_.persisted_data().GetLastChecked().is_null());
  env_.RunUntilIdle();
}

// Asks for the second run while the first has barely begun. Its tasks must go behind those of the
// first, so the callbacks come in the order 1, 2.
TEST_F(UpdateServicePeriodicTest, RunsQueueBehindEachOther) {
  env_.DeleteAppKeysAtEnd(kUpdaterAppId);
  auto core = MakeCore();
  Prepare(*core);
  std::vector<int> completions;
  for (int run : {1, 2}) {
    core->RunPeriodicTasks(base::BindOnce(
        [](std::vector<int>* out, int run) { out->push_back(run); },
        &completions, run));
  }
  ASSERT_TRUE(env_.RunUntil([&] { return completions.size() == 2; }));
  EXPECT_EQ(completions, (std::vector<int>{1, 2}));
  env_.RunUntilIdle();
}

TEST_F(UpdateServicePeriodicTest, RegistersTheUpdaterAtItsOwnVersion) {
  env_.DeleteAppKeysAtEnd(kUpdaterAppId);
  const struct {
    std::optional<std::string> registered;
    std::string expected;
  } kCases[] = {
      {std::nullopt, kUpdaterVersion},
      {"152.4.0.29", kUpdaterVersion},
      {"152.4.0.31", "152.4.0.31"},
      {kUpdaterVersion, kUpdaterVersion},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.registered.value_or("none"));
    // Every round uses the same fixed id, so the registration from the previous round is removed
    // first; otherwise the "none" case would not start empty after a repeat.
    env_.persisted_data().RemoveApp(kUpdaterAppId);
    if (c.registered)
      Register(kUpdaterAppId, *c.registered);
    // No check is due, so only the registration can change the version.
    env_.persisted_data().SetLastChecked(base::Time::Now());
    auto core = MakeCore();
    Prepare(*core);
    bool done = false;
    core->RunPeriodicTasks(
        base::BindOnce([](bool* out) { *out = true; }, &done));
    ASSERT_TRUE(env_.RunUntil([&] { return done; }));
    env_.RunUntilIdle();
    EXPECT_EQ(
        env_.persisted_data().GetProductVersion(kUpdaterAppId).GetString(),
        c.expected);
  }
}

// What the feature-flag puller in the slot was asked, holding its callback.
struct FlagPull {
  int calls = 0;
  // Used to compare identity only, so a plain pointer is enough and the puller does not keep the
  // configurator alive.
  Configurator* config = nullptr;
  // Holds back the completion of the pull. The periodic run stands still until the test runs this
  // callback, which makes the waiting visible.
  base::OnceCallback<void(bool)> done;
};
// Carries the record to RecordFlagPull, which as a plain function in the slot has no state of its
// own. It must be set while that function is in the slot.
FlagPull* g_flag_pull = nullptr;

void RecordFlagPull(base::SharedRef<Configurator> config,
                    base::OnceCallback<void(bool)> done) {
  ++g_flag_pull->calls;
  g_flag_pull->config = config.get();
  g_flag_pull->done = std::move(done);
}

class ScopedFlagPuller {
 public:
  // The pointer is set before the slot is filled, and the destructor undoes this in the opposite
  // order, so the function is not reachable while the pointer is null.
  explicit ScopedFlagPuller(FlagPull* pull) {
    g_flag_pull = pull;
    SetFeatureFlagPuller(&RecordFlagPull);
  }
  ~ScopedFlagPuller() {
    SetFeatureFlagPuller(nullptr);
    g_flag_pull = nullptr;
  }
};

TEST_F(UpdateServicePeriodicTest, TheFlagPullComesFirstAndTheRunWaitsForIt) {
  env_.DeleteAppKeysAtEnd(kUpdaterAppId);
  // Declared before `slot`, so it is destroyed after it and the slot does not refer to a dead
  // record.
  FlagPull pull;
  ScopedFlagPuller slot(&pull);
  auto core = MakeCore();
  Prepare(*core);
  bool done = false;
  core->RunPeriodicTasks(base::BindOnce([](bool* out) { *out = true; }, &done));
  ASSERT_TRUE(env_.RunUntil([&] { return pull.calls == 1; }));
  EXPECT_EQ(pull.config, env_.config().get());
  // The other eight tasks wait behind the pull.
  env_.RunUntilIdle();
  // Everything that could run has run by now, and the run is still open: it waits for the pull and
  // not merely for some delay.
  EXPECT_FALSE(done);
  // A failed pull stops nothing.
  std::move(pull.done).Run(false);
  ASSERT_TRUE(env_.RunUntil([&] { return done; }));
  // Completing the pull must not start another one within the same run.
  EXPECT_EQ(pull.calls, 1);
  env_.RunUntilIdle();
}

// The companion over the air, on a device that a DM token in the test's
// own HKLM makes cloud-managed; the update server is out of reach there.
class UpdateServiceCompanionTest : public testing::Test {
 protected:
  // These tests concern the machine-wide installation, so the process scope is set to system here,
  // before env_ is built from the member below it.
  UpdateServiceCompanionTest() : scope_(UpdaterScope::kSystem) {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(env_.SetUp(UpdaterScope::kSystem));
    // Fetched after env_.SetUp, so that the storage works on the registry the environment has set
    // up. Both tokens are then deleted, so every test starts on a device that is not managed and
    // opts in by storing a token.
    storage_ = device_management_storage::GetDefaultDMStorage();
    ASSERT_TRUE(storage_);
    ASSERT_TRUE(storage_->DeleteDMToken());
    ASSERT_TRUE(storage_->DeleteEnrollmentToken());
  }
  void TearDown() override {
    // TearDown also runs after a SetUp that failed early, when storage_ may not have been set yet.
    if (storage_) {
      EXPECT_TRUE(storage_->DeleteDMToken());
    }
  }

  // Calls the service's FetchPolicies and waits for its status. If no answer comes, the
  // expectation fails and -1 is returned, so the caller still has a value to compare.
  int FetchPolicies(UpdateServiceImplImpl& core) {
    std::optional<int> status;
    core.FetchPolicies(
        UpdateService::kFetchReasonOnDemand,
        base::BindOnce([](std::optional<int>* out, int s) { *out = s; },
                       &status));
    EXPECT_TRUE(env_.RunUntil([&] { return status.has_value(); }));
    env_.RunUntilIdle();
    return status.value_or(-1);
  }

  ScopedProcessScope scope_;
  test::ServiceTestEnvironment env_;
  base::SharedRef<device_management_storage::DMStorage> storage_;
};

TEST_F(UpdateServiceCompanionTest, NotCloudManagedFetchesWithoutInstalling) {
  auto core = base::MakeSharedRef<UpdateServiceImplImpl>(env_.config());
  test::ScopedVerboseLogging verbose;
  base::test::ScopedLogCapture capture;
  EXPECT_EQ(FetchPolicies(*core), 0);
  EXPECT_FALSE(env_.persisted_data().HasApp(kEnterpriseCompanionAppId));
  // The status alone would not show whether an install was tried, so the log is searched for the
  // exact line that announces one.
  bool asked = false;
  for (const auto& [severity, line] : capture.lines)
    asked |= line ==
             "Starting an OTA installation of the enterprise "
             "companion app.";
  EXPECT_FALSE(asked);
}

TEST_F(UpdateServiceCompanionTest, CloudManagedInstallsTheCompanionFirst) {
  // Storing the token before the core is made and the policies are fetched is what turns the
  // device into a cloud-managed one.
  ASSERT_TRUE(storage_->StoreDmToken("dm-token"));
  auto core = base::MakeSharedRef<UpdateServiceImplImpl>(env_.config());
  test::ScopedVerboseLogging verbose;
  base::test::ScopedLogCapture capture;
  // The fetch follows the install; this environment hands the policy
  // service no fetcher, so the companion cannot be reached.
  EXPECT_EQ(FetchPolicies(*core), kErrorPolicyFetchNoConnection);
  // Gathers the announcement and the completion in the order they were logged. rfind with position
  // 0 is a test for a prefix, needed because the completion line ends with a result that may vary.
  std::vector<std::string> steps;
  for (const auto& [severity, line] : capture.lines) {
    if (line ==
            "Starting an OTA installation of the enterprise companion "
            "app." ||
        line.rfind("OTA installation of the enterprise companion app "
                   "completed with result: ",
                   0) == 0) {
      steps.push_back(line);
    }
  }
  // Whatever the install's result (the server may or may not be reached
  // from the test's own registry), the fetch follows it.
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0],
            "Starting an OTA installation of the enterprise companion app.");
  // Checks up to the "k" with which the result's name begins and leaves the rest open, since the
  // outcome of the install is not what is tested.
  EXPECT_EQ(steps[1].rfind("OTA installation of the enterprise companion app "
                           "completed with result: k",
                           0),
            0u);
  // Registered at 0.0.0.0 for the update client to install afresh.
  EXPECT_EQ(env_.persisted_data()
                .GetProductVersion(kEnterpriseCompanionAppId)
                .GetString(),
            "0.0.0.0");
  // No valid version yet: the next fetch tries again.
  capture.lines.clear();
  EXPECT_EQ(FetchPolicies(*core), kErrorPolicyFetchNoConnection);
  bool again = false;
  for (const auto& [severity, line] : capture.lines)
    again |= line ==
             "Starting an OTA installation of the enterprise "
             "companion app.";
  EXPECT_TRUE(again);
}

TEST_F(UpdateServiceCompanionTest, RegisteredCompanionIsNotInstalledAgain) {
  ASSERT_TRUE(storage_->StoreDmToken("dm-token"));
  RegistrationRequest request;
  request.app_id = kEnterpriseCompanionAppId;
  request.version = "1.0";
  env_.persisted_data().RegisterApp(request);
  auto core = base::MakeSharedRef<UpdateServiceImplImpl>(env_.config());
  test::ScopedVerboseLogging verbose;
  base::test::ScopedLogCapture capture;
  EXPECT_EQ(FetchPolicies(*core), kErrorPolicyFetchNoConnection);
  for (const auto& [severity, line] : capture.lines)
    EXPECT_NE(line, "MaybeInstallEnterpriseCompanionAppOTA");
}

TEST(InstallSettingsTest, ReadsVersionAndSourceLeniently) {
  // The two fields are judged separately: a version that does not parse, or a value of the wrong
  // type, drops that field alone, as in the row that keeps "y". Comments and trailing commas are
  // accepted. Empty text, null, an array and an object without its closing brace give neither
  // field.
  const struct {
    std::string text;
    std::string version;
    std::string source;
  } kCases[] = {
      {R"({"installer_version":"1.2.3.4","installsource":"x"})", "1.2.3.4",
       "x"},
      {"{/* comment */ \"installer_version\": \"2.0\",}", "2.0", ""},
      {R"({"installer_version":"not a version","installsource":"y"})", "", "y"},
      {R"({"installer_version":5,"installsource":["z"]})", "", ""},
      {"", "", ""},
      {"null", "", ""},
      {"[\"installer_version\"]", "", ""},
      {"{\"installer_version\":\"1.0\"", "", ""},
  };
  for (const auto& c : kCases) {
    const InstallSettings settings = ParseInstallSettings(c.text);
    // GetString is called only on a valid version; an invalid one is written as "" to match the
    // table.
    EXPECT_EQ(settings.installer_version.IsValid()
                  ? settings.installer_version.GetString()
                  : "",
              c.version)
        << c.text;
    EXPECT_EQ(settings.install_source, c.source) << c.text;
  }
}

// Damaged settings texts each give a version and a source or none, and a
// source only when the text holds it.
TEST(InstallSettingsTest, DamagedTextsGiveAnAnswerOrNone) {
  // Holds both keys along with nested data and an escape sequence, so the damage also hits parts
  // of the JSON that the parser must get through without using them.
  const std::string seed =
      R"({"installer_version": "1.2.3.4", "installsource": "sideload",)"
      R"( "other": {"nested": [1, 2, {"x": "\u00e9"}]}})";
  // A small generator with a fixed start makes every run produce the same mutants, so a failing
  // index can be reproduced. Unsigned arithmetic wraps without undefined behaviour, and the shift
  // drops the lowest bits, which repeat after short periods in this kind of generator.
  uint32_t state = 12345;
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return state >> 8;
  };
  int with_version = 0;
  int without = 0;
  for (int i = 0; i < 5000; ++i) {
    std::string text = seed;
    // Between one and four edits. Few edits leave many texts readable, while several together
    // usually break them, so both kinds turn up.
    const int edits = 1 + next() % 4;
    for (int e = 0; e < edits; ++e) {
      // An earlier edit may have emptied the text, and a remainder by zero would be undefined,
      // hence position 0 in that case.
      const size_t at = text.empty() ? 0 : next() % text.size();
      // Five kinds of damage: flip one bit, cut off the rest, insert a NUL byte, repeat up to 15
      // bytes in place, or delete one to eight bytes. substr and erase stop at the end of the
      // text, so the lengths need no check.
      switch (next() % 5) {
        case 0:
          if (!text.empty())
            text[at] = static_cast<char>(text[at] ^ (1 << (next() % 8)));
          break;
        case 1:
          text.resize(at);
          break;
        case 2:
          text.insert(at, 1, '\0');
          break;
        case 3:
          text.insert(at, text.substr(at, next() % 16));
          break;
        default:
          if (!text.empty())
            text.erase(at, 1 + next() % 8);
          break;
      }
    }
    const InstallSettings settings = ParseInstallSettings(text);
    // A value must come from the text: if a source is returned, its quoted key has to be there.
    // This would catch a parser that returned something left over or made up for damaged input.
    if (!settings.install_source.empty()) {
      EXPECT_NE(text.find("\"installsource\""), std::string::npos) << i;
    }
    if (settings.installer_version.IsValid()) {
      EXPECT_NE(text.find("\"installer_version\""), std::string::npos) << i;
    }
    (settings.installer_version.IsValid() ? with_version : without)++;
  }
  // Both verdicts occur among the mutants.
  EXPECT_GT(with_version, 0);
  // Without these two counts the loop could pass while testing one side only, for example if each
  // mutant were rejected.
  EXPECT_GT(without, 0);
}

TEST(InstallSettingsTest, CompressedPackagesAreKnownByTheirName) {
  // The name must end in both parts, ".crx3" and ".xz", in either case. One part alone is not
  // enough, and "app.crx.xz" fails because the 3 is missing. The files need not exist, since the
  // name alone decides.
  EXPECT_TRUE(IsCrxXzFile(base::FilePath(L"C:\\d\\app.crx3.xz")));
  EXPECT_TRUE(IsCrxXzFile(base::FilePath(L"C:\\d\\APP.CRX3.XZ")));
  EXPECT_FALSE(IsCrxXzFile(base::FilePath(L"C:\\d\\app.crx3")));
  EXPECT_FALSE(IsCrxXzFile(base::FilePath(L"C:\\d\\app.xz")));
  EXPECT_FALSE(IsCrxXzFile(base::FilePath(L"C:\\d\\app.crx.xz")));
  EXPECT_FALSE(IsCrxXzFile(base::FilePath(L"C:\\d\\app.exe")));
}

}  // namespace
}  // namespace updater
