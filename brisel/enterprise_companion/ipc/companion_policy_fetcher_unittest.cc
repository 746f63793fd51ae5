#include "brisel/enterprise_companion/ipc/companion_policy_fetcher.h"

#include <windows.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/path_registry.h"
#include "base/functional/bind.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/logging.h"
#include "base/process/launch.h"
#include "base/strings/string_split.h"
#include "base/strings/utf_string_conversions.h"
#include "base/task/current_task_runner.h"
#include "base/task/single_thread_task_executor.h"
#include "base/test/launch_with_retry.h"
#include "base/test/run_loop_util.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/scoped_thread_pool.h"
#include "base/test/scoped_verbose_logging.h"
#include "base/threading/platform_thread.h"
#include "base/time/clock.h"
#include "base/time/default_clock.h"
#include "base/win/registry.h"
#include "brisel/enterprise_companion/device_management_storage/dm_storage.h"
#include "brisel/enterprise_companion/ipc/enterprise_companion_client.h"
#include "brisel/updater/app_ids.h"
#include "brisel/updater/policy/dm_policy_manager.h"
#include "brisel/updater/policy/policy_service.h"
#include "brisel/updater/test/scoped_updater_registry.h"
#include "brisel/updater/test/test_external_constants.h"
#include "brisel/updater/util/process_util.h"
#include "gtest/gtest.h"
#include "mojo/public/cpp/platform/test/ipc_test_environment.h"

namespace updater {
namespace {

// The consent is written under this app id, so the launch tests show that consent given to an app
// in ClientState reaches the companion's command line.
constexpr char kOtherAppId[] = "{4d3b8d0e-1c5a-4f7e-9a61-2b7c0f8e5d11}";

// The companion's cohort, as the persisted data would give it.
class CohortData : public PolicyPersistedData {
 public:
  explicit CohortData(std::string cohort) : cohort_(std::move(cohort)) {}
  void set_cohort(std::string cohort) { cohort_ = std::move(cohort); }
  // The object is a plain member of the fixture, so counting does nothing: a SharedRef to it must
  // never delete it, and the fixture has to outlive the references.
  void AddRef() const override {}
  void Release() const override {}
  bool CheckTargetVersionPrefixExpiry(
      const std::string&,
      const std::optional<std::string>&) override {
    return false;
  }
  prefs::PrefService* GetPrefService() const override { return nullptr; }
  std::string GetCohort(const std::string& app_id) const override {
    // Only the companion's id yields the cohort; a fetcher that asked for another app would launch
    // without the cohort switch and fail the launch test.
    return app_id == kEnterpriseCompanionAppId ? cohort_ : "";
  }

 private:
  std::string cohort_;
};

// The clock of the attempts, noting when each one asked it.
class RecordingClock : public base::Clock {
 public:
  // The attempts read the clock away from the test's thread, which later calls reads(), so the
  // list is locked. The recorded time is the very value returned, which lets the gaps be computed
  // from what the attempts saw.
  base::Time Now() const override {
    const base::Time now = base::Time::Now();
    std::lock_guard lock(mutex_);
    reads_.push_back(now);
    return now;
  }
  std::vector<base::Time> reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<base::Time> reads_;
};

// The initial -1 can't be mistaken for the success result 0. `answers` counts the runs of the
// callback, so a second answer shows up even when it carries the same result.
struct FetchOutcome {
  int result = -1;
  bool has_source = false;
  int answers = 0;
};

// The stand-in companion in its fixed place, the machine's cloud policy
// cache, and a DM token in the test's own HKLM.
class CompanionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mojo::test::InitIpcForTesting();
    base::FilePath program_files;
    ASSERT_TRUE(base::PathRegistry::Get(base::ProgramFilesX86, &program_files));
    install_dir_ = program_files.Append(L"Brackenfold")
                       .Append(L"QuorviaEnterpriseCompanion");
    // An earlier run that broke off may have left records here, and the tests count launches and
    // requests from zero.
    ASSERT_TRUE(base::DeletePathRecursively(install_dir_));
    storage_ = device_management_storage::GetDefaultDMStorage();
    ASSERT_TRUE(storage_);
    ASSERT_TRUE(base::DeletePathRecursively(storage_->GetPolicyCacheRoot()));
    // `registry_` is a member and so already in place when SetUp runs; the token lands in the
    // test's own HKLM, not the machine's.
    ASSERT_TRUE(storage_->StoreDmToken("dm-token"));
  }
  void TearDown() override {
    // Comes first for two reasons: the process ids are read from a file inside the directory, and
    // Windows won't delete an executable that is still running.
    EndCompanions();
    EXPECT_TRUE(base::DeletePathRecursively(install_dir_));
    EXPECT_TRUE(base::DeletePathRecursively(storage_->GetPolicyCacheRoot()));
    // The maker's folder only when nothing else lives there.
    ::RemoveDirectoryW(install_dir_.DirName().value().c_str());
  }

