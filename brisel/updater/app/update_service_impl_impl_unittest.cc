#include "brisel/updater/app/update_service_impl_impl.h"

#include <windows.h>

#include <map>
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
#include "base/time/time.h"
#include "base/values.h"
#include "base/win/registry.h"
#include "brisel/updater/app/error_to_text.h"
#include "brisel/updater/app/test/service_test_environment.h"
#include "brisel/updater/app_ids.h"
#include "brisel/updater/configuration/persisted_data.h"
#include "brisel/updater/event_history.h"
#include "brisel/updater/policy/group_policy_manager.h"
#include "brisel/updater/registration_data.h"
#include "brisel/updater/test/event_history_test_util.h"
#include "brisel/updater/test/scoped_updater_registry.h"
#include "brisel/updater/update_service.h"
#include "components/prefs/pref_service.h"
#include "components/update_client/crx_update_item.h"
#include "components/update_client/test/local_update_server.h"
#include "components/update_client/test/served_files.h"
#include "components/update_client/update_client.h"
#include "crypto/sha2.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

using Result = UpdateService::Result;
using Priority = UpdateService::Priority;
using State = UpdateState::State;
using SameVersion = UpdateService::PolicySameVersionUpdate;

base::FilePath TestDataDir() {
  return base::FilePath(base::ConvertUTF8ToWide(INSTALLER_TEST_DATA_DIR));
}

// The history's names of the states, by value.
constexpr const char* kStateNames[] = {
    "UNKOWN",           "NOT_STARTED", "CHECKING_FOR_UPDATES",
    "UPDATE_AVAILABLE", "DOWNLOADING", "INSTALLING",
    "UPDATED",          "NO_UPDATE",   "UPDATE_ERROR",
    "DECOMPRESSING",    "PATCHING"};

// What one operation reported.
struct Outcome {
  std::vector<UpdateState> states;
  std::optional<Result> result;
  // The result came inside the call.
  bool answered_inside_call = false;

  std::vector<State> StateValues() const {
    std::vector<State> values;
    for (const UpdateState& state : states)
      values.push_back(state.state);
    return values;
  }
};

// The records of `type` in the history, START and END by event id.
std::map<std::string, std::map<std::string, base::Value::Dict>> HistoryPairs(
    const base::FilePath& history,
    const std::string& type) {
  test::WaitForBlockingTasks();
  std::map<std::string, std::map<std::string, base::Value::Dict>> pairs;
  for (base::Value::Dict& record : test::ReadHistoryRecords(history)) {
    if (*record.FindString("eventType") != type)
      continue;
    const std::string id = *record.FindString("eventId");
    const std::string bound = *record.FindString("bound");
    pairs[id][bound] = std::move(record);
  }
  return pairs;
}

class UpdateServiceCheckTest : public testing::Test {
 protected:
  explicit UpdateServiceCheckTest(bool redirect_registry = true)
      : env_(redirect_registry) {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(env_.SetUp(UpdaterScope::kUser, Overrides()));
    ASSERT_TRUE(history_dir_.CreateUniqueTempDir());
    history_ = history_dir_.GetPath().Append(L"updater_history.jsonl");
    OpenHistoryFile(history_, 1024 * 1024, UpdaterScope::kUser);
  }

  void TearDown() override {
    test::WaitForBlockingTasks();
    test::CloseHistoryFile();
  }

  virtual ExternalConstantsOverrides Overrides() {
    // Group policy is read on a managed machine only.
    return {.crx_format_requirement = 0, .is_machine_managed = true};
  }

  base::SharedRef<UpdateServiceImplImpl> MakeCore() {
    return base::MakeSharedRef<UpdateServiceImplImpl>(env_.config());
  }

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
    auto outcome = std::make_unique<Outcome>();
    bool in_call = true;
    call(base::BindRepeating(
             [](Outcome* out, const UpdateState& state) {
               out->states.push_back(state);
             },
             outcome.get()),
         base::BindOnce(
             [](Outcome* out, const bool* in_call, Result result) {
               out->result = result;
               out->answered_inside_call = *in_call;
             },
             outcome.get(), &in_call));
    in_call = false;
    EXPECT_TRUE(env_.RunUntil([&] { return outcome->result.has_value(); }));
    env_.RunUntilIdle();
    return *outcome;
  }

  Outcome Check(UpdateServiceImplImpl& core,
                const std::string& app_id,
                Priority priority) {
    return Run([&](UpdateService::StateChangeCallback states,
                   UpdateService::Callback done) {
      core.CheckForUpdate(app_id, priority, SameVersion::kNotAllowed, "en",
                          std::move(states), std::move(done));
    });
  }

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

