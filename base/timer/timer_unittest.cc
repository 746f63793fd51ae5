/*
 * Drives the one-shot and repeating timers through start, stop, reset, restart, expiry and
 * destruction. The fixture's cases run on a `PumpedSequence` under mock time: `FastForwardBy`
 * decides which runs come due, and a counter or a list of run times shows what ran. The last two
 * cases use the real clock, one pumping a `RunLoop` until the task quits it, the other posting to
 * a second thread and blocking on an event.
 */
#include "base/test/check_death.h"
#include "base/timer/timer.h"

#include <memory>
#include <vector>

#include "base/functional/bind.h"
#include "base/run_loop.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/sequence_manager/thread_controller_test_support.h"
#include "base/task/task_runner.h"
#include "base/threading/platform_thread.h"
#include "base/threading/thread.h"
#include "base/time/time.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using sequence_manager::test::PumpedSequence;

void Increment(int* count) {
  ++*count;
}

// Delayed work is jumped over: delays are exact and take no real time.
class TimerTest : public testing::Test {
 public:
  // Public because tasks call it through a `TimerTest` pointer, which protected access from a
  // test's derived class would not allow.
  TimeTicks Now() const { return sequence_.mock_time()->NowTicks(); }

 protected:
  TimerTest() { sequence_.UseMockTime(); }

  PumpedSequence sequence_;
};

TEST_F(TimerTest, OneShotRunsOnceAfterItsDelay) {
  OneShotTimer timer;
  int runs = 0;
  timer.Start(FROM_HERE, Seconds(10), BindOnce(&Increment, &runs));
  EXPECT_TRUE(timer.IsRunning());
  // One second short of the delay. The next step lands exactly on it, which already counts as due.
  sequence_.FastForwardBy(Seconds(9));
  EXPECT_EQ(runs, 0);
  sequence_.FastForwardBy(Seconds(1));
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(timer.IsRunning());
  sequence_.FastForwardBy(Seconds(100));
  EXPECT_EQ(runs, 1);
}

TEST_F(TimerTest, RepeatingRunsEveryDelayUntilStopped) {
  RepeatingTimer timer;
  std::vector<TimeTicks> run_times;
  timer.Start(FROM_HERE, Seconds(1),
              BindRepeating(
                  [](std::vector<TimeTicks>* run_times, const TimerTest* test) {
                    run_times->push_back(test->Now());
                  },
                  Unretained(&run_times), Unretained(this)));
  const TimeTicks start = Now();
  // Covers the runs due at 1, 2 and 3 s. The third run has posted the one for 4 s, so the timer
  // still reports running.
  sequence_.FastForwardBy(Milliseconds(3500));
  ASSERT_EQ(run_times.size(), 3u);
  for (size_t i = 0; i < run_times.size(); ++i)
    EXPECT_EQ(run_times[i], start + Seconds(static_cast<int>(i) + 1));
  EXPECT_TRUE(timer.IsRunning());

  timer.Stop();
  EXPECT_FALSE(timer.IsRunning());
  sequence_.FastForwardBy(Seconds(10));
  EXPECT_EQ(run_times.size(), 3u);
}

TEST_F(TimerTest, StopBeforeTheDelayKeepsTheTaskFromRunning) {
  OneShotTimer timer;
  int runs = 0;
  timer.Start(FROM_HERE, Seconds(5), BindOnce(&Increment, &runs));
  sequence_.FastForwardBy(Seconds(2));
  timer.Stop();
  EXPECT_FALSE(timer.IsRunning());
  sequence_.FastForwardBy(Seconds(10));
  EXPECT_EQ(runs, 0);
}