  // Must run before anything launches the companion, as the configuration lies beside the
  // executable. Its ASSERTs only leave this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE
  // to stop the test as well.
  void Install(const base::Value::Dict& config) {
    ASSERT_TRUE(base::CreateDirectory(install_dir_));
    ASSERT_TRUE(::CopyFileW(base::ConvertUTF8ToWide(TEST_COMPANION_EXE).c_str(),
                            Executable().value().c_str(), FALSE));
    const std::string text = base::WriteJson(config).value_or("{}");
    ASSERT_TRUE(base::WriteFile(
        install_dir_.Append(L"test_companion.json"),
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()),
                                 text.size())));
  }
  base::FilePath Executable() const {
    return install_dir_.Append(L"enterprise_companion.exe");
  }

  // Reads a file with one JSON object per line. A file that does not exist gives an empty list,
  // which is how "nothing launched yet" looks to a caller that polls.
  std::vector<base::Value::Dict> Lines(const wchar_t* name) const {
    std::string text;
    std::vector<base::Value::Dict> records;
    if (!base::ReadFileContents(install_dir_.Append(name), &text)) {
      return records;
    }
    for (const std::string& line : base::SplitString(
             text, "\n", base::WhitespaceHandling::kTrimWhitespace,
             base::SplitResult::kWantNonEmpty)) {
      // A line that does not parse is skipped rather than reported, since the companion may be in
      // the middle of writing it; the next poll reads the file afresh.
      if (std::optional<base::Value::Dict> record =
              base::JsonReader::ReadDict(line, 0, 10)) {
        records.push_back(std::move(*record));
      }
    }
    return records;
  }
  // The starts of the companion, without the "serving" notes.
  std::vector<base::Value::Dict> Launches() const {
    std::vector<base::Value::Dict> launches;
    for (base::Value::Dict& record : Lines(L"launches.jsonl")) {
      if (record.FindInt("pid")) {
        launches.push_back(std::move(record));
      }
    }
    return launches;
  }

  // Ends the companions these tests started: by their process ids, and then
  // every process of the install directory, since one that a fetch launched
  // just before it gave up may not have written its line yet (its start
  // takes longer than the fetch's time-out under load) and would keep the
  // directory in use.
  void EndCompanions() {
    for (const base::Value::Dict& record : Lines(L"launches.jsonl")) {
      const std::optional<int> pid = record.FindInt("pid");
      if (!pid) {
        continue;
      }
      // SYNCHRONIZE is needed for the wait below. TerminateProcess returns before the process is
      // gone, and until then its executable can't be deleted. When no handle can be opened, the
      // record is skipped.
      HANDLE process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE,
                                     static_cast<DWORD>(*pid));
      if (process) {
        ::TerminateProcess(process, 0);
        ::WaitForSingleObject(process, 30000);
        ::CloseHandle(process);
      }
    }
    StopProcessesUnderPath(install_dir_, base::TimeDelta());
  }

  // Pumps this sequence while it waits, so posted replies and timers can run. It returns false if
  // `done` does not hold within two minutes, which callers turn into a test failure.
  bool RunUntil(const std::function<bool()>& done) {
    return base::test::RunUntil(done, base::Minutes(2));
  }

  // Starts the companion as a running service would be, and waits until
  // it serves.
  void StartCompanion() {
    base::Process process =
        base::test::LaunchChild(L"companion_policy_fetcher_unittest",
                                base::CommandLine(Executable()).ToString(),
                                base::ProcessLaunchOptions());
    ASSERT_TRUE(process.IsValid());
    // A started process is not yet reachable. Without waiting for the "serving" record, a fetch
    // could find no server and launch a second companion.
    ASSERT_TRUE(RunUntil([&] {
      for (const base::Value::Dict& record : Lines(L"launches.jsonl")) {
        if (record.FindInt("serving")) {
          return true;
        }
      }
      return false;
    }));
  }

  // The fetcher's own references keep it for the whole fetch.
  void StartFetch(int reason, base::TimeDelta timeout, FetchOutcome* outcome) {
    // The callback keeps `outcome` as a raw pointer, so it must stay alive until the answer has
    // come. The managed-device override is fixed to true for these fetches.
    base::MakeSharedRef<CompanionPolicyFetcher>(
        base::SharedRef<PolicyPersistedData>(&cohort_data_), true, timeout)
        ->FetchPolicies(reason,
                        base::BindOnce(
                            [](FetchOutcome* outcome, int result,
                               base::SharedRef<PolicyManagerInterface> source) {
                              outcome->result = result;
                              outcome->has_source = static_cast<bool>(source);
                              ++outcome->answers;
                            },
                            outcome));
  }
  FetchOutcome Fetch(int reason, base::TimeDelta timeout) {
    FetchOutcome outcome;
    StartFetch(reason, timeout, &outcome);
    EXPECT_TRUE(RunUntil([&] { return outcome.answers > 0; }));
    return outcome;
  }

  // Members are destroyed in reverse order, so the registry comes first: the pool, whose tasks
  // read the consent and the policy cache, is gone before the test's registry is taken away.
  test::ScopedUpdaterRegistry registry_;
  base::test::ScopedThreadPool thread_pool_;
  base::SingleThreadTaskExecutor executor_;
  // Some tests wait for "OnConnected" in the log, a VLOG(1) line that appears only with verbose
  // logging on.
  base::test::ScopedVerboseLogging verbose_;
  base::FilePath install_dir_;
  base::SharedRef<device_management_storage::DMStorage> storage_;
  CohortData cohort_data_{""};
};

