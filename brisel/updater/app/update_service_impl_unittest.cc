/*
 * Exercises the updater's service at two levels over one test environment: the core, built
 * straight from the environment's configurator, and the front, which here refuses update calls
 * while an agreement is outstanding or the machine is in OEM mode. Service calls take a completion
 * that writes into an optional on the test's stack; a test then spins the environment's loop until
 * it is filled, or looks at once where answering inside the call is what is being tested. Effects
 * are read back from persisted data, prefs, captured log lines and ping events. Hook slots and the
 * scope variable outlive a single object, so a test that sets them also resets them.
 */
#include "brisel/updater/app/update_service_impl.h"

#include <windows.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/files/file_util.h"
#include "base/functional/bind.h"
#include "base/json/json_reader.h"
#include "base/logging.h"
#include "base/rand_util.h"
#include "base/run_loop.h"
#include "base/task/current_task_runner.h"
#include "base/test/scoped_log_capture.h"
#include "base/time/time.h"
#include "base/values.h"
#include "brisel/updater/app/maker_service_hooks.h"
#include "brisel/updater/app/test/service_test_environment.h"
#include "brisel/updater/app/update_service_impl_impl.h"
#include "brisel/updater/app_ids.h"
#include "brisel/updater/configuration/persisted_data.h"
#include "brisel/updater/registration_data.h"
#include "brisel/updater/test/scoped_updater_registry.h"
#include "brisel/updater/update_service.h"
#include "brisel/updater/updater_helper.h"
#include "brisel/updater/util/app_registry.h"
#include "brisel/updater/util/util.h"
#include "components/prefs/pref_service.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

constexpr char kApp1[] = "{0d6e2b1c-0000-4000-8000-000000000146}";
constexpr char kApp2[] = "{0d6e2b1c-0000-4000-8000-000000000246}";

// The process runs in the system scope while it lives.
class ScopedSystemScope {
 public:
  // The scope is switched through the process environment, so services that already exist are
  // affected as well as ones created later.
  ScopedSystemScope() {
    ::SetEnvironmentVariableW(L"BKFDUpdateIsMachine", L"1");
  }
  // A null value deletes the variable instead of leaving it empty, so later tests find it unset.
  ~ScopedSystemScope() {
    ::SetEnvironmentVariableW(L"BKFDUpdateIsMachine", nullptr);
  }
};

// Compares whole messages, so a line with a prefix or trailing text does not match. The capture
// must have been alive while the line was logged.
bool Logged(const base::test::ScopedLogCapture& capture,
            const std::string& text) {
  for (const auto& [severity, line] : capture.lines) {
    if (line == text) {
      return true;
    }
  }
  return false;
}

// The fixed "stable" and "BRND" are what GetAppStatesListsEveryRegistration expects to read back,
// so changing them here means changing them there.
RegistrationRequest Registration(const std::string& app_id,
                                 const std::string& version) {
  RegistrationRequest request;
  request.app_id = app_id;
  request.version = version;
  request.ap = "stable";
  request.brand_code = "BRND";
  return request;
}

class UpdateServiceTest : public testing::Test {
 protected:
  // Tests that read pings back use the real registry: a redirected one
  // hides the test server's certificate authority from WinHTTP.
  explicit UpdateServiceTest(bool redirect_registry = true)
      : env_(redirect_registry) {}

  // A fatal failure inside the environment's SetUp only returns from that function. The macro
  // passes it on, and gtest then skips the test body instead of running it on a half-built
  // environment.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(env_.SetUp()); }

  // The core shares the environment's configurator, which is why tests can prepare and inspect its
  // state through env_ without asking the core.
  base::SharedRef<UpdateServiceImplImpl> MakeCore() {
    return base::MakeSharedRef<UpdateServiceImplImpl>(env_.config());
  }

  // Runs the service's call with a completion that stores its answer, and
  // the loop until it came.
  template <typename T, typename Call>
  std::optional<T> Answer(Call call) {
    // The completion holds a raw pointer to this local, so the wait below has to come before the
    // return. If the wait gives up, the expectation fails and the caller gets an empty optional.
    std::optional<T> answer;
    call(base::BindOnce([](std::optional<T>* out, T value) { *out = value; },
                        &answer));
    EXPECT_TRUE(env_.RunUntil([&] { return answer.has_value(); }));
    return answer;
  }

  // Turns the asynchronous registration into a plain status. A missing answer becomes -100, which
  // differs from the 0 and 1 that the tests expect, so it cannot pass for a real status.
  int Register(UpdateService& service, const RegistrationRequest& request) {
    return Answer<int>([&](base::OnceCallback<void(int)> done) {
             service.RegisterApp(request, std::move(done));
           })
        .value_or(-100);
  }

  test::ServiceTestEnvironment env_;
};

TEST_F(UpdateServiceTest, GetVersionAnswersTheUpdatersOwnVersion) {
  auto core = MakeCore();
  std::optional<std::string> version;
  core->GetVersion(
      base::BindOnce([](std::optional<std::string>* out,
                        const base::Version& v) { *out = v.GetString(); },
                     &version));
  // Posted, never inside the call.
  EXPECT_FALSE(version);
  // Fatal, because the next line dereferences the optional.
  ASSERT_TRUE(env_.RunUntil([&] { return version.has_value(); }));
  EXPECT_EQ(*version, "152.4.0.30");
}

