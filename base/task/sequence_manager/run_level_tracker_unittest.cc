/*
 * Covers the choice of duration class through the two record functions, then the stack of run
 * levels through the tracker of a `RecordingController`. Span tests compare the sequence of begin
 * and end events, metric tests the number of samples. `CachedNow` values built by hand give wall
 * times of exact length without waiting. Processor time still comes from the real thread clock, so
 * the tests check that such samples exist and not what they hold.
 */
#include "base/task/sequence_manager/run_level_tracker.h"

#include <string>
#include <vector>

#include "base/metrics/histogram_base.h"
#include "base/task/sequence_manager/sequence_manager_test_support.h"
#include "base/test/check_death.h"
#include "base/test/scoped_histogram_capture.h"
#include "base/test/scoped_trace_capture.h"
#include "base/time/time.h"
#include "gtest/gtest.h"

namespace base::sequence_manager {
namespace {

using test::RecordingController;
using test::TestTickClock;

// The phases ('B' begin, 'E' end) of the busy periods traced so far.
std::vector<std::string> TakeSpanPhases(
    base::test::ScopedTraceCapture& capture) {
  std::vector<std::string> phases;
  // The phase's value is its trace letter, so the cast yields text that can be compared directly.
  for (const auto& event : capture.Take("ThreadController active"))
    phases.push_back(std::string(1, static_cast<char>(event.phase)));
  return phases;
}

// Counts only the samples of the test itself: the histograms are the
// process's and keep earlier tests' samples.
class RunLevelMetricsTest : public testing::Test {
 protected:
  HistogramBase::Count CapturedCount(const std::string& name) const {
    return capture_.GetTotalCount(name);
  }