base::Value::Dict Status(int space, int code) {
  return base::Value::Dict()
      .Set("space", space)
      .Set("code", code)
      .Set("description",
           "status " + std::to_string(space) + "/" + std::to_string(code));
}

// Maps each reply of the companion to the fetcher's result. The two success rows differ in the
// cached policy: 0/7 with a check period yields a source, 0/0 without one yields result 0 and no
// source. The "other space" row makes enrollment mandatory to show that the setting matters only
// for the not-enrolled codes: 1/0 still ends as the general failure.
TEST_F(CompanionTest, FetchResultsByStatus) {
  const struct {
    const char* name;
    base::Value::Dict config;
    bool enrollment_mandatory;
    base::TimeDelta timeout;
    int result;
    bool has_source;
  } kCases[] = {
      {"success with a code", Status(0, 7).Set("check_period_minutes", 45),
       false, base::Minutes(2), 0, true},
      {"success without cached policy", Status(0, 0), false, base::Minutes(2),
       0, false},
      {"not enrolled", Status(3, 0), false, base::Minutes(2), 0, false},
      {"not enrolled, other code", Status(3, 10), false, base::Minutes(2), 0,
       false},
      {"not enrolled, mandatory", Status(3, 10), true, base::Minutes(2),
       kErrorPolicyFetchEnrollmentMandatory, false},
      {"not enrolled, code 0, mandatory", Status(3, 0), true, base::Minutes(2),
       kErrorPolicyFetchEnrollmentMandatory, false},
      {"other failure", Status(3, 1), false, base::Minutes(2),
       kErrorPolicyFetchFailed, false},
      {"other space", Status(1, 0), true, base::Minutes(2),
       kErrorPolicyFetchFailed, false},
      // Refused by validation: the reply callback goes unrun, and with it
      // the fetcher's last reference, whose dropped callback answers.
      {"no status", base::Value::Dict().Set("reply", "null"), false,
       base::Minutes(2), kErrorPolicyFetchNoAnswer, false},
      // Only the time-out answers: long enough for a start under load.
      {"no answer", base::Value::Dict().Set("reply", "none"), false,
       base::Seconds(15), kErrorPolicyFetchNoAnswer, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The order matters: end the processes, then delete the directory they run from. A fresh
    // directory also means a fresh requests.jsonl, so the count of one below belongs to this row
    // alone.
    EndCompanions();
    ASSERT_TRUE(base::DeletePathRecursively(install_dir_));
    ASSERT_TRUE(base::DeletePathRecursively(storage_->GetPolicyCacheRoot()));
    if (c.enrollment_mandatory) {
      test::WriteDword(HKEY_LOCAL_MACHINE,
                       L"Software\\Policies\\Brackenfold\\CloudManagement",
                       L"EnrollmentMandatory", 1);
    } else {
      // Clears what an earlier row wrote. The "other failure" row, for instance, follows two
      // mandatory ones and would otherwise inherit their setting.
      base::win::DeleteKeyTree(HKEY_LOCAL_MACHINE,
                               L"Software\\Policies\\Brackenfold\\"
                               L"CloudManagement",
                               KEY_WOW64_32KEY);
    }
    ASSERT_NO_FATAL_FAILURE(Install(c.config));
    const FetchOutcome outcome = Fetch(18, c.timeout);
    EXPECT_EQ(outcome.result, c.result);
    EXPECT_EQ(outcome.has_source, c.has_source);
    // The request carried the periodic reason's wire value.
    const std::vector<base::Value::Dict> requests = Lines(L"requests.jsonl");
    // Holds for the rows without an answer too: the request did arrive, so their error comes from
    // the missing reply and not from a failed connection.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].FindInt("ordinal"), 1);
    EXPECT_EQ(requests[0].FindInt("reason"), 2);
  }
}

TEST_F(CompanionTest, ARunningCompanionIsNotStartedAgain) {
  ASSERT_NO_FATAL_FAILURE(Install(Status(0, 0)));
  ASSERT_NO_FATAL_FAILURE(StartCompanion());
  // A launch by the fetcher would carry this cohort as a switch. The single record with no
  // switches therefore proves that the start was the test's own.
  cohort_data_.set_cohort("c1");
  const FetchOutcome outcome = Fetch(22, base::Minutes(2));
  EXPECT_EQ(outcome.result, 0);
  // Only the start of the test itself, without switches.
  const std::vector<base::Value::Dict> launches = Launches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].FindInt("switch_count"), 0);
  const std::vector<base::Value::Dict> requests = Lines(L"requests.jsonl");
  ASSERT_EQ(requests.size(), 1u);
  // The reason is translated on its way: 22 arrives as 1, while 18 arrives as 2 in
  // FetchResultsByStatus.
  EXPECT_EQ(requests[0].FindInt("reason"), 1);
}