class UpdateServicePingTest : public UpdateServiceTest {
 protected:
  UpdateServicePingTest() : UpdateServiceTest(/*redirect_registry=*/false) {}
  // Runs even when a test stopped at a failed ASSERT, so a requirement set by a table row or by
  // the periodic run test does not stay behind in the unredirected state.
  void TearDown() override { env_.persisted_data().SetEulaRequired(false); }
};

// Each row registers one application and compares four effects: the stored registration, its
// version, the had_apps pref and the number of pings. Rows run in order on one core, and the last
// depends on the one before it.
TEST_F(UpdateServicePingTest, RegisterAppStoresAndPingsOnlyFirstRealInstalls) {
  auto core = MakeCore();
  test::ScopedVerboseLogging verbose;
  const std::string app = env_.NewAppId();
  const struct {
    const char* name;
    RegistrationRequest request;
    bool eula_required;
    // 0 means the registration was accepted, 1 that the application ID was refused. A bad version
    // is not a refusal: "one" still answers 0 and leaves the application registered without a
    // valid version.
    int expected_status;
    bool stored;
    // Empty: no valid version is registered.
    std::string expected_version;
    bool pinged;
    // Independent of the ping: a zero version or an outstanding agreement suppresses the ping but
    // still sets the pref. An invalid ID and the companion leave it unset.
    bool sets_had_apps;
  } cases[] = {
      {"invalid id", Registration("../x", "1.0.0.0"), false, 1, false, "",
       false, false},
      {"zero version", Registration(env_.NewAppId(), "0.0.0.0"), false, 0, true,
       "0.0.0.0", false, true},
      {"unparsable version", Registration(env_.NewAppId(), "one"), false, 0,
       true, "", false, true},
      {"agreement still required", Registration(env_.NewAppId(), "3.0"), true,
       0, true, "3.0", false, true},
      {"the companion", Registration(kEnterpriseCompanionAppId, "5.0"), false,
       0, true, "5.0", false, false},
      {"first real install", Registration(app, "1.0.0.0"), false, 0, true,
       "1.0.0.0", true, true},
      {"registered again", Registration(app, "1.0.0.1"), false, 0, true,
       "1.0.0.1", false, true},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    env_.persisted_data().SetEulaRequired(test_case.eula_required);
    // Once set, the pref would stay true for the following rows and hide whether they set it
    // themselves, so each row starts with it cleared.
    env_.pref_service()->ClearPref("had_apps");
    // Events accumulate over the rows, so a row is judged by the growth since this point and not
    // by the total.
    const size_t pings_before = env_.PingEvents().size();
    base::test::ScopedLogCapture capture;
    EXPECT_EQ(Register(*core, test_case.request), test_case.expected_status);
    EXPECT_EQ(env_.persisted_data().HasApp(test_case.request.app_id),
              test_case.stored);
    const base::Version version =
        env_.persisted_data().GetProductVersion(test_case.request.app_id);
    EXPECT_EQ(version.IsValid() ? version.GetString() : "",
              test_case.expected_version);
    EXPECT_EQ(env_.persisted_data().GetHadApps(), test_case.sets_had_apps);
    const std::vector<test::PingEvent> pings = env_.PingEvents();
    // Fatal, because the checks below call back() on the list, which needs at least one event.
    // With a ping expected, the size is pings_before + 1 and so never zero.
    ASSERT_EQ(pings.size(), pings_before + (test_case.pinged ? 1 : 0));
    if (test_case.pinged) {
      EXPECT_EQ(pings.back().app_id, test_case.request.app_id);
      EXPECT_EQ(pings.back().version, test_case.request.version);
      EXPECT_EQ(pings.back().event.FindInt("eventtype"), 2);
      EXPECT_EQ(pings.back().event.FindInt("eventresult"), 1);
    }
    if (test_case.expected_status == 1) {
      EXPECT_TRUE(Logged(capture, "Refusing to register an invalid app ID: " +
                                      test_case.request.app_id));
    }
  }
  // The companion's ID is a fixed constant and not one from NewAppId, so its registration is taken
  // out by hand to keep it from being found by a later run.
  env_.persisted_data().RemoveApp(kEnterpriseCompanionAppId);
}

TEST_F(UpdateServiceTest, GetAppStatesListsEveryRegistration) {
  auto core = MakeCore();
  // The first registration fills the optional fields as well, so that a field lost between
  // registering and listing shows up. The second keeps the helper's defaults.
  RegistrationRequest first = Registration(kApp1, "1.2.3.4");
  first.version_key = "pv2";
  first.ap_path = base::FilePath(L"C:\\ap.txt");
  first.cohort = "1:ab:";
  ASSERT_EQ(Register(*core, first), 0);
  ASSERT_EQ(Register(*core, Registration(kApp2, "2.0")), 0);
  // An application that only an older updater registered is listed too.
  // (Over-installed versions are pinged to the real server, so their tests
  // are the task's own.)
  constexpr char kLegacyApp[] = "{0d6e2b1c-0000-4000-8000-000000000346}";
  // Written straight to the registry, bypassing RegisterApp, so the core can learn of this
  // application only while it gathers the states.
  test::WriteString(HKEY_CURRENT_USER, GetAppClientsKey(kLegacyApp), L"pv",
                    L"7.0");

  std::optional<std::vector<AppState>> states;
  core->GetAppStates(
      base::BindOnce([](std::optional<std::vector<AppState>>* out,
                        const std::vector<AppState>& s) { *out = s; },
                     &states));
  ASSERT_TRUE(env_.RunUntil([&] { return states.has_value(); }));
  // Fatal, since the checks below index the vector up to 2.
  ASSERT_EQ(states->size(), 3u);
  // The checks rely on order: the two registered applications first, then the one found in the
  // registry.
  const AppState& state = (*states)[0];
  EXPECT_EQ(state.app_id, kApp1);
  EXPECT_EQ(state.version, "1.2.3.4");
  EXPECT_EQ(state.ap, "stable");
  EXPECT_EQ(state.brand_code, "BRND");
  EXPECT_EQ(state.version_key, "pv2");
  EXPECT_EQ(state.ap_path, base::FilePath(L"C:\\ap.txt"));
  EXPECT_EQ(state.cohort, "1:ab:");
  EXPECT_EQ((*states)[1].app_id, kApp2);
  EXPECT_EQ((*states)[1].version, "2.0");
  EXPECT_EQ((*states)[2].app_id, kLegacyApp);
  EXPECT_EQ((*states)[2].version, "7.0");
}