 private:
  base::test::ScopedHistogramCapture capture_;
};

TEST_F(RunLevelMetricsTest, IntervalIsRecordedUnderItsDurationClasses) {
  const RunLevelTimeKeeper keeper;
  // Probes both edges of "Medium": 1 ms is inside, 100 ms is already outside. Each case has its
  // own metric name, so the counts do not mix.
  struct Case {
    const char* name;
    TimeDelta duration;
    bool medium;
  } cases[] = {
      {"Test.RunLevel.Forty", Milliseconds(40), true},
      {"Test.RunLevel.OneMs", Milliseconds(1), true},
      {"Test.RunLevel.Hundred", Milliseconds(100), false},
      {"Test.RunLevel.FourHundred", Milliseconds(400), false},
  };
  for (const Case& c : cases) {
    RecordIntervalByDuration(keeper, c.name, c.duration, c.duration);
    const std::string name = c.name;
    EXPECT_EQ(CapturedCount(name + ".Any.Other"), 1) << name;
    EXPECT_EQ(CapturedCount(name + ".Medium.Other"), c.medium ? 1 : 0) << name;
    EXPECT_EQ(CapturedCount(name + ".Short.Other"), 0) << name;
  }
}

TEST_F(RunLevelMetricsTest, ShortIntervalGoesToTheShortClass) {
  const RunLevelTimeKeeper keeper;
  // Below 1 ms the interval must skip "Medium" but still be counted under "Any".
  RecordIntervalByDuration(keeper, "Test.RunLevel.Short", Microseconds(500),
                           Microseconds(500));
  EXPECT_EQ(CapturedCount("Test.RunLevel.Short.Any.Other"), 1);
  EXPECT_EQ(CapturedCount("Test.RunLevel.Short.Medium.Other"), 0);
  // Microsecond samples need the high-resolution clock.
  EXPECT_EQ(CapturedCount("Test.RunLevel.Short.Short.Other"),
            TimeTicks::IsHighResolution() ? 1 : 0);
}

TEST_F(RunLevelMetricsTest, DurationClassComesFromTheIntervalNotTheValue) {
  const RunLevelTimeKeeper keeper;
  // The value of 500 ms lies beyond the 100 ms range of the "Medium" histogram, but the 50 ms
  // duration selects the class and the sample is still counted.
  RecordIntervalByDuration(keeper, "Test.RunLevel.Class", Milliseconds(500),
                           Milliseconds(50));
  EXPECT_EQ(CapturedCount("Test.RunLevel.Class.Medium.Other"), 1);
}

TEST_F(RunLevelMetricsTest, PercentageIsRecordedUnderItsDurationClasses) {
  const RunLevelTimeKeeper keeper;
  RecordPercentageByDuration(keeper, "Test.RunLevel.Percent", 70,
                             Milliseconds(100));
  EXPECT_EQ(CapturedCount("Test.RunLevel.Percent.Any.Other"), 1);
  EXPECT_EQ(CapturedCount("Test.RunLevel.Percent.Medium.Other"), 0);
  // A percentage needs no high-resolution clock, so unlike the interval test this one expects the
  // "Short" sample unconditionally.
  RecordPercentageByDuration(keeper, "Test.RunLevel.PercentShort", 70,
                             Microseconds(10));
  EXPECT_EQ(CapturedCount("Test.RunLevel.PercentShort.Short.Other"), 1);
}

TEST_F(RunLevelMetricsTest, NamedThreadEndsMetricNamesWithItsName) {
  RunLevelTimeKeeper keeper;
  keeper.thread_name = "Main";
  // One second is too long for "Short" and "Medium", which leaves "Any" to carry the thread name.
  RecordIntervalByDuration(keeper, "Test.RunLevel.Named", Seconds(1),
                           Seconds(1));
  EXPECT_EQ(CapturedCount("Test.RunLevel.Named.Any.Main"), 1);
}

class RunLevelTrackerTest : public testing::Test {
 protected:
  // Comes before `controller_`, which is built with its address.
  TestTickClock clock_;
  RecordingController controller_{&clock_};
  RunLevelTracker& tracker() { return controller_.run_level_tracker(); }
};

TEST_F(RunLevelTrackerTest, HooksDoNothingOutsideRunLoops) {
  base::test::ScopedTraceCapture trace({"base"});
  CachedNow now(clock_.NowTicks());
  tracker().OnWorkStarted(now);
  // With no level on the stack the hook returns before it compares the depth, so 0 is harmless
  // here.
  tracker().OnWorkEnded(now, 0);
  tracker().OnIdle(now);
  EXPECT_EQ(tracker().num_run_levels(), 0u);
  EXPECT_TRUE(TakeSpanPhases(trace).empty());
}

TEST_F(RunLevelTrackerTest, BusyPeriodsAreTracedAndIdleLevelStaysQuiet) {
  base::test::ScopedTraceCapture trace({"base"});
  CachedNow now(clock_.NowTicks());
  tracker().BeginRunLevel(LoopLevel::kInBetweenWorkItems, now);
  tracker().OnWorkStarted(now);
  tracker().OnWorkEnded(now, 1);
  EXPECT_EQ(tracker().top().state(), LoopLevel::kInBetweenWorkItems);
  tracker().OnIdle(now);
  // Already idle: no event.
  tracker().OnIdle(now);
  tracker().EndRunLevel();
  // The level starts busy, which gives the "B". Starting and ending the work item moves between
  // two busy states and adds nothing, the first `OnIdle` gives the "E", and ending a level that is
  // already idle is silent. Spans do not depend on sampling, so the default probability is enough.
  EXPECT_EQ(TakeSpanPhases(trace), (std::vector<std::string>{"B", "E"}));
}

TEST_F(RunLevelTrackerTest, WorkItemInsideWorkItemPushesANestedLevel) {
  CachedNow now(clock_.NowTicks());
  tracker().BeginRunLevel(LoopLevel::kInBetweenWorkItems, now);
  tracker().OnWorkStarted(now);
  // Noted while the outer item runs on level 1, before the inner one pushes level 2.
  const int outer_depth = static_cast<int>(tracker().num_run_levels());
  // A native nested loop inside the work item runs another one.
  tracker().OnWorkStarted(now);
  ASSERT_EQ(tracker().num_run_levels(), 2u);
  EXPECT_TRUE(tracker().top().is_nested());
  EXPECT_EQ(tracker().top().state(), LoopLevel::kRunningWorkItem);
  // Depth 2 equals the number of levels, so nothing is popped and the nested level waits for more
  // work.
  tracker().OnWorkEnded(now, 2);
  EXPECT_EQ(tracker().num_run_levels(), 2u);
  EXPECT_EQ(tracker().top().state(), LoopLevel::kInBetweenWorkItems);
  // The outer item ends at its own depth, which pops the nested level.
  tracker().OnWorkEnded(now, outer_depth);
  ASSERT_EQ(tracker().num_run_levels(), 1u);
  EXPECT_EQ(tracker().top().state(), LoopLevel::kInBetweenWorkItems);
  tracker().EndRunLevel();
}

TEST_F(RunLevelTrackerTest,
       SampledBusyPeriodRecordsItsIntervalsAndTheNextIdleTime) {
  // Without thread ticks no busy period is ever measured, and there would be no samples to count.
  if (!ThreadTicks::IsSupported())
    GTEST_SKIP() << "the processor has no invariant time-stamp counter";
  // Has to come before `BeginRunLevel`, because a level copies the probability when it is created.
  tracker().SetSamplingProbabilityForTesting(1.0);
  base::test::ScopedHistogramCapture histograms;
  const HistogramBase::Count active_before = histograms.GetTotalCount(
      "Scheduling.ThreadController.ActiveIntervalDuration.Any.Other");
  const HistogramBase::Count idle_before = histograms.GetTotalCount(
      "Scheduling.ThreadController.IdleDuration.Medium.Other");
  const HistogramBase::Count percent_before = histograms.GetTotalCount(
      "Scheduling.ThreadController.ActiveIntervalOnCpuPercentage.Any.Other");

  const TimeTicks start = clock_.NowTicks();
  CachedNow begin(start);
  tracker().BeginRunLevel(LoopLevel::kInBetweenWorkItems, begin);
  CachedNow idle(start + Milliseconds(10));
  // Ends a busy period of exactly 10 ms, which records the interval and its on-CPU percentage at
  // once.
  tracker().OnIdle(idle);
  EXPECT_EQ(histograms.GetTotalCount(
                "Scheduling.ThreadController.ActiveIntervalDuration.Any.Other"),
            active_before + 1);
  EXPECT_EQ(histograms.GetTotalCount("Scheduling.ThreadController."
                                     "ActiveIntervalOnCpuPercentage.Any.Other"),
            percent_before + 1);

  // 40 ms idle: "Any" and "Medium".
  CachedNow wake(start + Milliseconds(50));
  // Idle from 10 ms to 50 ms after the start. The idle time is recorded when the level turns busy
  // again, not when it goes idle.
  tracker().OnWorkStarted(wake);
  EXPECT_EQ(histograms.GetTotalCount(
                "Scheduling.ThreadController.IdleDuration.Medium.Other"),
            idle_before + 1);
  tracker().EndRunLevel();
}

TEST_F(RunLevelTrackerTest, PoppedNestedLevelEndsAtTheCallersTime) {
  if (!ThreadTicks::IsSupported())
    GTEST_SKIP() << "the processor has no invariant time-stamp counter";
  tracker().SetSamplingProbabilityForTesting(1.0);
  base::test::ScopedHistogramCapture histograms;
  const char kMedium[] =
      "Scheduling.ThreadController.ActiveIntervalDuration.Medium.Other";
  const HistogramBase::Count before = histograms.GetTotalCount(kMedium);
  const TimeTicks start = clock_.NowTicks();
  CachedNow begin(start);
  tracker().BeginRunLevel(LoopLevel::kInBetweenWorkItems, begin);
  tracker().OnWorkStarted(begin);
  const int outer_depth = static_cast<int>(tracker().num_run_levels());
  // Work inside a running item pushes a second level, whose busy period also starts at `begin`.
  tracker().OnWorkStarted(begin);
  ASSERT_EQ(tracker().num_run_levels(), 2u);
  // The outer item ends 20 ms later and pops the nested level: its busy
  // period is those 20 ms, a "Medium" one.
  CachedNow end(start + Milliseconds(20));
  // The noted depth of 1 differs from the 2 levels present, so the nested one is popped, with
  // `end` as its closing time.
  tracker().OnWorkEnded(end, outer_depth);
  ASSERT_EQ(tracker().num_run_levels(), 1u);
  // One sample and not two: the outer level only moves to `kInBetweenWorkItems`, which is still
  // busy, so its own period stays open.
  EXPECT_EQ(histograms.GetTotalCount(kMedium), before + 1);
  tracker().EndRunLevel();
}

TEST_F(RunLevelTrackerTest, FirstActivationRecordsNoIdleDuration) {
  tracker().SetSamplingProbabilityForTesting(1.0);
  base::test::ScopedHistogramCapture histograms;
  const HistogramBase::Count before = histograms.GetTotalCount(
      "Scheduling.ThreadController.IdleDuration.Any.Other");
  CachedNow now(clock_.NowTicks());
  // A new level has no idle start, so there is no idle time to close. This holds with or without
  // thread ticks, hence no skip.
  tracker().BeginRunLevel(LoopLevel::kRunningWorkItem, now);
  EXPECT_EQ(histograms.GetTotalCount(
                "Scheduling.ThreadController.IdleDuration.Any.Other"),
            before);
  tracker().EndRunLevel();
}

TEST_F(RunLevelTrackerTest, EndingWithoutRunLevelIsFatal) {
  // The fixture has begun no level, so the check for an empty stack fires before anything is
  // popped.
  EXPECT_CHECK_DEATH(tracker().EndRunLevel());
}

}  // namespace
}  // namespace base::sequence_manager
