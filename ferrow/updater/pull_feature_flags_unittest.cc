#include "ferrow/updater/pull_feature_flags.h"

#include <windows.h>

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/functional/bind.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/run_loop.h"
#include "base/strings/utf_string_conversions.h"
#include "base/system/sys_info.h"
#include "base/task/single_thread_task_executor.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/scoped_thread_pool.h"
#include "base/time/time.h"
#include "base/win/registry.h"
#include "brisel/updater/app_ids.h"
#include "brisel/updater/policy/group_policy_manager.h"
#include "brisel/updater/policy/policy_service.h"
#include "brisel/updater/policy/test/cloud_policy_cache.h"
#include "brisel/updater/test/event_history_test_util.h"
#include "brisel/updater/test/scoped_updater_registry.h"
#include "brisel/updater/test/test_external_constants.h"
#include "components/prefs/pref_service.h"
#include "components/winhttp/test/test_server.h"
#include "ferrow/updater/foundation/device_identity.h"
#include "ferrow/updater/foundation/ferrow_updater_feature_flags.h"
#include "ferrow/updater/foundation/test/flag_prefs.h"
#include "ferrow/updater/test/flag_service_log.h"
#include "ferrow/updater/test/test_updater_prefs.h"
#include "gtest/gtest.h"

namespace ferrow {
namespace {

// Keys of the test run's own, in the form the service gives them.
constexpr char kStableKey[] = "mob-00000000-0000-4000-8000-0000000000a1";
// Differs from kStableKey, so that the recorded Authorization header tells which of the two keys a
// channel chose.
constexpr char kPrereleaseKey[] = "mob-00000000-0000-4000-8000-0000000000b2";

// Needs the whole line and the severity to match, so a changed wording fails the test. Severity
// -1, which some callers pass, is verbose level 1 in the logging library.
bool Logged(const base::test::ScopedLogCapture& log,
            logging::LogSeverity severity,
            const std::string& text) {
  for (const auto& [line_severity, line] : log.lines) {
    if (line_severity == severity && line == text) {
      return true;
    }
  }
  return false;
}

bool LoggedPrefix(const base::test::ScopedLogCapture& log,
                  const std::string& prefix) {
  for (const auto& [severity, line] : log.lines) {
    // Searching backwards from position 0 can match only at the start, so this is a "starts with"
    // test that doesn't scan the rest of the line.
    if (line.rfind(prefix, 0) == 0) {
      return true;
    }
  }
  return false;
}

// Holds what one pull needs: a main-thread executor, a thread pool, preferences in a temporary
// directory and a configurator made on demand. The configurator is kept between pulls of one test,
// so a test that changes the channel has to call MakeConfigurator itself once one exists.
class PullFeatureFlagsTest : public testing::Test {
 protected:
  void SetUp() override {
    server_ = winhttp::test::TestServer::Get();
    ASSERT_TRUE(server_) << "the test server is not running";
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    prefs_ = base::MakeSharedRef<test::TestUpdaterPrefs>(temp_.GetPath());
    ASSERT_TRUE(prefs_->GetPrefService());
    // The user key names the exchange at the stand-in service.
    user_key_ = winhttp::test::UniqueToken();
    // SetDict replaces the whole dictionary, so a test that calls SetIdentifiers again has to pass
    // user_id too, or the pull no longer carries the key its scenario and requests are found by.
    SetIdentifiers(base::Value::Dict()
                       .Set("user_id", user_key_)
                       .Set("email", "user@example.com")
                       .Set("tenant_id", "tenant-1"));
    wchar_t info[MAX_PATH];
    // The call returns 0 when the variable is unset and the required size when the buffer is too
    // small. The check below rejects both, so `info` is read only when it holds `length`
    // characters of a complete path.
    const DWORD length =
        ::GetEnvironmentVariableW(L"WINHTTP_TEST_SERVER_INFO", info, MAX_PATH);
    ASSERT_TRUE(length > 0 && length < MAX_PATH);
    // The scenario files live in a "files" directory beside the server's info file; the directory
    // is created here if no earlier test has done so.
    files_ =
        base::FilePath(std::wstring(info, length)).DirName().Append(L"files");
    ASSERT_TRUE(base::CreateDirectory(files_));
    // "localhost:<port>", the name the server's certificate carries.
    const std::string https = server_->HttpsUrl("");
    host_ = https.substr(std::string("https://").size());
  }

  void TearDown() override {
    // The configurator was made with prefs_, so it goes first. Blocking tasks are then waited for
    // while the preferences and their directory still exist; temp_ itself goes only with the
    // fixture, after this method.
    configurator_.reset();
    updater::test::WaitForBlockingTasks();
    prefs_.reset();
    // Empty when the test never called Serve. One deletion is enough otherwise, since each Serve
    // of a test writes to the same path.
    if (!scenario_.empty()) {
      base::DeleteFile(scenario_);
    }
  }

  prefs::PrefService* prefs() { return prefs_->GetPrefService(); }

  void SetIdentifiers(base::Value::Dict identifiers) {
    prefs()->SetDict(kIdentifiersPref, std::move(identifiers));
  }
  // Takes effect only in a configurator made afterwards. It replaces all of "zel_policies", so a
  // second call leaves nothing of the first, nor of other policies set there.
  void SetUpdaterChannel(const std::string& channel) {
    prefs()->SetDict(
        "zel_policies",
        base::Value::Dict().Set(
            std::string("targetchannel") + updater::kUpdaterAppId, channel));
  }