TEST_F(UpdateServiceTest, GetUpdaterStateListsOtherVersionsAndTimes) {
  auto core = MakeCore();
  const std::optional<base::FilePath> install_dir =
      GetInstallDirectory(UpdaterScope::kUser);
  ASSERT_TRUE(install_dir);
  // An empty directory with a version for a name is enough to count as another installed version;
  // no program file is put into it.
  const base::FilePath other = install_dir->Append(L"150.0.0.1");
  ASSERT_TRUE(base::CreateDirectory(other));
  // Two different ages, three hours and one hour, so that swapped fields would be noticed.
  const base::Time checked = base::Time::Now() - base::Hours(3);
  const base::Time started = base::Time::Now() - base::Hours(1);
  env_.persisted_data().SetLastChecked(checked);
  env_.persisted_data().SetLastStarted(started);

  std::optional<UpdaterState> state;
  core->GetUpdaterState(base::BindOnce(
      [](std::optional<UpdaterState>* out, const UpdaterState& s) { *out = s; },
      &state));
  ASSERT_TRUE(env_.RunUntil([&] { return state.has_value(); }));
  // The answer is already copied into state, so the directory can go before the checks, and a
  // failing expectation below does not leave it on disk.
  EXPECT_TRUE(base::DeletePathRecursively(other));
  EXPECT_EQ(state->updater_version, "152.4.0.30");
  EXPECT_NE(std::find(state->installed_versions.begin(),
                      state->installed_versions.end(), "150.0.0.1"),
            state->installed_versions.end());
  // The running version is reported in updater_version and must not be repeated among the
  // installed ones.
  EXPECT_EQ(std::find(state->installed_versions.begin(),
                      state->installed_versions.end(), "152.4.0.30"),
            state->installed_versions.end());
  // Compared for exact equality, so storing the time must not round it, for example to whole
  // seconds.
  EXPECT_EQ(state->last_checked, checked);
  EXPECT_EQ(state->last_started, started);
}

TEST_F(UpdateServiceTest, GetPoliciesJsonIsPrettyJsonOfAllPolicies) {
  auto core = MakeCore();
  std::optional<std::string> json;
  core->GetPoliciesJson(
      base::BindOnce([](std::optional<std::string>* out,
                        const std::string& text) { *out = text; },
                     &json));
  ASSERT_TRUE(env_.RunUntil([&] { return json.has_value(); }));
  std::optional<base::Value> parsed = base::JsonReader::Read(*json, 0, 200);
  ASSERT_TRUE(parsed && parsed->is_dict());
  // Compared as parsed values, so the order of keys and the spacing of the text do not matter
  // here. The layout is checked separately below.
  EXPECT_EQ(*parsed,
            base::Value(env_.config()->GetPolicyService()->GetAllPolicies()));
  // An empty dictionary has no entries to put on lines of their own, so the line break that shows
  // pretty printing is required only when there is at least one policy.
  if (!parsed->GetDict().empty()) {
    EXPECT_NE(json->find("\r\n"), std::string::npos);
  }
}

TEST_F(UpdateServiceTest, FetchPoliciesInTheUserScopeSucceedsAtOnce) {
  auto core = MakeCore();
  test::ScopedVerboseLogging verbose;
  base::test::ScopedLogCapture capture;
  std::optional<int> status;
  core->FetchPolicies(
      UpdateService::kFetchReasonOnDemand,
      base::BindOnce([](std::optional<int>* out, int s) { *out = s; },
                     &status));
  // The loop has not run since the call, so this also proves that the completion ran inside it. An
  // empty optional does not equal 0 and would fail.
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(Logged(capture, "Policy fetch skipped for user updater."));
}