TEST_F(UpdateServiceCheckTest, InvalidIdsAreRefusedBeforeAnyWork) {
  auto core = MakeCore();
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
  ASSERT_EQ(pairs.size(), 1u);
  auto& pair = pairs.begin()->second;
  EXPECT_EQ(*pair["START"].FindString("appId"), app_id);
  EXPECT_EQ(*pair["START"].FindString("priority"), "BACKGROUND");
  EXPECT_EQ(*pair["END"].FindString("result"), "INVALID_ARGUMENT");
}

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
        EXPECT_EQ(state.installer_text,
                  ErrorToText(7, *c.refusal, 0, "en", ""));
        EXPECT_FALSE(state.installer_text.empty());
      } else {
        // The update client was asked: it reports its own states.
        EXPECT_EQ(outcome.states[0].state, State::kCheckingForUpdates);
        EXPECT_NE(outcome.states.back().error_code,
                  kErrorAppUpdateDisabledByPolicy);
        EXPECT_NE(outcome.states.back().error_code,
                  kErrorAppUpdateDisabledByPolicyManual);
      }
    }
  }
}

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
    std::optional<Result> result;
    MakeUpdateClientCallback(
        base::BindOnce([](std::optional<Result>* out, Result r) { *out = r; },
                       &result))
        .Run(c.error);
    EXPECT_EQ(result, c.result) << static_cast<int>(c.error);
  }
}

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
  EXPECT_EQ(states[0].installer_text, ErrorToText(1, 12007, 0, "en", ""));
  EXPECT_EQ(states[1].installer_text, "Disk full");
  EXPECT_EQ(states[1].installer_cmd_line, "app.exe --after");
}

TEST_F(UpdateServiceCheckTest, FailedNewInstallForgetsTheApp) {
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

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(UpdateServiceCheckTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(files_.Start());
  }

  // A core whose update server answers with `controls`.
  base::SharedRef<UpdateServiceImplImpl> MakeCoreWith(
      const std::string& controls) {
    ExternalConstantsOverrides overrides = Overrides();
    overrides.update_urls =
        std::vector<url::Url>{url::Url(env_.server().Https(controls))};
    return base::MakeSharedRef<UpdateServiceImplImpl>(
        env_.MakeConfigurator(std::move(overrides)));
  }

  // Controls that offer 2.0 as the test installer package, which writes
  // "pv" for `app_id` and exits with `exit_code`.
  std::string OfferInstaller(const std::string& app_id, int exit_code) {
    std::string bytes;
    EXPECT_TRUE(
        base::ReadFileContents(TestDataDir().Append(L"exe_app.crx3"), &bytes));
    const std::string url = files_.Serve("package.crx3", bytes);
    const std::string arguments =
        "--app=" + app_id + " --pv=2.0 --exit=" + std::to_string(exit_code);
    return update_client::test::OfferControls(
               url, static_cast<int64_t>(bytes.size()),
               base::HexEncodeLower(crypto::Sha256HashString(bytes))) +
           "&update_path=installer.exe&update_arguments=" +
           base::EscapeUrlComponent(arguments, false);
  }

  update_client::test::ServedFiles files_;
};

