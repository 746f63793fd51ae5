/*
 * Drives the event-based pump with a delegate whose answers each test scripts, then checks how
 * often the pump asked for work and went idle. The scripts run inside Run on the test's own
 * thread, so they can call Quit or a nested Run directly. Most tests quit at a chosen call number;
 * if the pump failed to wake, such a test would hang rather than fail an expectation. The last
 * tests cover the factory for the pump types.
 */
#include "base/message_loop/message_pump_default.h"

#include <atomic>
#include <functional>
#include <thread>

#include "base/message_loop/message_pump.h"
#include "base/message_loop/message_pump_win.h"
#include "base/metrics/histogram.h"
#include "base/metrics/histogram_base.h"
#include "base/time/time.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// A delegate whose answers the test scripts.
class ScriptedDelegate : public MessagePump::Delegate {
 public:
  explicit ScriptedDelegate(MessagePump* pump) : pump_(pump) {}

  // Must be set before Run, because DoWork calls it unchecked; on_idle_work may stay empty.
  std::function<NextWorkInfo(int call)> on_do_work;
  std::function<void(int call)> on_idle_work;

  NextWorkInfo DoWork() override {
    // Counted before the script runs, so the first call is number 1.
    ++do_work_calls;
    return on_do_work(do_work_calls);
  }
  void DoIdleWork() override {
    ++idle_work_calls;
    if (on_idle_work)
      on_idle_work(idle_work_calls);
  }
  void BeforeWait() override {}
  void BeginNativeWork() override {}
  int RunDepth() override { return 0; }
  void OnBeginWorkItem() override {}
  void OnEndWorkItem(int) override {}

  MessagePump* pump() const { return pump_; }

  int do_work_calls = 0;
  int idle_work_calls = 0;

 private:
  MessagePump* const pump_;
};

NextWorkInfo Immediate() {
  // A default-made answer has a null run time, which the pump reads as work that is ready now.
  return NextWorkInfo();
}

NextWorkInfo NoWork() {
  NextWorkInfo info;
  info.delayed_run_time = TimeTicks::Max();
  return info;
}

TEST(MessagePumpDefaultTest, QuitInsideDoWorkEndsRunWithoutIdleWork) {
  MessagePumpDefault pump;
  ScriptedDelegate delegate(&pump);
  delegate.on_do_work = [&](int) {
    pump.Quit();
    // With this answer a pump that missed the quit would go idle and then wait without a limit.
    return NoWork();
  };
  pump.Run(&delegate);
  EXPECT_EQ(delegate.do_work_calls, 1);
  EXPECT_EQ(delegate.idle_work_calls, 0);
}

TEST(MessagePumpDefaultTest, ImmediateWorkNeverReachesIdleWork) {
  MessagePumpDefault pump;
  ScriptedDelegate delegate(&pump);
  delegate.on_do_work = [&](int call) {
    // Calls 1 to 49 take the loop's short way back to DoWork; call 50 quits, and the quit is
    // tested before the answer is looked at.
    if (call == 50)
      pump.Quit();
    return Immediate();
  };
  pump.Run(&delegate);
  EXPECT_EQ(delegate.do_work_calls, 50);
  EXPECT_EQ(delegate.idle_work_calls, 0);
}

TEST(MessagePumpDefaultTest, ScheduleWorkBeforeRunMakesFirstWaitReturn) {
  MessagePumpDefault pump;
  pump.ScheduleWork();
  ScriptedDelegate delegate(&pump);
  // The first answer says nothing is scheduled; only the pending signal can
  // end the first wait.
  delegate.on_do_work = [&](int call) {
    if (call == 2)
      pump.Quit();
    return NoWork();
  };
  pump.Run(&delegate);
  EXPECT_EQ(delegate.do_work_calls, 2);
  // The first turn goes idle and then finds the event signalled; the second quits before it
  // reaches idle work.
  EXPECT_EQ(delegate.idle_work_calls, 1);
}