// Nothing is installed here, as SetUp removed the directory. The error is "no connection" and not
// "no answer", so the fetcher gave up at once instead of letting the two-minute limit run out.
TEST_F(CompanionTest, WithoutTheCompanionNoConnectionIsMade) {
  base::test::ScopedLogCapture log;
  const FetchOutcome outcome = Fetch(18, base::Minutes(2));
  EXPECT_EQ(outcome.result, kErrorPolicyFetchNoConnection);
  EXPECT_FALSE(outcome.has_source);
  EXPECT_TRUE(log.Contains(
      "Failed to connect to EnterpriseCompanionService remote. The "
      "service could not be launched."));
  EXPECT_TRUE(
      log.Contains("Failed to establish IPC connection with the companion "
                   "app for policy fetch."));
}

// Checks the command line of a companion that the fetch itself starts. Each row needs a new start,
// since a companion left running from the row before would be reused and no launch would be
// recorded.
TEST_F(CompanionTest, TheLaunchCarriesConsentAndCohort) {
  const struct {
    bool usage_stats;
    const char* cohort;
  } kCases[] = {
      {true, "abc"},
      // Blanks and quotes arrive as one value.
      {true, "1:x \"quoted\" \\ tail"},
      {false, "only-cohort"},
      {false, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.cohort);
    EndCompanions();
    ASSERT_TRUE(base::DeletePathRecursively(install_dir_));
    // The third row expects no consent after two rows that wrote it, so the whole key goes before
    // each row.
    base::win::DeleteKeyTree(HKEY_CURRENT_USER,
                             L"Software\\Brackenfold\\Update\\ClientState",
                             KEY_WOW64_32KEY);
    if (c.usage_stats) {
      test::WriteDword(HKEY_CURRENT_USER,
                       std::wstring(L"Software\\Brackenfold\\Update\\"
                                    L"ClientState\\") +
                           base::ConvertUTF8ToWide(kOtherAppId),
                       L"usagestats", 1);
    }
    cohort_data_.set_cohort(c.cohort);
    ASSERT_NO_FATAL_FAILURE(Install(Status(0, 0)));
    EXPECT_EQ(Fetch(22, base::Minutes(2)).result, 0);
    const std::vector<base::Value::Dict> launches = Launches();
    ASSERT_EQ(launches.size(), 1u);
    const base::Value::Dict& launch = launches[0];
    // One switch for consent and one for a cohort: {true, "abc"} expects 2, {false, "only-cohort"}
    // expects 1. `*c.cohort` is the first character, which is the terminating null when there is
    // no cohort.
    const int expected_switches = (c.usage_stats ? 1 : 0) + (*c.cohort ? 1 : 0);
    EXPECT_EQ(launch.FindInt("switch_count"), expected_switches)
        << *launch.FindString("command_line");
    const base::Value* usage = launch.Find("enable_usage_stats");
    // The record must hold the key even when consent is absent; a missing key would fail here
    // instead of passing as false.
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->GetIfBool(), std::optional<bool>(c.usage_stats));
    const std::string* cohort = launch.FindString("cohort_id");
    if (*c.cohort) {
      ASSERT_TRUE(cohort) << *launch.FindString("command_line");
      EXPECT_EQ(*cohort, c.cohort);
    } else {
      EXPECT_FALSE(cohort);
    }
    // The system's own split gives the switches as whole arguments.
    std::vector<std::string> expected_arguments;
    if (c.usage_stats) {
      expected_arguments.push_back("--enable-usage-stats");
    }
    if (*c.cohort) {
      expected_arguments.push_back(std::string("--cohort-id=") + c.cohort);
    }
    std::vector<std::string> arguments;
    for (const base::Value& argument : *launch.FindList("arguments")) {
      arguments.push_back(argument.GetString());
    }
    // Compares whole vectors, so the order (consent before cohort), the number of arguments and
    // the text all count. The cohort with blanks, quotes and a backslash has to come back as one
    // unchanged argument; wrong quoting would split or alter it.
    EXPECT_EQ(arguments, expected_arguments)
        << *launch.FindString("command_line");
  }
}