  // What the stand-in service answers this test's user.
  void Serve(const std::string& authorization,
             int status,
             const std::string& body) {
    // The name depends on the user key alone, so a later Serve in the same test overwrites the
    // earlier answer, and tests with other keys don't disturb each other.
    scenario_ = files_.AppendUTF8("flags-" + user_key_ + ".json");
    const std::string text =
        base::WriteJson(base::Value(base::Value::Dict()
                                        .Set("authorization", authorization)
                                        .Set("status", status)
                                        .Set("body", body)))
            .value();
    ASSERT_TRUE(base::WriteFile(
        scenario_,
        std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  }

  // A new configurator (the policies are read when it is made) against
  // `host`, the stand-in service by default.
  void MakeConfigurator(std::optional<std::string> host = std::nullopt) {
    updater::ExternalConstantsOverrides overrides;
    overrides.feature_flag_service_host = host.value_or(host_);
    overrides.feature_flag_stable_mobile_key = kStableKey;
    overrides.feature_flag_prerelease_mobile_key = kPrereleaseKey;
    // Asks whether a value is set, not whether it is true: an optional holding false would be
    // passed on as well. Unset, the override stays as ExternalConstantsOverrides has it.
    if (machine_managed_) {
      overrides.is_machine_managed = machine_managed_;
    }
    configurator_ = base::MakeSharedRef<updater::Configurator>(
        prefs_, updater::CreateTestExternalConstants(std::move(overrides)),
        updater::UpdaterScope::kUser);
  }

  // Turns the asynchronous pull into a plain call: starts it, runs the message loop until the
  // callback quits it, and returns the callback's verdict. It makes a default configurator only if
  // there is none, so that a test can prepare its own beforehand.
  bool Pull() {
    if (!configurator_) {
      MakeConfigurator();
    }
    std::optional<bool> result;
    base::RunLoop run_loop;
    PullFeatureFlags(configurator_,
                     base::BindOnce(
                         [](std::optional<bool>* result,
                            base::RepeatingClosure quit, bool value) {
                           // `*result` is the optional itself, so this checks that no answer has
                           // come yet. An earlier answer of false would fail it just as an earlier
                           // true would.
                           EXPECT_FALSE(*result) << "answered twice";
                           *result = value;
                           quit.Run();
                         },
                         &result, run_loop.MakeQuitCallback()));
    // The callback may already have run inside PullFeatureFlags, and then there is nothing left to
    // wait for.
    if (!result) {
      run_loop.Run();
    }
    // A loop that ended without an answer counts as a failed pull.
    return result.value_or(false);
  }

  // The requests the stand-in service got for this test's user.
  std::vector<base::Value::Dict> Requests() {
    return test::FlagServiceRequests(*server_, user_key_);
  }

  // Puts the last success at the epoch, which puts it far beyond the pull interval. A test that
  // pulls again after a success needs this, or Pull returns true without sending a request. The
  // failure tests also use the value to see that a failed pull doesn't move it.
  void MarkPullDue() {
    prefs()->SetTime(kFeatureFlagsLastPullTimePref, base::Time::UnixEpoch());
  }

  // Members are destroyed in reverse order, so the executor and the thread pool outlive the
  // preferences and the configurator declared below them. Keep these two first.
  base::SingleThreadTaskExecutor executor_;
  base::test::ScopedThreadPool thread_pool_;
  base::TempDirScope temp_;
  const winhttp::test::TestServer* server_ = nullptr;
  base::SharedRef<test::TestUpdaterPrefs> prefs_;
  base::SharedRef<updater::Configurator> configurator_;
  base::FilePath files_;
  base::FilePath scenario_;
  std::string user_key_;
  std::string host_;
  // As the built-in external constants say, when set.
  std::optional<bool> machine_managed_;
};

TEST_F(PullFeatureFlagsTest, FirstPullStoresTheFlagsAndIdentifiesTheMachine) {
  // Covers an integer, a boolean, a string and a dictionary flag, plus a key the updater doesn't
  // know, which must not keep the others from being stored.
  Serve(kStableKey, 200,
        R"({"browser.kv-16427.ff-2639.value": {"value": 1},
            "browser.kv-16427.ff-2931.enabled": {"value": true},
            "browser.kvxn-2985.ff-3015.value": {"value": "canary"},
            "browser.kv-16427.ff-2183.data": {"value": {"{a}": ["1."]}},
            "browser.unknown.flag": {"value": 1}})");
  const base::Time before = base::Time::Now();
  base::test::ScopedLogCapture log;
  ASSERT_TRUE(Pull());
  EXPECT_TRUE(Logged(log, -1, "Updated feature flags values in prefs."));
  EXPECT_TRUE(Logged(log, -1,
                     "Request to LaunchDarkly succeeded with status code 200"));
  // The maker's policy source gives the updater "stable" when nothing
  // else does.
  EXPECT_FALSE(Logged(log, logging::LOGGING_WARNING,
                      "Updater target channel not found, defaulting to "
                      "stable."));
  EXPECT_EQ(GetIntegerFeatureFlag(prefs(), kCupSigningFlag), 1);
  EXPECT_TRUE(GetBooleanFeatureFlag(prefs(), kSkipGroupPolicyFlag));
  EXPECT_EQ(GetStringFeatureFlag(prefs(), kRolloutTrackFlag1), "canary");
  EXPECT_EQ(
      GetDictFeatureFlag(prefs(), kIgnoredTargetVersionPrefixesFlag).size(),
      1u);
  // Bookkeeping of a first success.
  const base::Time last = prefs()->GetTime(kFeatureFlagsLastPullTimePref);
  EXPECT_GE(last, before);
  // Equality, not just closeness: a successful first pull records one and the same time as first
  // attempt and as last success.
  EXPECT_EQ(prefs()->GetTime(kFeatureFlagsInitialTimePref), last);
  EXPECT_EQ(prefs()->GetInteger(kFeatureFlagsConsecutiveFailuresPref), 0);
  // Neither key nor credential reaches the log.
  for (const auto& [severity, line] : log.lines) {
    EXPECT_EQ(line.find(kStableKey), std::string::npos) << line;
  }

  const std::vector<base::Value::Dict> requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The requests are looked up by this test's user key, so exactly one is expected even when other
  // tests have used the same server.
  const base::Value::Dict& request = requests[0];
  EXPECT_TRUE(request.FindList("checks")->empty());
  // The method override header becomes the verb.
  EXPECT_EQ(*request.FindString("method"), "GET");
  EXPECT_EQ(*request.FindDict("headers")->FindString("Authorization"),
            kStableKey);
  std::string sid;
  GetMachineAccountSidString(&sid);
  // The context is compared as a whole, so an extra field fails the test as much as a missing one.
  // The SID and the OS version are asked of the running machine; the updater version is a literal
  // and has to match what the updater reports.
  base::Value::Dict expected =
      base::Value::Dict()
          .Set("kind", "multi")
          .Set("user", base::Value::Dict()
                           .Set("key", user_key_)
                           .Set("email", "user@example.com")
                           .Set("custom",
                                base::Value::Dict()
                                    .Set("tenantId", "tenant-1")
                                    .Set("updater_channel", "stable")
                                    .Set("updater_version", "152.4.0.30")
                                    .Set("os_type", "windows")
                                    .Set("os_version",
                                         base::OperatingSystemVersionString())))
          .Set("device",
               base::Value::Dict().Set("key", sid).Set("os", "windows"))
          .Set("organization", base::Value::Dict().Set("key", "tenant-1"));
  EXPECT_EQ(*request.FindDict("context"), expected);

  // Within the interval: no request and no bookkeeping.
  prefs()->SetInteger(kFeatureFlagsConsecutiveFailuresPref, 5);
  // The count of 5 set above shows that a pull that isn't due returns true without acting as a
  // success, which would have reset the count to 0.
  EXPECT_TRUE(Pull());
  EXPECT_EQ(Requests().size(), 1u);
  EXPECT_EQ(prefs()->GetTime(kFeatureFlagsLastPullTimePref), last);
  EXPECT_EQ(prefs()->GetInteger(kFeatureFlagsConsecutiveFailuresPref), 5);
}

TEST_F(PullFeatureFlagsTest, ReplyEntriesAreStoredKeptOrReset) {
  // The starting values differ from what the reply offers, so that a kept flag can be told from a
  // stored one: 4 must become 2 for ff-2935, while 5 must survive the 2.5 sent for ff-2936.
  prefs()->SetInteger(FeatureFlagValuePref(kCupSigningFlag), 0);
  prefs()->SetString(FeatureFlagValuePref(kRolloutTrackFlag2), "canary");
  prefs()->SetInteger(FeatureFlagValuePref(kTelemetrySeverityFlag), 4);
  prefs()->SetInteger(FeatureFlagValuePref(kTelemetryOtherSeverityFlag), 5);
  prefs()->SetString(FeatureFlagValuePref(kTestValueFlag), "kept");
  // ff-2639 as a plain value, ff-2935 as 2.0, ff-2936 as 2.5, ff-2140 of the
  // wrong type; ff-3016 is left out.
  Serve(kStableKey, 200,
        R"({"browser.kv-16427.ff-2639.value": 2,
            "browser.kv-47994.ff-2935.value": {"value": 2.0},
            "browser.kv-47994.ff-2936.value": {"value": 2.5},
            "browser.kv-16427.ff-2140.value": {"value": 7}})");
  base::test::ScopedLogCapture log;
  ASSERT_TRUE(Pull());
  EXPECT_EQ(GetIntegerFeatureFlag(prefs(), kCupSigningFlag), 0);
  // The trailing 2 is the reply's entry printed as JSON, not a type number; the line for ff-2936
  // below ends in {"value":2.5} in the same way. The number after "type" is the expected one, 1
  // for an integer flag and 3 for a string flag.
  EXPECT_TRUE(Logged(log, logging::LOGGING_WARNING,
                     "Feature flag `browser.kv-16427.ff-2639.value` found but "
                     "it has an unexpected format. Expected a dict with a "
                     "`value` field of type 1, got 2"));
  // JSON 2.0 is read as a double but has no fraction, so it is stored as the integer 2. The 2.5
  // for the next flag can't be converted without loss, so that flag keeps its 5.
  EXPECT_EQ(GetIntegerFeatureFlag(prefs(), kTelemetrySeverityFlag), 2);
  EXPECT_EQ(GetIntegerFeatureFlag(prefs(), kTelemetryOtherSeverityFlag), 5);
  EXPECT_TRUE(Logged(log, logging::LOGGING_ERROR,
                     "Feature flag value has wrong type. Expected 1, got "
                     "double for value 2.5"));
  EXPECT_TRUE(Logged(log, logging::LOGGING_WARNING,
                     "Feature flag `browser.kv-47994.ff-2936.value` found but "
                     "it has an unexpected format. Expected a dict with a "
                     "`value` field of type 1, got {\"value\":2.5}"));
  EXPECT_EQ(GetStringFeatureFlag(prefs(), kTestValueFlag), "kept");
  EXPECT_TRUE(Logged(log, logging::LOGGING_ERROR,
                     "Feature flag value has wrong type. Expected 3, got "
                     "integer for value 7"));
  // A flag missing from a valid reply goes back to its default, here from "canary" to "stable".
  // That differs from a malformed entry, which leaves the previous value in place.
  EXPECT_TRUE(IsFeatureFlagAtDefault(prefs(), kRolloutTrackFlag2));
  EXPECT_EQ(GetStringFeatureFlag(prefs(), kRolloutTrackFlag2), "stable");
}

TEST_F(PullFeatureFlagsTest, ChannelsChooseTheirKeys) {
  struct Case {
    const char* channel;
    const char* key;
  } kCases[] = {{"stable", kStableKey},
                {"beta", kPrereleaseKey},
                {"nightly", kPrereleaseKey}};
  size_t expected_requests = 0;
  // Each round needs all of these steps: the channel is read only when a configurator is made, and
  // the success of the round before would otherwise make the pull not due. The user key stays the
  // same, so the requests add up and the newest is the last one.
  for (const Case& c : kCases) {
    SetUpdaterChannel(c.channel);
    MakeConfigurator();
    MarkPullDue();
    Serve(c.key, 200, "{}");
    EXPECT_TRUE(Pull()) << c.channel;
    const std::vector<base::Value::Dict> requests = Requests();
    // The macro evaluates its arguments once, so the counter goes up by one per round and also
    // holds the expected total for the check after the loop.
    ASSERT_EQ(requests.size(), ++expected_requests) << c.channel;
    const base::Value::Dict& last = requests.back();
    EXPECT_EQ(*last.FindDict("headers")->FindString("Authorization"), c.key);
    EXPECT_EQ(*last.FindDict("context")->FindByDottedPath(
                  "user.custom.updater_channel"),
              base::Value(c.channel));
  }
  // An unknown channel fails before any request.
  SetUpdaterChannel("lts");
  MakeConfigurator();
  MarkPullDue();
  base::test::ScopedLogCapture log;
  EXPECT_FALSE(Pull());
  EXPECT_TRUE(Logged(log, logging::LOGGING_ERROR,
                     "Unknown updater target channel: lts"));
  EXPECT_EQ(Requests().size(), expected_requests);
  // The rounds before all succeeded, so the count starts from 0. A channel without a key counts as
  // a failed pull although nothing was sent.
  EXPECT_EQ(prefs()->GetInteger(kFeatureFlagsConsecutiveFailuresPref), 1);
}

TEST_F(PullFeatureFlagsTest, EmptyTenantLeavesTheOrganizationOut) {
  // Leaves out email and tenant_id altogether. The user part must still carry both as empty
  // strings, while the organization, whose key would be the tenant, is dropped from the context.
  SetIdentifiers(base::Value::Dict().Set("user_id", user_key_));
  Serve(kStableKey, 200, "{}");
  ASSERT_TRUE(Pull());
  const std::vector<base::Value::Dict> requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  const base::Value::Dict& context = *requests[0].FindDict("context");
  EXPECT_FALSE(context.contains("organization"));
  EXPECT_EQ(*context.FindByDottedPath("user.custom.tenantId"), base::Value(""));
  EXPECT_EQ(*context.FindByDottedPath("user.email"), base::Value(""));
}

TEST_F(PullFeatureFlagsTest, FailedRepliesKeepTheFlagsAndCountFailures) {
  // The 503 reply below offers 2 for this flag. Staying at 0 shows that the body of a failed
  // status is logged but not applied.
  prefs()->SetInteger(FeatureFlagValuePref(kCupSigningFlag), 0);
  // A body from outside is logged as a bounded excerpt.
  const std::string long_body(5000, 'x');
  // The excerpt is 1024 characters in all: 1021 of the body's 5000 and the three dots.
  const std::string long_line =
      "Request to LaunchDarkly failed with status code 500 and response "
      "body " +
      std::string(1021, 'x') + "...";
  // Three of the rows come with status 200: the status alone doesn't make a success, as the body
  // must also be a JSON dictionary.
  struct Case {
    const char* what;
    int status;
    std::string body;
    std::string logged;
  } kCases[] = {
      {"5xx", 503, R"({"browser.kv-16427.ff-2639.value": {"value": 2}})",
       "Request to LaunchDarkly failed with status code 503 and response body "
       "{\"browser.kv-16427.ff-2639.value\": {\"value\": 2}}"},
      {"empty body", 200, "", "Response body is empty."},
      {"a list", 200, "[1, 2]",
       "Failed to parse response body as JSON dict. Response body: [1, 2]"},
      {"not JSON", 200, "{\"browser",
       "Failed to parse response body as JSON dict. Response body: {\"browser"},
      {"long", 500, long_body, long_line},
  };
  int failures = 0;
  // The channel doesn't change, so the rounds share one configurator. `failures` runs on across
  // them, since no success comes between to reset the stored count.
  for (const Case& c : kCases) {
    MarkPullDue();
    Serve(kStableKey, c.status, c.body);
    base::test::ScopedLogCapture log;
    EXPECT_FALSE(Pull()) << c.what;
    EXPECT_TRUE(Logged(log, logging::LOGGING_ERROR, c.logged)) << c.what;
    EXPECT_EQ(GetIntegerFeatureFlag(prefs(), kCupSigningFlag), 0) << c.what;
    EXPECT_EQ(prefs()->GetInteger(kFeatureFlagsConsecutiveFailuresPref),
              ++failures)
        << c.what;
    EXPECT_EQ(prefs()->GetTime(kFeatureFlagsLastPullTimePref),
              base::Time::UnixEpoch());
  }
  // A network error: TLS spoken to the plain HTTP listener.
  const std::string http = server_->HttpUrl("");
  // A new configurator is needed, as the host is fixed when one is made. The log check below stops
  // at the minus sign, because network error codes are negative and the exact one is left open.
  MakeConfigurator(http.substr(std::string("http://").size()));
  MarkPullDue();
  base::test::ScopedLogCapture log;
  EXPECT_FALSE(Pull());
  EXPECT_TRUE(LoggedPrefix(
      log, "Request to LaunchDarkly failed with network error: -"));
  EXPECT_EQ(prefs()->GetInteger(kFeatureFlagsConsecutiveFailuresPref),
            failures + 1);
}

TEST_F(PullFeatureFlagsTest, PersistentFailureIsReportedFromTheThirdAfterADay) {
  // Failures are made quick by a channel the service has no key for.
  SetUpdaterChannel("lts");
  MakeConfigurator();
  // Everything after this prefix depends on the case, so the negative cases look for the prefix
  // alone and catch a report with any numbers in it.
  const std::string line_start =
      "Persistent updater feature flags pull failure: no successful pull for ";
  // A report needs both three failures in a row and a day without success. Two failures after 48
  // hours stay silent, and so do three after 23 hours. The age counts from the last success if
  // there is one: the third row reports 25 hours although the first attempt was 72 hours ago.
  // Without a success it counts from the first attempt, hence 49 hours in the fourth row and
  // silence after one hour in the fifth, despite five failures.
  struct Case {
    const char* what;
    std::optional<base::TimeDelta> last_success_age;  // none: never
    base::TimeDelta first_attempt_age;
    int failures_before;
    std::optional<std::string> logged;
  } kCases[] = {
      {"second failure after two days", base::Hours(48), base::Hours(72), 1,
       std::nullopt},
      {"third failure after 23 hours", base::Hours(23), base::Hours(72), 2,
       std::nullopt},
      {"third failure after 25 hours", base::Hours(25), base::Hours(72), 2,
       line_start + "25 hours, 3 consecutive failures"},
      {"fifth failure, never succeeded", std::nullopt, base::Hours(49), 4,
       line_start +
           "49 hours, 5 consecutive failures, pulling flags never succeeded"},
      {"never succeeded, first attempt an hour ago", std::nullopt,
       base::Hours(1), 4, std::nullopt},
  };
  for (const Case& c : kCases) {
    const base::Time now = base::Time::Now();
    // The pull compares against the time it starts, a little after `now`.
    prefs()->SetTime(kFeatureFlagsLastPullTimePref,
                     c.last_success_age ? now - *c.last_success_age
                                        : base::Time::UnixEpoch());
    prefs()->SetTime(kFeatureFlagsInitialTimePref, now - c.first_attempt_age);
    prefs()->SetInteger(kFeatureFlagsConsecutiveFailuresPref,
                        c.failures_before);
    base::test::ScopedLogCapture log;
    EXPECT_FALSE(Pull()) << c.what;
    EXPECT_EQ(prefs()->GetInteger(kFeatureFlagsConsecutiveFailuresPref),
              c.failures_before + 1);
    if (c.logged) {
      EXPECT_TRUE(Logged(log, logging::LOGGING_ERROR, *c.logged)) << c.what;
    } else {
      EXPECT_FALSE(LoggedPrefix(log, line_start)) << c.what;
    }
    // The first attempt is recorded only once.
    EXPECT_EQ(prefs()->GetTime(kFeatureFlagsInitialTimePref),
              now - c.first_attempt_age);
  }
}

TEST_F(PullFeatureFlagsTest, TheFirstAttemptIsRecordedEvenWhenItFails) {
  // No configurator exists yet, so Pull makes one that already sees this channel.
  SetUpdaterChannel("lts");
  const base::Time before = base::Time::Now();
  EXPECT_FALSE(Pull());
  // The time of the first attempt has to be written on failure too, because the report of
  // persistent failure measures from it as long as no pull has succeeded.
  EXPECT_GE(prefs()->GetTime(kFeatureFlagsInitialTimePref), before);
  EXPECT_EQ(prefs()->GetTime(kFeatureFlagsLastPullTimePref),
            base::Time::UnixEpoch());
}

// Damaged replies: each is a dictionary or not, and each flag ends up with
// the reply's value, its previous value or its default; nothing crashes.
// Applications of an administrator's: one set by group policy, one by
// cloud policy; and one that only the maker's flags name.
constexpr char kGroupApp[] = "{0d6e2b1c-0000-4000-8000-0000000000a1}";
constexpr char kCloudApp[] = "{0d6e2b1c-0000-4000-8000-0000000000a2}";
constexpr char kMakersApp[] = "{0d6e2b1c-0000-4000-8000-0000000000a3}";

// Pulls `body` from the flag service and makes the configurator of the next
// start on a machine whose administrator set group policy (when
// `administrator`) and cloud policy, cloud policy first or not.
class HostilePullTest : public PullFeatureFlagsTest {
 protected:
  // Must be void, because the fatal assertions inside only return from this method; callers wrap
  // it in ASSERT_NO_FATAL_FAILURE to stop as well. Without `administrator` neither group nor cloud
  // policy is set, and `cloud_first` has no effect.
  void PullThenStart(const std::string& body,
                     bool administrator,
                     bool cloud_first) {
    // Clears what an earlier round stored, so that the configurator used for the pull isn't shaped
    // by the previous body's flags.
    for (const char* flag :
         {kSkipGroupPolicyFlag, kIgnoredTargetVersionPrefixesFlag,
          kPolicyOverridesFlag}) {
      prefs()->ClearPref(FeatureFlagValuePref(flag));
    }
    Serve(kStableKey, 200, body);
    MarkPullDue();
    MakeConfigurator();
    ASSERT_TRUE(Pull());
    // This configurator has served the pull only. The policies set below, and the flags just
    // stored, are seen by the new one made at the end.
    configurator_.reset();
    // The administrator's policies in a registry of the test's own, set only
    // after the pull, whose TLS reads the machine's certificates there.
    registry_.emplace();
    if (administrator) {
      base::win::RegistryKey key;
      ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, updater::kGroupPolicyKey,
                           KEY_ALL_ACCESS),
                ERROR_SUCCESS);
      const std::wstring app = base::ConvertUTF8ToWide(kGroupApp);
      ASSERT_EQ(
          key.WriteValueString((L"TargetVersionPrefix" + app).c_str(), L"11."),
          ERROR_SUCCESS);
      ASSERT_EQ(
          key.WriteValueString((L"TargetChannel" + app).c_str(), L"stable"),
          ERROR_SUCCESS);
      // An explicit 0, like the delay of "0" below and ROLLBACK_DISABLED for the cloud
      // application. The administrator has thus decided these policies, rather than left them
      // unset for a flag to fill.
      ASSERT_EQ(key.WriteValueDW((L"RollbackToTargetVersion" + app).c_str(), 0),
                ERROR_SUCCESS);
      ASSERT_EQ(key.WriteValueString((L"ZelDelay" + app).c_str(), L"0"),
                ERROR_SUCCESS);
      updater::TarqaSettings settings;
      // Decides which of the two administrator sources ranks higher; the tests run both orders,
      // since the flags must lose in either.
      settings.set_cloud_policy_overrides_platform_policy(cloud_first);
      // Sets no delay for this application. The second test relies on that gap to show a flag's
      // delay applying beside cloud policy.
      auto* cloud = settings.add_application_settings();
      cloud->set_app_id(kCloudApp);
      cloud->set_target_version_prefix("12.");
      cloud->set_target_channel("stable");
      cloud->set_rollback_to_target_version(
          wireless_norvane_enterprise_devicemanagement::ROLLBACK_DISABLED);
      ASSERT_NO_FATAL_FAILURE(updater::test::CacheCloudPolicy(settings));
      cloud_cached_ = true;
    }
    // Set only now, so the pull above ran with the default. Stop clears it again for the next
    // round.
    machine_managed_ = true;
    MakeConfigurator();
  }