TEST_F(UpdateServiceServerTest, CheckReportsNoUpdateAndAsksAsOnDemand) {
  const std::string app_id = env_.NewAppId();
  Register(app_id, "1.0");
  auto core = MakeCore();
  const Outcome outcome = Check(*core, app_id, Priority::kForeground);
  EXPECT_EQ(outcome.result, Result::kSuccess);
  EXPECT_EQ(outcome.StateValues(),
            (std::vector<State>{State::kCheckingForUpdates, State::kNoUpdate}));
  const std::vector<base::Value::Dict> log = env_.server().Log();
  ASSERT_EQ(log.size(), 1u);
  const std::string* body = log[0].FindString("body");
  ASSERT_TRUE(body);
  EXPECT_NE(body->find("\"installsource\":\"ondemand\""), std::string::npos)
      << *body;
  // A background check names no install source.
  const Outcome background = Check(*core, app_id, Priority::kBackground);
  EXPECT_EQ(background.result, Result::kSuccess);
  const std::vector<base::Value::Dict> log2 = env_.server().Log();
  ASSERT_EQ(log2.size(), 2u);
  EXPECT_EQ(log2[1].FindString("body")->find("ondemand"), std::string::npos);
}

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
  EXPECT_EQ(env_.persisted_data().GetProductVersion(app_id).GetString(), "2.0");

  auto pairs = HistoryPairs(history_, "UPDATE");
  ASSERT_EQ(pairs.size(), 1u);
  auto& pair = pairs.begin()->second;
  EXPECT_EQ(*pair["START"].FindString("priority"), "FOREGROUND");
  EXPECT_EQ(*pair["END"].FindString("nextVersion"), "2.0");
  EXPECT_EQ(*pair["END"].FindString("result"), "SUCCESS");
  const base::Value::List* recorded = pair["END"].FindList("updateStates");
  ASSERT_TRUE(recorded);
  ASSERT_EQ(recorded->size(), outcome.states.size());
  for (size_t i = 0; i < recorded->size(); ++i) {
    const base::Value::Dict& entry = (*recorded)[i].GetDict();
    EXPECT_EQ(*entry.FindString("state"),
              kStateNames[static_cast<int>(outcome.states[i].state)]);
    EXPECT_TRUE(entry.FindString("deviceUptime"));
  }
  EXPECT_FALSE(pair["END"].contains("errors"));
}

TEST_F(UpdateServiceServerTest, FailedUpdateRecordsTheInstallersError) {
  const std::string app_id = env_.NewAppId();
  Register(app_id, "1.0");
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
  const base::Value::List* errors =
      pairs.begin()->second["END"].FindList("errors");
  ASSERT_TRUE(errors);
  const base::Value::Dict& error = errors->back().GetDict();
  EXPECT_EQ(error.FindInt("category"), 7);
  EXPECT_EQ(error.FindInt("code"), 1603);
}

TEST_F(UpdateServiceServerTest, UpdateAllRecordsEveryAppAndLastChecked) {
  const std::vector<std::string> apps = {env_.NewAppId(), env_.NewAppId()};
  for (const std::string& app : apps)
    Register(app, "1.0");
  env_.DeleteAppKeysAtEnd(kUpdaterAppId);
  Register(kUpdaterAppId, "1.0");
  env_.persisted_data().SetLastChecked(base::Time());

  // Every app answered, none updated: a success.
  const Outcome outcome = UpdateAll(*MakeCore());
  EXPECT_EQ(outcome.result, Result::kSuccess);
  const base::Time checked = env_.persisted_data().GetLastChecked();
  EXPECT_FALSE(checked.is_null());

  // The check itself fails: "last_checked" stays.
  const Outcome failed = UpdateAll(*MakeCoreWith("status=500"));
  EXPECT_EQ(failed.result, Result::kUpdateCheckFailed);
  EXPECT_EQ(env_.persisted_data().GetLastChecked(), checked);

  auto pairs = HistoryPairs(history_, "UPDATE");
  ASSERT_EQ(pairs.size(), 6u);
  std::map<std::string, int> results;
  std::map<std::string, int> apps_seen;
  for (auto& [id, pair] : pairs) {
    ASSERT_EQ(pair.size(), 2u) << id;
    EXPECT_EQ(*pair["START"].FindString("priority"), "BACKGROUND");
    ++apps_seen[*pair["START"].FindString("appId")];
    ++results[*pair["END"].FindString("result")];
    // Each app's own states are in its record.
    const base::Value::List* states = pair["END"].FindList("updateStates");
    ASSERT_TRUE(states);
    EXPECT_FALSE(states->empty());
  }
  EXPECT_EQ(results, (std::map<std::string, int>{{"SUCCESS", 3},
                                                 {"UPDATE_CHECK_FAILED", 3}}));
  EXPECT_EQ(apps_seen.size(), 3u);
}

}  // namespace
}  // namespace updater