TEST_F(TimerTest, RestartingAPendingOneShotCancelsTheFirstRun) {
  OneShotTimer timer;
  std::vector<TimeTicks> run_times;
  auto record = [](std::vector<TimeTicks>* run_times, const TimerTest* test) {
    run_times->push_back(test->Now());
  };
  timer.Start(FROM_HERE, Seconds(4),
              BindOnce(record, Unretained(&run_times), Unretained(this)));
  sequence_.FastForwardBy(Seconds(3));
  const TimeTicks second_start = Now();
  // The first run was due at 4 s, this one is at 7 s. The clock goes on to 13 s, so a first run
  // left uncancelled would show up as a second entry.
  timer.Start(FROM_HERE, Seconds(4),
              BindOnce(record, Unretained(&run_times), Unretained(this)));
  sequence_.FastForwardBy(Seconds(10));
  ASSERT_EQ(run_times.size(), 1u);
  EXPECT_EQ(run_times[0], second_start + Seconds(4));
}

TEST_F(TimerTest, OneShotTaskMayRestartItsOwnTimer) {
  OneShotTimer timer;
  int runs = 0;
  timer.Start(FROM_HERE, Seconds(1),
              BindOnce(
                  [](OneShotTimer* timer, int* runs) {
                    ++*runs;
                    // `RunUserTask` stops the timer before it runs the task, so this start is not
                    // undone when the task returns.
                    timer->Start(FROM_HERE, Seconds(1),
                                 BindOnce(&Increment, runs));
                  },
                  Unretained(&timer), Unretained(&runs)));
  sequence_.FastForwardBy(Seconds(1));
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(timer.IsRunning());
  sequence_.FastForwardBy(Seconds(1));
  EXPECT_EQ(runs, 2);
  EXPECT_FALSE(timer.IsRunning());
}

TEST_F(TimerTest, OneShotTaskMayDestroyItsOwnTimer) {
  auto timer = std::make_unique<OneShotTimer>();
  bool ran = false;
  timer->Start(FROM_HERE, Seconds(1),
               BindOnce(
                   [](std::unique_ptr<OneShotTimer>* timer, bool* ran) {
                     // Frees the timer whose task is running. `RunUserTask` has moved the closure
                     // to a local, so the bound pointers are still there for the next line.
                     timer->reset();
                     *ran = true;
                   },
                   Unretained(&timer), Unretained(&ran)));
  sequence_.FastForwardBy(Seconds(1));
  EXPECT_TRUE(ran);
  EXPECT_EQ(timer, nullptr);
}

TEST_F(TimerTest, ResetRestartsAStoppedRepeatingTimer) {
  RepeatingTimer timer;
  int runs = 0;
  timer.Start(FROM_HERE, Seconds(2), BindRepeating(&Increment, &runs));
  timer.Stop();
  sequence_.FastForwardBy(Seconds(5));
  EXPECT_EQ(runs, 0);
  // Stopping a repeating timer keeps its task and delay for `Reset`; a one-shot timer drops its
  // task on `Stop` and would fail the check here.
  timer.Reset();
  EXPECT_TRUE(timer.IsRunning());
  sequence_.FastForwardBy(Seconds(2));
  EXPECT_EQ(runs, 1);
}

TEST_F(TimerTest, ResetStartsTheDelayAgainFromNow) {
  OneShotTimer timer;
  int runs = 0;
  timer.Start(FROM_HERE, Seconds(3), BindOnce(&Increment, &runs));
  sequence_.FastForwardBy(Seconds(2));
  // At 2 s the due time moves from 3 s to 5 s: nothing has run at 4 s, one run has at 5 s.
  timer.Reset();
  sequence_.FastForwardBy(Seconds(2));
  EXPECT_EQ(runs, 0);
  sequence_.FastForwardBy(Seconds(1));
  EXPECT_EQ(runs, 1);
}

TEST_F(TimerTest, RunNowRunsThePendingTaskAndStops) {
  OneShotTimer timer;
  int runs = 0;
  timer.Start(FROM_HERE, Seconds(3), BindOnce(&Increment, &runs));
  // Runs the task inside this call, after cancelling the posted run, which would otherwise come
  // due at 3 s as well.
  timer.RunNow();
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(timer.IsRunning());
  sequence_.FastForwardBy(Seconds(5));
  EXPECT_EQ(runs, 1);
}

