/*
 * Checks when the task runs its action and which line it logs, with the check period, the age of
 * the last check and the random draw all fixed by the test. RunTask stores the last check, builds
 * a configurator from a policy dictionary, runs one task to its end and returns what it saw. One
 * test walks a table of due and undue checks; the other covers the policy's suppression window.
 */
#include "brisel/updater/app/check_for_updates_task.h"

#include <optional>
#include <string>
#include <utility>

#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/test/scoped_log_capture.h"
#include "base/time/time.h"
#include "base/values.h"
#include "brisel/updater/app/test/service_test_environment.h"
#include "brisel/updater/configuration/persisted_data.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

class CheckForUpdatesTaskTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(env_.SetUp()); }

  struct Run {
    bool action_ran = false;
    base::test::ScopedLogCapture::Line line;
    // Tells a run without a line from one whose line was kept; `line` means nothing while this is
    // false.
    bool logged = false;
  };

  // Runs the task with `policies` and "last_checked" `ago` before now;
  // answers whether the action ran and the task's one skip line, if any.
  Run RunTask(base::Value::Dict policies,
              std::optional<base::TimeDelta> ago,
              double random) {
    // A negative `ago` puts the last check in the future, and no value stores the null time, as if
    // no check had ever been made.
    env_.persisted_data().SetLastChecked(ago ? base::Time::Now() - *ago
                                             : base::Time());
    auto config =
        env_.MakeConfigurator({.dictionary_policies = std::move(policies)});
    Run run;
    bool done = false;
    test::ScopedVerboseLogging verbose;
    // Must exist before the task runs, or its lines would be missed.
    base::test::ScopedLogCapture capture;
    // The reference is a temporary that goes at the end of this statement, so the posted work has
    // to manage without the task object.
    base::MakeSharedRef<CheckForUpdatesTask>(
        config, "UpdateAll",
        base::BindOnce(
            [](bool* ran, UpdateService::Callback callback) {
              *ran = true;
              std::move(callback).Run(UpdateService::Result::kSuccess);
            },
            &run.action_ran),
        base::BindRepeating([](double value) { return value; }, random))
        ->Run(base::BindOnce([](bool* out) { *out = true; }, &done));
    // Never inside the call.
    EXPECT_FALSE(done);
    EXPECT_TRUE(env_.RunUntil([&] { return done; }));
    // Other code may log during the run as well, so only lines with the task's two openings count,
    // and a second such line fails the test.
    for (const auto& line : capture.lines) {
      if (line.second.rfind("Skipping UpdateAll", 0) == 0 ||
          line.second.rfind("UpdateAll task complete", 0) == 0) {
        EXPECT_FALSE(run.logged) << line.second;
        run.line = line;
        run.logged = true;
      }
    }
    return run;
  }

  // The period reaches the task as a policy, through the configurator's NextCheckDelay.
  static base::Value::Dict Period(int minutes) {
    base::Value::Dict policies;
    policies.Set("autoupdatecheckperiodminutes", minutes);
    return policies;
  }

  test::ServiceTestEnvironment env_;
};

TEST_F(CheckForUpdatesTaskTest, SkipsWhileACheckIsNotDue) {
  // A draw of 0.5 leaves the period alone, while 0.05 and 0.0 stretch 270 minutes to 324. That is
  // why a check 300 minutes old is due in one case and still waits in another.
  const struct {
    const char* name;
    int period_minutes;
    std::optional<base::TimeDelta> ago;
    double random;
    bool runs;
    logging::LogSeverity severity;
    std::string line;
  } kCases[] = {
      {"period 0", 0, base::Minutes(30), 0.5, false, logging::LOGGING_INFO,
       "Skipping UpdateAll: NextCheckDelay is 0."},
      {"30 minutes of 270", 270, base::Minutes(30), 0.5, false, -2,
       "Skipping UpdateAll: last update was 30 minutes ago. check_delay == "
       "270"},
      {"30 minutes of 270 stretched", 270, base::Minutes(30), 0.05, false, -2,
       "Skipping UpdateAll: last update was 30 minutes ago. check_delay == "
       "324"},
      {"two days of three", 3 * 24 * 60, base::Days(2), 0.5, false,
       logging::LOGGING_INFO,
       "Skipping UpdateAll: last update was 2880 minutes ago. check_delay == "
       "4320"},
      {"due", 270, base::Minutes(300), 0.5, true, logging::LOGGING_INFO,
       "UpdateAll task complete: kSuccess"},
      {"stretch makes it wait", 270, base::Minutes(300), 0.0, false, -2,
       "Skipping UpdateAll: last update was 300 minutes ago. check_delay == "
       "324"},
      {"never checked", 270, std::nullopt, 0.5, true, logging::LOGGING_INFO,
       "UpdateAll task complete: kSuccess"},
      {"last check in the future", 270, base::Minutes(-60), 0.5, true,
       logging::LOGGING_INFO, "UpdateAll task complete: kSuccess"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Run run = RunTask(Period(c.period_minutes), c.ago, c.random);
    EXPECT_EQ(run.action_ran, c.runs);
    if (c.severity < logging::kFerrowLogThreshold) {
      // The maker's log facility drops messages below its threshold, so a
      // skip within the day leaves no line.
      EXPECT_FALSE(run.logged) << run.line.second;
      continue;
    }
    // Fatal, because the comparisons below need a line that was really captured.
    ASSERT_TRUE(run.logged);
    EXPECT_EQ(run.line.first, c.severity);
    EXPECT_EQ(run.line.second, c.line);
  }
}

// The window opens at the start of the current local hour and lasts 120 minutes, so at least an
// hour of it is left: at 14:59 it runs from 14:00 to 16:00. The hour may therefore turn during the
// test without ending the suppression.
TEST_F(CheckForUpdatesTaskTest, SuppressedUpdatesSkipWithoutALine) {
  base::Value::Dict policies = Period(270);
  const base::Time::Exploded now = [] {
    base::Time::Exploded exploded;
    base::Time::Now().LocalExplode(&exploded);
    return exploded;
  }();
  policies.Set("updatessuppressedstarthour", now.hour);
  policies.Set("updatessuppressedstartmin", 0);
  policies.Set("updatessuppresseddurationmin", 120);
  // Without a last check the task is due by time, which leaves suppression as the only reason to
  // skip.
  const Run run = RunTask(std::move(policies), std::nullopt, 0.5);
  EXPECT_FALSE(run.action_ran);
  EXPECT_FALSE(run.logged);
}

}  // namespace
}  // namespace updater