// Rows share one pref store and run in order, so a value written by one row is still there for the
// next. The row "null removes" depends on this: it deletes the "beta" that the first row stored.
TEST_F(UpdateServiceTest, FerrowSetPrefsWritesOnlyAllowedPaths) {
  auto core = MakeCore();
  // Starts from an empty dictionary, so the rows that expect an absent key are not upset by values
  // from elsewhere.
  env_.pref_service()->SetDict("zel_policies", base::Value::Dict());
  const struct {
    const char* name;
    // Paths may arrive nested or as one dotted key, in any case. "ZEL_POLICIES" with
    // "TargetChannel{6655EC75-...}" ends up under zel_policies as "targetchannel{6655ec75-...}",
    // and "zel_identifiers.email" as the key "email" in zel_identifiers.
    const char* json;
    const char* pref;
    const char* key;
    // Null: the key must be absent afterwards.
    const char* expected_json;
    // Separates two ways of not storing a value: the update{...} policy is dropped silently, while
    // a path or application outside the allowlist is dropped with a warning.
    bool warns;
  } cases[] = {
      {"allowed, mixed case",
       R"({"ZEL_POLICIES": {"TargetChannel{6655EC75-DFCC-4CF6-8D9C-43E1495FAA81}": "beta"}})",
       "zel_policies", "targetchannel{6655ec75-dfcc-4cf6-8d9c-43e1495faa81}",
       R"("beta")", false},
      {"allowed as one dotted key",
       R"({"zel_identifiers.email": "a@example.com"})", "zel_identifiers",
       "email", R"("a@example.com")", false},
      {"allowed, not text",
       R"({"zel_policies": {"zeldelay{00000000-0000-0000-0000-000000000000}": 7}})",
       "zel_policies", "zeldelay{00000000-0000-0000-0000-000000000000}", "7",
       false},
      {"null removes",
       R"({"zel_policies": {"targetchannel{6655ec75-dfcc-4cf6-8d9c-43e1495faa81}": null}})",
       "zel_policies", "targetchannel{6655ec75-dfcc-4cf6-8d9c-43e1495faa81}",
       nullptr, false},
      {"ignored update policy",
       R"({"zel_policies": {"update{6655ec75-dfcc-4cf6-8d9c-43e1495faa81}": 0}})",
       "zel_policies", "update{6655ec75-dfcc-4cf6-8d9c-43e1495faa81}", nullptr,
       false},
      {"unknown path", R"({"zel_policies": {"installdefault": 0}})",
       "zel_policies", "installdefault", nullptr, true},
      {"unknown application",
       R"({"zel_policies": {"targetchannel{0d6e2b1c-0000-4000-8000-000000000146}": "x"}})",
       "zel_policies", "targetchannel{0d6e2b1c-0000-4000-8000-000000000146}",
       nullptr, true},
      {"target version prefix",
       R"({"zel_policies": {"targetversionprefix{c797701e-036c-423a-87f0-6a19451a0848}": "120."}})",
       "zel_policies",
       "targetversionprefix{c797701e-036c-423a-87f0-6a19451a0848}", R"("120.")",
       false},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    std::optional<base::Value> prefs =
        base::JsonReader::Read(test_case.json, 0, 200);
    ASSERT_TRUE(prefs);
    base::test::ScopedLogCapture capture;
    std::optional<int> status;
    core->FerrowSetPrefs(
        std::move(*prefs),
        base::BindOnce([](std::optional<int>* out, int s) { *out = s; },
                       &status));
    // Success is answered even for rows whose path is rejected; only the log and the store tell
    // the difference. The answer must also come inside the call, as the loop is not run.
    EXPECT_EQ(status, 0);
    // Find takes the key literally, so the lookup succeeds only if the name was stored in lower
    // case and without its dotted prefix. The pointer refers into the pref store and is used
    // before the next row changes it.
    const base::Value* stored =
        env_.pref_service()->GetDict(test_case.pref).Find(test_case.key);
    if (test_case.expected_json) {
      ASSERT_TRUE(stored);
      EXPECT_EQ(*stored,
                *base::JsonReader::Read(test_case.expected_json, 0, 200));
    } else {
      EXPECT_FALSE(stored);
    }
    bool warned = false;
    // Both severity and the start of the line must match. The rest of the line is left open
    // because it varies with the rejected path.
    for (const auto& [severity, line] : capture.lines) {
      warned |= severity == logging::LOGGING_WARNING &&
                line.rfind("Pref not in allowlist: ", 0) == 0;
    }
    EXPECT_EQ(warned, test_case.warns);
  }
}

// A hook with or without a telemetry export, which keeps what it emits.
class EmittingHelper : public UpdaterHelper, public OtelLogRecordSink {
 public:
  explicit EmittingHelper(bool has_export) : has_export_(has_export) {}
  void OnLoggingInitialized() override {}
  void SetDeviceCrashKey() override {}
  void SetIdentityCrashKeys(prefs::PrefService*) override {}
  void OnUpdateContextCreated(update_client::Configurator&,
                              const update_client::UpdateContext&) override {}
  void OnUpdateServiceCreated(base::SharedRef<UpdateService> service,
                              NetworkFetcherCreateCallback callback,
                              prefs::PrefService*) override {
    // Keeps a reference, so the service stays alive through the helper until ReleaseUpdateService
    // drops it or the helper dies.
    service_ = std::move(service);
    fetcher_callback_ = std::move(callback);
  }
  void OnAppShutdown(base::OnceClosure done) override { std::move(done).Run(); }
  void ReleaseUpdateService() override { service_ = nullptr; }
  // The helper is its own sink. Returning null stands for a hook that is installed but has no
  // export, which the service must answer like having no hook at all.
  OtelLogRecordSink* GetOtelLoggerHolder() override {
    return has_export_ ? this : nullptr;
  }
  void EmitOtelLogRecords(const base::Value::List& messages) override {
    // The list belongs to the caller and is passed by const reference, so a deep copy is needed to
    // inspect it after the call.
    emitted.push_back(messages.Clone());
  }

  std::vector<base::Value::List> emitted;
  base::SharedRef<UpdateService> service_;
  NetworkFetcherCreateCallback fetcher_callback_;

 private:
  const bool has_export_;
};

// Puts a helper into the slot for a scope without owning it. Declare it after the helper:
// destruction runs in reverse, so the slot is emptied before the helper goes away.
class ScopedHelperSlot {
 public:
  explicit ScopedHelperSlot(UpdaterHelper* helper) { SetUpdaterHelper(helper); }
  ~ScopedHelperSlot() { SetUpdaterHelper(nullptr); }
};