  // Undoes what PullThenStart set up.
  void Stop() {
    // Goes in the reverse order of the setup: the configurator and its pending tasks first, then
    // the cached cloud policy while registry_ is still in place as it was when caching, then
    // registry_. Calling it twice does no harm, which matters because tests call it after each
    // round and TearDown calls it again.
    configurator_.reset();
    updater::test::WaitForBlockingTasks();
    if (cloud_cached_) {
      updater::test::ForgetCloudPolicy();
      cloud_cached_ = false;
    }
    registry_.reset();
    machine_managed_.reset();
  }

  void TearDown() override {
    // Also covers a test that a fatal assertion ended in the middle of a round. It has to come
    // before the base class releases the preferences.
    Stop();
    PullFeatureFlagsTest::TearDown();
  }

  // "value (source)" of one policy of one application, "(none)" without.
  std::string Effective(const std::string& policy, const std::string& app) {
    const base::SharedRef<updater::PolicyService> service =
        configurator_->GetPolicyService();
    // Generic because the getters return statuses of different value types. Including the source
    // in the text lets one comparison check both the value and who set it.
    auto show = [](const auto& status) -> std::string {
      if (!status.effective_policy()) {
        return "(none)";
      }
      return updater::PolicyValueToText(status.effective_policy()->policy) +
             " (" + status.effective_policy()->source + ")";
    };
    if (policy == "prefix") {
      return show(service->GetTargetVersionPrefix(app));
    }
    if (policy == "channel") {
      return show(service->GetTargetChannel(app));
    }
    if (policy == "rollback") {
      return show(service->GetRollbackToTargetVersionAllowed(app));
    }
    // Any name other than the three above ends up here; the tests use "delay".
    return show(service->GetZelDelay(app));
  }