// Calls the connect function directly, since the fetcher has no way to pass in a clock. The delay
// of 1500 ms leaves room for many attempts: with waits of 30, 60, 90 ms and so on, nine waits add
// up to 1350 ms.
TEST_F(CompanionTest, ASlowStartIsAwaitedAtGrowingIntervals) {
  ASSERT_NO_FATAL_FAILURE(Install(Status(0, 0).Set("start_delay_ms", 1500)));
  RecordingClock clock;
  std::optional<bool> connected;
  enterprise_companion::ConnectAndLaunchServer(
      &clock, base::Minutes(2), false, "",
      base::BindOnce(
          [](std::optional<bool>* connected,
             std::unique_ptr<mojo::PeerConnection> connection,
             std::unique_ptr<enterprise_companion::CompanionRemote> remote) {
            *connected = connection && remote && remote->is_bound();
          },
          &connected));
  ASSERT_TRUE(RunUntil([&] { return connected.has_value(); }));
  EXPECT_TRUE(*connected);
  // Many attempts, but one launch: a companion that is slow to serve must not be started again by
  // each retry.
  EXPECT_EQ(Launches().size(), 1u);
  // The first read makes the deadline; then one per attempt. Attempt k + 1
  // follows attempt k after 30 ms times k.
  const std::vector<base::Time> reads = clock.reads();
  // Five reads guarantee that the loop below compares at least two gaps.
  ASSERT_GE(reads.size(), 5u);
  for (size_t attempt = 2; attempt + 1 < reads.size(); ++attempt) {
    // For `attempt` 2 the gap between reads[2] and reads[3] must be at least 30 * 1 - 5 = 25 ms,
    // for 3 at least 55 ms. The 5 ms allow for timer and clock granularity. There is no upper
    // bound, as load can stretch a wait at will.
    const base::TimeDelta gap = reads[attempt + 1] - reads[attempt];
    EXPECT_GE(gap, base::Milliseconds(30 * (attempt - 1) - 5))
        << "after attempt " << attempt - 1;
  }
}