// A valid entry whose message_start skips a prefix: "[x] " is 4 characters long, so offset 4 of
// the 9 characters in str is the "h" of "hello".
constexpr char kGoodMessage[] =
    R"({"severity": 1, "file": "a.cc", "line": 3, "message_start": 4,
        "str": "[x] hello"})";

int SendLogMessages(UpdateServiceImplImpl& core, base::Value messages) {
  std::optional<int> status;
  core.FerrowSendLogMessages(
      std::move(messages),
      base::BindOnce([](std::optional<int>* out, int s) { *out = s; },
                     &status));
  // Answered inside the call.
  EXPECT_TRUE(status);
  // -100 is none of the service's answers 0, -1 and 74101, so a completion that did not run cannot
  // be taken for one of them.
  return status.value_or(-100);
}

// Three answers are told apart: 0 for an accepted list, 74101 for a malformed one and -1 for a
// good list with nowhere to send it. Validation comes first, so a malformed list gets 74101
// whether or not a hook is present.
TEST_F(UpdateServiceTest, FerrowSendLogMessagesChecksEveryEntryFirst) {
  auto core = MakeCore();
  const struct {
    const char* name;
    std::string json;
    // Also the expected answer for a hook without an export. An empty list is 0 even here, since
    // there is nothing to deliver.
    int without_hook;
    // message_start may equal the length of str but not exceed it: for "123456789", 9 is accepted
    // as an empty message and 10 is refused. One bad entry refuses the whole list, including good
    // entries before it.
    int with_export;
  } cases[] = {
      {"empty list", "[]", 0, 0},
      {"one good entry", std::string("[") + kGoodMessage + "]", -1, 0},
      {"start at the end of str",
       R"([{"severity": 0, "file": "", "line": 0, "message_start": 9,
            "str": "123456789"}])",
       -1, 0},
      {"start beyond str",
       R"([{"severity": 0, "file": "", "line": 0, "message_start": 10,
            "str": "123456789"}])",
       74101, 74101},
      {"negative start",
       R"([{"severity": 0, "file": "", "line": 0, "message_start": -1,
            "str": "x"}])",
       74101, 74101},
      {"line as text",
       R"([{"severity": 0, "file": "", "line": "1", "message_start": 0,
            "str": "x"}])",
       74101, 74101},
      {"severity as double",
       R"([{"severity": 1.5, "file": "", "line": 1, "message_start": 0,
            "str": "x"}])",
       74101, 74101},
      {"missing file",
       R"([{"severity": 0, "line": 1, "message_start": 0, "str": "x"}])", 74101,
       74101},
      {"good then bad",
       std::string("[") + kGoodMessage + R"(, {"severity": 0}])", 74101, 74101},
      {"entry not a dictionary", R"([1])", 74101, 74101},
      {"not a list", R"({"severity": 0})", 74101, 74101},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    std::optional<base::Value> messages =
        base::JsonReader::Read(test_case.json, 0, 200);
    ASSERT_TRUE(messages);
    // First round with no helper in the slot. The list is cloned for each of the three rounds
    // because the call consumes its argument.
    EXPECT_EQ(SendLogMessages(*core, messages->Clone()),
              test_case.without_hook);
    {
      EmittingHelper helper(/*has_export=*/true);
      ScopedHelperSlot slot(&helper);
      EXPECT_EQ(SendLogMessages(*core, messages->Clone()),
                test_case.with_export);
      // Only a list that passed whole reaches the emitter.
      if (test_case.with_export == 0 && !messages->GetList().empty()) {
        // One call hands over the whole list at once, not one call per entry. The condition above
        // tests the status first, so GetList is not reached for the row that is not a list.
        ASSERT_EQ(helper.emitted.size(), 1u);
        EXPECT_EQ(helper.emitted[0], messages->GetList());
      } else {
        EXPECT_TRUE(helper.emitted.empty());
      }
    }
    {
      EmittingHelper helper(/*has_export=*/false);
      ScopedHelperSlot slot(&helper);
      EXPECT_EQ(SendLogMessages(*core, messages->Clone()),
                test_case.without_hook);
    }
  }
}