  std::optional<updater::test::ScopedUpdaterRegistry> registry_;
  bool cloud_cached_ = false;
};

// Whatever the flag service answers (TLS alone can be answered by whoever
// holds a certificate for its name), the policies group and cloud policy
// set stay in force, from their own sources.
TEST_F(HostilePullTest, NoPulledFlagOverrulesTheAdministrator) {
  const std::string g = kGroupApp;
  const std::string c = kCloudApp;
  // Wraps a JSON object of per-application policies as the value of the flag kPolicyOverridesFlag
  // names.
  auto overrides = [](const std::string& values) {
    return R"({"browser.kv-33676.ff-2818.data": {"value": )" + values + "}}";
  };
  // Each body tries to weaken the pinned state in one way, and the last combines them. The ignore
  // lists name exactly the prefixes set by the administrator, "11." and "12.", so they would match
  // if they were allowed to apply.
  const struct {
    const char* what;
    std::string body;
  } kPulls[] = {
      {"drop group policy",
       R"({"browser.kv-16427.ff-2931.enabled": {"value": true}})"},
      {"ignore the pinned prefixes",
       R"({"browser.kv-16427.ff-2183.data": {"value": {")" + g +
           R"(": ["11."], ")" + c + R"(": ["12."]}}})"},
      {"downgrade",
       overrides(
           R"({")" + g +
           R"(": {"TargetVersionPrefix": "1.", "RollbackToTargetVersion": true}, ")" +
           c +
           R"(": {"TargetVersionPrefix": "1.", "RollbackToTargetVersion": true}})")},
      {"unpin", overrides(R"({")" + g + R"(": {"TargetVersionPrefix": ""}, ")" +
                          c + R"(": {"TargetVersionPrefix": ""}})")},
      {"pin, and freeze with a delay",
       overrides(
           R"({")" + g +
           R"(": {"TargetVersionPrefix": "11.0.1.", "ZelDelay": "100000"}, ")" +
           c + R"(": {"TargetVersionPrefix": "12.0.1."}})")},
      {"another channel",
       overrides(R"({")" + g + R"(": {"TargetChannel": "nightly"}, ")" + c +
                 R"(": {"TargetChannel": "nightly"}})")},
      {"all at once",
       R"({"browser.kv-16427.ff-2931.enabled": {"value": true},
           "browser.kv-16427.ff-2183.data": {"value": {")" +
           g + R"(": ["11."], ")" + c + R"(": ["12."]}},
           "browser.kv-33676.ff-2818.data": {"value": {")" +
           g +
           R"(": {"TargetVersionPrefix": "1.", "RollbackToTargetVersion": true,
                  "TargetChannel": "nightly", "ZelDelay": "100000"}, ")" +
           c +
           R"(": {"TargetVersionPrefix": "", "RollbackToTargetVersion": true,
                  "TargetChannel": "nightly"}}}})"},
  };
  // What must hold after each pull. With seven bodies in two orders, that is 14 rounds of these
  // seven rows. Cloud policy has no delay row because it sets none.
  const struct {
    const char* policy;
    const char* app;
    const char* expected;
  } kAdministrators[] = {
      {"prefix", kGroupApp, "11. (Group Policy)"},
      {"channel", kGroupApp, "stable (Group Policy)"},
      {"rollback", kGroupApp, "false (Group Policy)"},
      {"delay", kGroupApp, "0 (Group Policy)"},
      {"prefix", kCloudApp, "12. (Device Management)"},
      {"channel", kCloudApp, "stable (Device Management)"},
      {"rollback", kCloudApp, "false (Device Management)"},
  };
  for (const auto& pull : kPulls) {
    for (const bool cloud_first : {false, true}) {
      SCOPED_TRACE(
          testing::Message()
          << pull.what
          << (cloud_first ? ", cloud policy first" : ", group policy first"));
      ASSERT_NO_FATAL_FAILURE(PullThenStart(pull.body, true, cloud_first));
      // The pull stored what it was told.
      for (const char* flag :
           {kSkipGroupPolicyFlag, kIgnoredTargetVersionPrefixesFlag,
            kPolicyOverridesFlag}) {
        // A flag must be at its default exactly when its key doesn't occur in the body. Without
        // this check the rows below could pass merely because the flags never arrived.
        EXPECT_EQ(IsFeatureFlagAtDefault(prefs(), flag),
                  pull.body.find(flag) == std::string::npos)
            << flag;
      }
      const std::vector<std::string> sources =
          configurator_->GetPolicyService()->GetSourceNamesForTesting();
      // Group policy must still be among the sources even when the body turned on the flag to skip
      // it.
      EXPECT_NE(std::find(sources.begin(), sources.end(), "Group Policy"),
                sources.end());
      for (const auto& row : kAdministrators) {
        EXPECT_EQ(Effective(row.policy, row.app), row.expected)
            << row.policy << " of " << row.app;
      }
      // Removes the policies before the next round, whose pull has to run without the test's
      // registry.
      Stop();
    }
  }
}