// The companion needs 15 s to start and the fetch allows 1 s, so the wrapper's limit answers
// first. The attempts count their own second from a later moment and give up after that.
TEST_F(CompanionTest, PastTheDeadlineTheTimeoutWinsAndTheLateAnswerIsDropped) {
  ASSERT_NO_FATAL_FAILURE(Install(Status(0, 0).Set("start_delay_ms", 15000)));
  base::test::ScopedLogCapture log;
  FetchOutcome outcome;
  StartFetch(18, base::Seconds(1), &outcome);
  ASSERT_TRUE(RunUntil([&] { return outcome.answers > 0; }));
  EXPECT_EQ(outcome.result, kErrorPolicyFetchNoAnswer);
  // The answer is already in, but the test goes on: only after the attempts gave up can the late
  // result arrive, and ending earlier would leave the check for a second answer without meaning.
  ASSERT_TRUE(RunUntil([&] {
    return log.Contains(
        "Failed to connect to EnterpriseCompanionService remote. "
        "Connection timed out.");
  }));
  // OnConnected logs this line and then reports its error within the same task, so by the time the
  // wait ends the late result has been offered and dropped.
  ASSERT_TRUE(RunUntil([&] { return log.Contains("OnConnected"); }));
  EXPECT_EQ(outcome.answers, 1);
  EXPECT_EQ(outcome.result, kErrorPolicyFetchNoAnswer);
}