// Damaged lists from the service's peers: every one gets one of the three
// answers, and a list the emitter is given is one whose every entry passes.
TEST_F(UpdateServiceTest, FerrowSendLogMessagesMutations) {
  auto core = MakeCore();
  EmittingHelper helper(/*has_export=*/true);
  ScopedHelperSlot slot(&helper);
  const std::string seed =
      std::string("[") + kGoodMessage + ", " + kGoodMessage + "]";
  // Counts by answer: index 0 for status 0, index 1 for 74101 and index 2 for -1.
  int answered[3] = {};
  for (int i = 0; i < 3000; ++i) {
    std::string text = seed;
    // RandomDouble is taken to lie in [0, 1), so truncation gives 1 to 4 edits. For example, 0.8
    // gives 1 + 3.2 = 4.2, hence 4.
    const int edits = 1 + base::RandomDouble() * 4;
    for (int e = 0; e < edits && !text.empty(); ++e) {
      // Truncation keeps the position below the size. The loop condition rules out empty text, for
      // which no valid position would exist.
      const size_t at = base::RandomDouble() * text.size();
      switch (static_cast<int>(base::RandomDouble() * 4)) {
        case 0:
          text[at] = static_cast<char>(base::RandomDouble() * 256);
          break;
        case 1:
          // Removes 1 to 8 characters; erase stops at the end of the text when fewer remain.
          text.erase(at, 1 + base::RandomDouble() * 8);
          break;
        case 2:
          // Inserts one of 18 characters that matter to JSON: ten digits, the minus sign, the
          // quote, both kinds of brackets, the comma and the colon. This keeps many results
          // parsable but wrong in structure or value.
          text.insert(at, std::string(1, "0123456789-\"{}[],:"[static_cast<int>(
                                             base::RandomDouble() * 18)]));
          break;
        default:
          // Repeats up to 29 characters from this position in place, which can duplicate keys,
          // values or parts of entries.
          text.insert(at, text.substr(at, base::RandomDouble() * 30));
      }
    }
    std::optional<base::Value> messages = base::JsonReader::Read(text, 0, 200);
    // Text that no longer parses never becomes a value, so it says nothing about the service's own
    // checks.
    if (!messages) {
      continue;
    }
    // One helper serves all rounds, so what an earlier round emitted has to be dropped before this
    // one is judged.
    helper.emitted.clear();
    const int status = SendLogMessages(*core, std::move(*messages));
    // The damaged text is printed with the failure because the edits are random and the next run
    // will not produce the same input.
    ASSERT_TRUE(status == 0 || status == 74101 || status == -1) << text;
    answered[status == 0 ? 0 : status == 74101 ? 1 : 2]++;
    if (status == 74101) {
      EXPECT_TRUE(helper.emitted.empty()) << text;
    }
    for (const base::Value::List& list : helper.emitted) {
      for (const base::Value& entry : list) {
        const base::Value::Dict& dict = entry.GetDict();
        // FindInt gives no value for a missing key or one of another type, so the assertion below
        // covers both before start is dereferenced.
        const std::optional<int> start = dict.FindInt("message_start");
        ASSERT_TRUE(start && dict.FindString("str")) << text;
        EXPECT_LE(static_cast<size_t>(*start), dict.FindString("str")->size());
        EXPECT_GE(*start, 0);
      }
    }
  }
  // Both verdicts were met; the export never refuses here.
  EXPECT_GT(answered[0], 0);
  EXPECT_GT(answered[1], 0);
  // -1 means there is no export, and this helper has one for the whole test.
  EXPECT_EQ(answered[2], 0);
}

// A task counts as finished when TaskDone is called, not when its closure returns. Each test task
// therefore returns first and reports later, which would expose a queue that starts the next task
// too early.
TEST_F(UpdateServiceTest, QueuedTasksRunOneAtATimeInOrder) {
  auto core = MakeCore();
  std::vector<std::string> runs;
  int running = 0;
  int max_running = 0;
  auto task = [&](const std::string& name) {
    return base::BindOnce(
        [](std::vector<std::string>* runs, int* running, int* max_running,
           UpdateServiceImplImpl* core, std::string name) {
          // Records the start order, then counts the task as running. If two tasks overlapped, the
          // second increment would reach 2 and stay visible in max_running.
          runs->push_back(name);
          *max_running = std::max(*max_running, ++*running);
          // Ends a turn later, as work that replies would.
          base::CurrentSequencedTaskRunner()->PostTask(
              FROM_HERE, base::BindOnce(
                             [](int* running, UpdateServiceImplImpl* core) {
                               // Counted down before TaskDone, so that a task started as a result
                               // of that call does not see this one as still running.
                               --*running;
                               core->TaskDone();
                             },
                             running, core));
        },
        &runs, &running, &max_running, base::Unretained(core.get()), name);
  };
  std::vector<base::OnceClosure> first;
  first.push_back(task("a1"));
  first.push_back(task("a2"));
  core->QueueTasks(std::move(first));
  std::vector<base::OnceClosure> second;
  second.push_back(task("b1"));
  core->QueueTasks(std::move(second));
  // Nothing runs inside the calls.
  EXPECT_TRUE(runs.empty());
  // Waiting for the third start alone would end too soon: running returns to 0 only in the posted
  // reply, which still uses these locals and the core.
  ASSERT_TRUE(env_.RunUntil([&] { return runs.size() == 3 && running == 0; }));
  EXPECT_EQ(runs, (std::vector<std::string>{"a1", "a2", "b1"}));
  EXPECT_EQ(max_running, 1);

  // An empty queue starts the next run's front again.
  std::vector<base::OnceClosure> third;
  third.push_back(task("c1"));
  core->QueueTasks(std::move(third));
  ASSERT_TRUE(env_.RunUntil([&] { return runs.size() == 4 && running == 0; }));
  EXPECT_EQ(runs.back(), "c1");
}

// The front's agreement and OEM gate.
class UpdateServiceFrontTest : public UpdateServiceTest {
 protected:
  base::SharedRef<UpdateServiceImpl> MakeFront() {
    return UpdateServiceImpl::Create(UpdaterScope::kUser, env_.config());
  }

  // The result and whether it came inside the call.
  std::pair<std::optional<UpdateService::Result>, bool> UpdateAll(
      UpdateService& service) {
    // The update-state callback fails the test if it is invoked, so this helper suits only calls
    // in which no application reports progress.
    std::optional<UpdateService::Result> result;
    service.UpdateAll(
        base::BindRepeating([](const UpdateState&) { ADD_FAILURE(); }),
        base::BindOnce([](std::optional<UpdateService::Result>* out,
                          UpdateService::Result r) { *out = r; },
                       &result));
    // Must be read before the loop runs, since afterwards an answer given inside the call looks
    // the same as a posted one.
    const bool synchronous = result.has_value();
    EXPECT_TRUE(env_.RunUntil([&] { return result.has_value(); }));
    return {result, synchronous};
  }