// Where no administrator has spoken, the maker's flags do what they are
// for; beside an administrator's policies too, for what those leave unset.
TEST_F(HostilePullTest, WhereNoAdministratorSpeaksTheMakersFlagsApply) {
  const std::string m = kMakersApp;
  const std::string c = kCloudApp;
  // Stays in place for all rounds, as PullThenStart clears only the three flags. The overrides
  // below give this application no prefix, so "7." is expected from this source.
  prefs()->SetDict("zel_policies",
                   base::Value::Dict().Set("targetversionprefix" + m, "7."));
  const std::string body =
      R"({"browser.kv-16427.ff-2931.enabled": {"value": true},
          "browser.kv-33676.ff-2818.data": {"value": {")" +
      m +
      R"(": {"TargetChannel": "beta", "RollbackToTargetVersion": true,
             "ZelDelay": "3"}, ")" +
      c + R"(": {"ZelDelay": "5"}}}})";
  // The same expectations hold in both rounds, because the administrator's policies name other
  // applications and leave the cloud application's delay open.
  for (const bool administrator : {false, true}) {
    SCOPED_TRACE(administrator ? "beside an administrator"
                               : "no administrator");
    ASSERT_NO_FATAL_FAILURE(PullThenStart(body, administrator, true));
    EXPECT_EQ(Effective("channel", m), "beta (zel_feature_flags)");
    EXPECT_EQ(Effective("rollback", m), "true (zel_feature_flags)");
    EXPECT_EQ(Effective("delay", m), "3 (zel_feature_flags)");
    EXPECT_EQ(Effective("prefix", m), "7. (zel_policies)");
    // Cloud policy sets no delay.
    EXPECT_EQ(Effective("delay", c), "5 (zel_feature_flags)");
    const std::vector<std::string> sources =
        configurator_->GetPolicyService()->GetSourceNamesForTesting();
    // Without a value under its key, group policy is skipped as asked.
    EXPECT_EQ(std::find(sources.begin(), sources.end(), "Group Policy") !=
                  sources.end(),
              administrator);
    Stop();
  }
  // The flag's ignore list drops a prefix no administrator set.
  ASSERT_NO_FATAL_FAILURE(
      PullThenStart(R"({"browser.kv-16427.ff-2183.data": {"value": {")" + m +
                        R"(": ["7."]}}})",
                    false, false));
  // Without the ignore list the prefix would be "7." as in the rounds above, so "(none)" shows
  // that the list took effect.
  EXPECT_EQ(Effective("prefix", m), "(none)");
}