TEST(MessagePumpDefaultTest,
     WaitsWithoutDelayedWorkUntilScheduleWorkFromOtherThread) {
  MessagePumpDefault pump;
  ScriptedDelegate delegate(&pump);
  std::atomic<bool> waking{false};
  std::thread waker;
  delegate.on_do_work = [&](int call) {
    if (call == 2) {
      // Only the other thread's ScheduleWork ended the wait.
      EXPECT_TRUE(waking.load());
      pump.Quit();
    }
    return NoWork();
  };
  delegate.on_idle_work = [&](int call) {
    if (call == 1) {
      // Started from idle work, just before the pump waits. The signal may come before or during
      // the wait; the event keeps it, so both orders give two DoWork calls.
      waker = std::thread([&] {
        waking = true;
        pump.ScheduleWork();
      });
    }
  };
  pump.Run(&delegate);
  waker.join();
  EXPECT_EQ(delegate.do_work_calls, 2);
}

TEST(MessagePumpDefaultTest, DelayedWorkWaitsUntilItsRunTime) {
  MessagePumpDefault pump;
  ScriptedDelegate delegate(&pump);
  const TimeDelta delay = TimeDelta::FromMicroseconds(30000);
  TimeTicks due;
  TimeTicks woke;
  delegate.on_do_work = [&](int call) {
    if (call == 1) {
      NextWorkInfo info;
      info.recent_now = TimeTicks::Now();
      due = info.recent_now + delay;
      // Run time and recent_now differ by exactly 30 ms, so the wait does not depend on how long
      // the answer took to build.
      info.delayed_run_time = due;
      return info;
    }
    woke = TimeTicks::Now();
    pump.Quit();
    return NoWork();
  };
  pump.Run(&delegate);
  // Not early; the wait rounds up to whole milliseconds.
  EXPECT_GE(woke, due - TimeDelta::FromMicroseconds(1000));
}

TEST(MessagePumpDefaultTest, NestedRunRestoresOuterKeepRunning) {
  MessagePumpDefault pump;
  ScriptedDelegate inner(&pump);
  inner.on_do_work = [&](int) {
    pump.Quit();
    return NoWork();
  };
  ScriptedDelegate outer(&pump);
  outer.on_do_work = [&](int call) {
    if (call == 1) {
      // The inner Quit clears the flag that both loops share. Run puts the outer value back on
      // return; otherwise the outer loop would stop after its first DoWork.
      pump.Run(&inner);
      // The outer loop continues after the nested one quit.
      return Immediate();
    }
    pump.Quit();
    return NoWork();
  };
  pump.Run(&outer);
  EXPECT_EQ(inner.do_work_calls, 1);
  EXPECT_EQ(outer.do_work_calls, 2);
}

TEST(MessagePumpDefaultTest, SignalledWakeUpIsSampled) {
  HistogramBase* sink = Histogram::FactoryGet("Test.MessagePumpDefault.WakeUps",
                                              1, 2, 3, HistogramBase::kNoFlags);
  // The histogram is found by name and may already hold samples, so the test compares against the
  // count taken beforehand.
  const HistogramBase::Count before = sink->GetCount(1);
  MessagePump::SetWakeUpSampleSinkForCurrentThread(sink);
  MessagePumpDefault pump;
  pump.ScheduleWork();
  ScriptedDelegate delegate(&pump);
  delegate.on_do_work = [&](int call) {
    if (call == 2)
      pump.Quit();
    return NoWork();
  };
  pump.Run(&delegate);
  // The sink is per thread and outlives the pump, so it is removed to keep later tests on this
  // thread from adding samples.
  MessagePump::SetWakeUpSampleSinkForCurrentThread(nullptr);
  EXPECT_EQ(sink->GetCount(1), before + 1);
}

TEST(MessagePumpTest, CustomPumpTypeIsFatal) {
  // The death test makes the call in a child process, so the fatal check does not end the test
  // run.
  EXPECT_DEATH(CreateMessagePump(MessagePumpType::kCustom), "");
}

TEST(MessagePumpTest, CreatesThePumpOfEachSupportedType) {
  EXPECT_NE(dynamic_cast<MessagePumpDefault*>(
                CreateMessagePump(MessagePumpType::kDefault).get()),
            nullptr);
  EXPECT_NE(dynamic_cast<MessagePumpForUI*>(
                CreateMessagePump(MessagePumpType::kUi).get()),
            nullptr);
  EXPECT_NE(dynamic_cast<MessagePumpForCompletionPort*>(
                CreateMessagePump(MessagePumpType::kIo).get()),
            nullptr);
}

}  // namespace
}  // namespace base