// The calling sequence is busy from before the time-out until after the
// attempts gave up, so the "no connection" reply is queued ahead of the
// due time-out: the time-out still answers.
TEST_F(CompanionTest, ABusySequencePastTheDeadlineStillAnswersTheTimeout) {
  ASSERT_NO_FATAL_FAILURE(Install(Status(0, 0).Set("start_delay_ms", 15000)));
  base::test::ScopedLogCapture log;
  FetchOutcome outcome;
  const base::TimeDelta timeout = base::Seconds(3);
  StartFetch(18, timeout, &outcome);
  bool attempts_gave_up = false;
  // Posted for 1.5 s of the 3 s limit. By then the consent reply, which needs this sequence, has
  // normally run and the attempts are under way elsewhere; the limit itself falls due while the
  // task below holds the sequence.
  base::CurrentSequencedTaskRunner()->PostDelayedTask(
      FROM_HERE,
      base::BindOnce(
          [](base::test::ScopedLogCapture* log, bool* gave_up) {
            constexpr char kTimedOut[] =
                "Failed to connect to EnterpriseCompanionService remote. "
                "Connection timed out.";
            // Ends the wait after 20 s if the attempts never report a time-out; `gave_up` then
            // stays false and the test fails with its own message instead of hanging.
            const base::TimeTicks limit =
                base::TimeTicks::Now() + base::Seconds(20);
            while (!log->Contains(kTimedOut) &&
                   base::TimeTicks::Now() < limit) {
              // Sleeps instead of running a loop, because a nested loop would let the due time-out
              // run and undo the situation under test.
              base::PlatformThread::Sleep(base::Milliseconds(10));
            }
            *gave_up = log->Contains(kTimedOut);
            // The reply is posted just after that line is logged.
            base::PlatformThread::Sleep(base::Milliseconds(200));
          },
          &log, &attempts_gave_up),
      timeout / 2);
  ASSERT_TRUE(RunUntil([&] { return outcome.answers > 0; }));
  // Without this the test could pass although the two results never competed, as the time-out
  // answers in either case.
  ASSERT_TRUE(attempts_gave_up) << "the connect attempts never timed out";
  ASSERT_TRUE(RunUntil([&] { return log.Contains("OnConnected"); }));
  // Gives a wrongly delivered second answer time to show up before the count is checked.
  base::test::RunFor(base::Milliseconds(50));
  EXPECT_EQ(outcome.answers, 1);
  EXPECT_EQ(outcome.result, kErrorPolicyFetchNoAnswer);
}

// Follows a policy value from the companion through the cache and the fetcher into the policy
// service, using the production factory. The configured 45 minutes have to come out as the
// effective check period.
TEST_F(CompanionTest, AFetchedPolicyReachesThePolicyService) {
  ASSERT_NO_FATAL_FAILURE(
      Install(Status(0, 0).Set("check_period_minutes", 45)));
  ExternalConstantsOverrides overrides;
  overrides.is_machine_managed = std::optional<bool>(true);
  auto service = base::MakeSharedRef<PolicyService>(
      CreateTestExternalConstants(std::move(overrides)), nullptr, nullptr,
      /*skip_group_policy=*/true, MakeCompanionPolicyFetcherFactory());
  // The baseline: without a "Default" source here, the change seen below could not be credited to
  // the fetch. Group policy is skipped above so that no setting of the machine takes its place.
  EXPECT_EQ(service->GetLastCheckPeriod().effective_policy()->source,
            "Default");
  std::optional<int> result;
  service->FetchPolicies(
      18, base::BindOnce([](std::optional<int>* out, int r) { *out = r; },
                         &result));
  ASSERT_TRUE(RunUntil([&] { return result.has_value(); }));
  EXPECT_EQ(*result, 0);
  // The same value is checked twice, in the dictionary of all policies and through the typed
  // getter, because the two are separate ways out of the service.
  const base::Value::Dict all = service->GetAllPolicies();
  const base::Value::Dict* row =
      all.FindDict("policiesByName")
          ? all.FindDict("policiesByName")->FindDict("LastCheckPeriod")
          : nullptr;
  ASSERT_TRUE(row) << base::WriteJson(all).value_or("");
  EXPECT_EQ(*row->FindString("prevailingSource"), "Device Management");
  EXPECT_TRUE(row->FindDict("valuesBySource")->Find("Device Management"));
  EXPECT_EQ(service->GetLastCheckPeriod().effective_policy()->policy,
            base::Minutes(45));
}

}  // namespace
}  // namespace updater