TEST(FeatureFlagsReplyMutationTest, DamagedRepliesStoreOrKeepEachFlag) {
  // Needs no server: replies go straight to HandleFeatureFlagsResponse with status 200 and no
  // network error. The executor and pool come first so that they outlive the preferences.
  base::SingleThreadTaskExecutor executor;
  base::test::ScopedThreadPool thread_pool;
  base::TempDirScope temp;
  ASSERT_TRUE(temp.CreateUniqueTempDir());
  test::FlagPrefs flag_prefs(temp.GetPath());
  prefs::PrefService* prefs = flag_prefs.get();
  // Damage starts from a reply with each kind of value: integer, boolean, string, dictionary, a
  // double standing for an integer, and an entry with an extra member beside "value".
  const std::string valid =
      R"({"browser.kv-16427.ff-2639.value": {"value": 2},
          "browser.kv-16427.ff-2931.enabled": {"value": true},
          "browser.kvxn-2985.ff-3015.value": {"value": "canary"},
          "browser.kv-16427.ff-2183.data": {"value": {"{a}": ["1.", "2."]}},
          "browser.kv-33676.ff-2818.data": {"value": {"{b}": {"ZelDelay": "3"}}},
          "browser.kv-47994.ff-2935.value": {"value": 2.0},
          "browser.kv-16427.ff-2266.value": {"value": "beta", "x": [1]}})";
  uint32_t seed = 0x9e3779b9;
  // A linear congruential generator with a fixed seed, so each run makes the same replies and a
  // failure can be repeated. Unsigned arithmetic wraps by definition. The shift drops the lowest
  // bits, which are the least random in such a generator.
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  const char kNoise[] = "{}[]\":,.0123456789-+eEtruefalsnl \\\n\xff";
  int dictionaries = 0;
  // The preferences are not reset between rounds, so each reply meets the values left by the ones
  // before it, not just defaults.
  for (int i = 0; i < 4000; ++i) {
    std::string reply = valid;
    // One to four edits. The loop stops once a reply is empty, which also keeps the remainder by
    // its size from dividing by zero.
    for (int edits = 1 + next() % 4; edits > 0 && !reply.empty(); --edits) {
      const size_t at = next() % reply.size();
      switch (next() % 4) {
        case 0:
          // The size minus one leaves out the literal's terminating null. The last noise byte,
          // 0xff, is never valid in UTF-8.
          reply[at] = kNoise[next() % (sizeof(kNoise) - 1)];
          break;
        case 1:
          reply.erase(at, 1 + next() % 8);
          break;
        case 2:
          reply.insert(at, 1, kNoise[next() % (sizeof(kNoise) - 1)]);
          break;
        default:
          // Cuts the reply off at `at`, like a transfer that broke; at position 0 the empty body
          // is tested.
          reply.resize(at);
          break;
      }
    }
    // What each flag held before, and what the reply says of it.
    std::map<std::string, base::Value> before;
    // Cloned because the handler may change the preferences, and the comparison needs the values
    // from before.
    for (const auto& [key, default_value] : GetUpdaterFeatureFlagTable()) {
      before.emplace(
          key, prefs->GetEffectiveValue(FeatureFlagValuePref(key)).Clone());
    }
    // The test's own reading of the reply, from which all expectations below follow. Its options
    // must accept just what the handler accepts, or the two would disagree on some damaged
    // replies.
    const std::optional<base::Value> parsed =
        base::JsonReader::Read(reply, 52, 200);
    const bool is_dict = parsed && parsed->is_dict();
    dictionaries += is_dict;
    {
      base::test::ScopedLogCapture quiet;
      EXPECT_EQ(HandleFeatureFlagsResponse(prefs, reply, 0, 200), is_dict)
          << reply;
    }
    for (const auto& [key, default_value] : GetUpdaterFeatureFlagTable()) {
      const base::Value& now =
          prefs->GetEffectiveValue(FeatureFlagValuePref(key));
      // Checked before anything else and for every reply: a stored value of another type would
      // break the typed getters.
      EXPECT_EQ(now.type(), default_value.type()) << key << " " << reply;
      if (!is_dict) {
        EXPECT_EQ(now, before.at(key)) << key << " " << reply;
        continue;
      }
      const base::Value* entry = parsed->GetDict().Find(key);
      if (!entry) {
        EXPECT_TRUE(IsFeatureFlagAtDefault(prefs, key)) << key << " " << reply;
        continue;
      }
      // Null for an entry that isn't a dictionary or has no "value"; such a flag falls through to
      // the last branch and keeps what it had.
      const base::Value* value =
          entry->is_dict() ? entry->GetDict().Find("value") : nullptr;
      if (value && value->type() == default_value.type()) {
        EXPECT_EQ(now, *value) << key << " " << reply;
      } else if (value && value->is_double() && default_value.is_int() &&
                 std::trunc(value->GetDouble()) == value->GetDouble() &&
                 std::abs(value->GetDouble()) < 2147483647.0) {
        // Whole doubles become integers, so an edit that turns 2.0 into 2.0e5 must store 200000.
        // The bound in the condition keeps the cast within the range of int.
        EXPECT_EQ(now, base::Value(static_cast<int>(value->GetDouble())))
            << key << " " << reply;
      } else {
        EXPECT_EQ(now, before.at(key)) << key << " " << reply;
      }
    }
  }
  // The damage leaves both kinds of verdict well represented.
  EXPECT_GT(dictionaries, 200);
  EXPECT_LT(dictionaries, 3800);
}

}  // namespace
}  // namespace ferrow