TEST_F(TimerTest, DestroyingAPendingTimerCancelsItsRun) {
  int runs = 0;
  {
    // The scope ends with a run pending that holds a plain pointer to the timer, so the destructor
    // has to cancel it.
    RepeatingTimer timer;
    timer.Start(FROM_HERE, Seconds(1), BindRepeating(&Increment, &runs));
  }
  sequence_.FastForwardBy(Seconds(5));
  EXPECT_EQ(runs, 0);
}

TEST_F(TimerTest, NegativeDelayRunsWithoutDelay) {
  OneShotTimer timer;
  int runs = 0;
  // The timer takes its desired run time from `TimeTicks::Now`, so the bounds are read there too
  // and not through the fixture.
  const TimeTicks before = TimeTicks::Now();
  timer.Start(FROM_HERE, Seconds(-5), BindOnce(&Increment, &runs));
  // The desired run time is the time of the start.
  EXPECT_GE(timer.desired_run_time(), before);
  EXPECT_LE(timer.desired_run_time(), TimeTicks::Now());
  // A delay below zero is posted as zero, so the run is due without moving the clock.
  sequence_.RunUntilIdle();
  EXPECT_EQ(runs, 1);
}

TEST_F(TimerTest, LargestDelayGivesLargestDesiredRunTime) {
  OneShotTimer timer;
  timer.Start(FROM_HERE, TimeDelta::Max(), BindOnce([] {}));
  EXPECT_TRUE(timer.desired_run_time().is_max());
  timer.Stop();
}

TEST_F(TimerTest, ResetOfOneShotAfterItRanIsFatal) {
  OneShotTimer timer;
  timer.Start(FROM_HERE, Seconds(1), BindOnce([] {}));
  // The run moves the task out of the timer, so the later `Reset` fails its check before it posts
  // anything.
  sequence_.FastForwardBy(Seconds(1));
  EXPECT_CHECK_DEATH(timer.Reset());
}

// On the real clock: a timer never runs before its delay, and does run.
TEST(TimerRealTimeTest, OneShotRunsNotBeforeItsDelay) {
  PumpedSequence sequence;
  OneShotTimer timer;
  RunLoop run_loop;
  TimeTicks ran_at;
  const TimeTicks start = TimeTicks::Now();
  timer.Start(FROM_HERE, Milliseconds(30),
              BindOnce(
                  [](TimeTicks* ran_at, RunLoop* run_loop) {
                    *ran_at = TimeTicks::Now();
                    run_loop->Quit();
                  },
                  Unretained(&ran_at), Unretained(&run_loop)));
  run_loop.Run(FROM_HERE);
  EXPECT_GE(ran_at - start, Milliseconds(30));
}

TEST(TimerRealTimeTest, SetTaskRunnerPostsTheRunThere) {
  PumpedSequence sequence;
  Thread thread("TimerThread");
  ASSERT_TRUE(thread.Start());
  ASSERT_TRUE(thread.WaitUntilThreadStarted());

  WaitableEvent ran;
  PlatformThreadId ran_on = kInvalidThreadId;
  OneShotTimer timer;
  // Has to precede `Start`, which picks the runner when it posts the run.
  timer.SetTaskRunner(thread.task_runner());
  timer.Start(FROM_HERE, Milliseconds(5),
              BindOnce(
                  [](PlatformThreadId* ran_on, WaitableEvent* ran) {
                    *ran_on = PlatformThread::CurrentThreadId();
                    ran->Signal();
                  },
                  Unretained(&ran_on), Unretained(&ran)));
  // Blocks this thread without pumping its sequence, so a run posted here would never come.
  // `ran_on` is written before the signal and read after the wait.
  ran.Wait(FROM_HERE);
  EXPECT_EQ(ran_on, thread.GetThreadId());
  thread.Stop();
}

}  // namespace
}  // namespace base