  // The acceptance is written per application under the machine hive, even though the front under
  // test is created for the user scope.
  void AcceptEula(const std::string& app_id) {
    test::WriteDword(HKEY_LOCAL_MACHINE, GetAppClientStateMediumKey(app_id),
                     L"eulaaccepted", 1);
  }
};

TEST_F(UpdateServiceFrontTest, RefusesUpdatesUntilAnAppAcceptedTheAgreement) {
  auto front = MakeFront();
  // Gives the later acceptance a registered application to belong to, and the state query below
  // one entry to count.
  ASSERT_EQ(Register(*front, Registration(kApp1, "1.0")), 0);
  env_.persisted_data().SetEulaRequired(true);
  test::ScopedVerboseLogging verbose;
  {
    base::test::ScopedLogCapture capture;
    const auto [result, synchronous] = UpdateAll(*front);
    EXPECT_EQ(result, UpdateService::Result::kEulaRequiredOrOemMode);
    EXPECT_TRUE(synchronous);
    EXPECT_TRUE(
        Logged(capture, "UpdateAll rejected (EULA required or OEM mode)."));
  }
  for (const char* operation : {"CheckForUpdate", "Update"}) {
    SCOPED_TRACE(operation);
    base::test::ScopedLogCapture capture;
    std::optional<UpdateService::Result> result;
    auto done = base::BindOnce([](std::optional<UpdateService::Result>* out,
                                  UpdateService::Result r) { *out = r; },
                               &result);
    auto state = base::BindRepeating([](const UpdateState&) { ADD_FAILURE(); });
    // Both operations share the expected answer and log text and differ only in the name at the
    // start of the line, so one loop covers them.
    if (std::string(operation) == "Update") {
      front->Update(kApp1, "", UpdateService::Priority::kForeground,
                    UpdateService::PolicySameVersionUpdate::kNotAllowed, "",
                    state, std::move(done));
    } else {
      front->CheckForUpdate(kApp1, UpdateService::Priority::kForeground,
                            UpdateService::PolicySameVersionUpdate::kNotAllowed,
                            "", state, std::move(done));
    }
    // The loop is not run before this check, so the refusal has to be delivered inside the call.
    EXPECT_EQ(result, UpdateService::Result::kEulaRequiredOrOemMode);
    EXPECT_TRUE(Logged(capture, std::string(operation) +
                                    " rejected (EULA required or OEM mode)."));
  }
  // State queries still answer.
  std::optional<size_t> states;
  front->GetAppStates(
      base::BindOnce([](std::optional<size_t>* out,
                        const std::vector<AppState>& s) { *out = s.size(); },
                     &states));
  ASSERT_TRUE(env_.RunUntil([&] { return states.has_value(); }));
  EXPECT_EQ(*states, 1u);
  // Neither the refused calls nor the query may drop the requirement; otherwise the next check
  // could not show that the acceptance did it.
  EXPECT_TRUE(env_.persisted_data().GetEulaRequired());

  // One application's acceptance clears the requirement on the next call.
  AcceptEula(kApp1);
  const auto [result, synchronous] = UpdateAll(*front);
  // Only the gate is under test, so any result other than the refusal will do.
  EXPECT_NE(result, UpdateService::Result::kEulaRequiredOrOemMode);
  EXPECT_FALSE(env_.persisted_data().GetEulaRequired());
}

TEST_F(UpdateServiceFrontTest, InstallClearsTheAgreementRequirement) {
  auto front = MakeFront();
  env_.persisted_data().SetEulaRequired(true);
  std::optional<UpdateService::Result> installed;
  front->Install(Registration(kApp1, "1.0"), "", "",
                 UpdateService::Priority::kForeground, "",
                 base::BindRepeating([](const UpdateState&) {}),
                 base::BindOnce([](std::optional<UpdateService::Result>* out,
                                   UpdateService::Result r) { *out = r; },
                                &installed));
  // Checked before the loop runs: the requirement is dropped as soon as Install is called, without
  // waiting for the installation or depending on its result.
  EXPECT_FALSE(env_.persisted_data().GetEulaRequired());
  ASSERT_TRUE(env_.RunUntil([&] { return installed.has_value(); }));
  EXPECT_NE(UpdateAll(*front).first,
            UpdateService::Result::kEulaRequiredOrOemMode);
}

TEST_F(UpdateServiceFrontTest, OemModeRefusesOnlyInTheSystemScope) {
  auto front = MakeFront();
  // Installed by the OEM an hour ago.
  const int64_t minutes = (base::Time::Now() - base::Hours(1))
                              .ToDeltaSinceWindowsEpoch()
                              .InMinutes();
  // The time is stored as minutes since the Windows epoch of 1601. That is a little over 220
  // million at present, which fits well within a 32-bit DWORD.
  test::WriteDword(HKEY_LOCAL_MACHINE, kClientsKey, L"OemInstallTime",
                   static_cast<DWORD>(minutes));
  EXPECT_NE(UpdateAll(*front).first,
            UpdateService::Result::kEulaRequiredOrOemMode);
  {
    // The same front and the same registry value are used for both calls, and only the environment
    // variable changes. The gate must therefore look at the scope when it is called and not rely
    // on the one the front was created with.
    ScopedSystemScope system;
    EXPECT_EQ(UpdateAll(*front).first,
              UpdateService::Result::kEulaRequiredOrOemMode);
  }
}

TEST_F(UpdateServicePingTest, RefusedPeriodicRunStillRemovesUninstalledApps) {
  auto front = UpdateServiceImpl::Create(UpdaterScope::kUser, env_.config());
  const std::string gone = env_.NewAppId();
  const std::string installed = env_.NewAppId();
  ASSERT_EQ(Register(*front, Registration(gone, "1.0")), 0);
  ASSERT_EQ(Register(*front, Registration(installed, "1.0")), 0);
  // Only the second application is still installed.
  test::WriteString(HKEY_CURRENT_USER, GetAppClientsKey(installed), L"pv",
                    L"1.0");
  // Set after both registrations, because registering under an outstanding agreement sends no ping
  // and the two expected below would be missing.
  env_.persisted_data().SetEulaRequired(true);
  const size_t pings_before = env_.PingEvents().size();
  // One install ping for each registration. This shows that pings do reach the server in this
  // test, so the unchanged count at the end means something.
  ASSERT_EQ(pings_before, 2u);
  bool done = false;
  front->RunPeriodicTasks(
      base::BindOnce([](bool* out) { *out = true; }, &done));
  ASSERT_TRUE(env_.RunUntil([&] { return done; }));
  EXPECT_FALSE(env_.persisted_data().HasApp(gone));
  // Guards against a cleanup that removes too much: this application has a version under its
  // clients key, the removed one has none.
  EXPECT_TRUE(env_.persisted_data().HasApp(installed));
  // The agreement is still required: no uninstall ping.
  EXPECT_EQ(env_.PingEvents().size(), pings_before);
}

TEST_F(UpdateServiceFrontTest, CheckForUpdateFetchesPoliciesFirst) {
  auto front = MakeFront();
  test::ScopedVerboseLogging verbose;
  base::test::ScopedLogCapture capture;
  std::optional<UpdateService::Result> result;
  front->CheckForUpdate(
      kApp1, UpdateService::Priority::kForeground,
      UpdateService::PolicySameVersionUpdate::kNotAllowed, "",
      base::BindRepeating([](const UpdateState&) {}),
      base::BindOnce([](std::optional<UpdateService::Result>* out,
                        UpdateService::Result r) { *out = r; },
                     &result));
  // Even in the user scope, where the policy fetch answers at once, the check's result must arrive
  // later through the loop.
  EXPECT_FALSE(result);
  ASSERT_TRUE(env_.RunUntil([&] { return result.has_value(); }));
  std::vector<std::string> order;
  // Keeps just the three messages whose order matters and ignores the rest, so additional log
  // lines do not break the test.
  for (const auto& [severity, line] : capture.lines) {
    if (line == "FetchPolicies" || line == "Policy fetch result: 0" ||
        line == std::string("CheckForUpdate: ") + kApp1) {
      order.push_back(line);
    }
  }
  // The check's own preparation fetches once more.
  EXPECT_EQ(order,
            (std::vector<std::string>{"FetchPolicies", "Policy fetch result: 0",
                                      std::string("CheckForUpdate: ") + kApp1,
                                      "FetchPolicies"}));
}

// The maker's fetcher-callback maker in the slot: records the
// configurator it was given.
Configurator* g_fetcher_callback_config = nullptr;

NetworkFetcherCreateCallback RecordFetcherCallbackMaker(
    base::SharedRef<Configurator> config) {
  // A raw pointer kept for comparing identity only; it holds no reference and is not to be
  // dereferenced.
  g_fetcher_callback_config = config.get();
  // The bound configurator reference lives as long as the callback, so the hook can keep the
  // callback and run it after the maker has returned.
  return base::BindRepeating(
      [](base::SharedRef<Configurator> config) {
        return config->GetNetworkFetcherFactory()->Create();
      },
      config);
}

TEST_F(UpdateServiceFrontTest, MakerHookReceivesTheFrontAndSessionIdIsCleared) {
  // Leaves a session ID from a supposed earlier run, so that the empty value found later shows the
  // front cleared it while being created.
  env_.pref_service()->SetString("zel_last_session_id", "{old-session}");
  EmittingHelper helper(/*has_export=*/false);
  ScopedHelperSlot slot(&helper);
  // The maker is consulted while the front is created, so it has to be in its slot before
  // MakeFront. It is taken out right after, which also prepares the second half of the test.
  SetNetworkFetcherCreateCallbackMaker(&RecordFetcherCallbackMaker);
  g_fetcher_callback_config = nullptr;
  auto front = MakeFront();
  SetNetworkFetcherCreateCallbackMaker(nullptr);
  // Compares addresses: the hook must be given the front itself and not the core behind it.
  EXPECT_EQ(helper.service_.get(), front.get());
  // The maker's callback, made for the front's configurator.
  EXPECT_EQ(g_fetcher_callback_config, env_.config().get());
  ASSERT_FALSE(helper.fetcher_callback_.is_null());
  // Running it proves that the callback yields a real fetcher and is not merely set.
  EXPECT_TRUE(helper.fetcher_callback_.Run());
  EXPECT_EQ(env_.pref_service()->GetString("zel_last_session_id"), "");
  // Drops the helper's reference to the first front, so the pointer compared below can only come
  // from the second creation.
  helper.ReleaseUpdateService();

  // Without a maker in the slot the hook gets no callback.
  auto bare = MakeFront();
  EXPECT_EQ(helper.service_.get(), bare.get());
  // ReleaseUpdateService leaves the stored callback alone, so a null one here shows that the hook
  // was called again and was handed an empty callback.
  EXPECT_TRUE(helper.fetcher_callback_.is_null());
  helper.ReleaseUpdateService();
}

}  // namespace
}  // namespace updater
