/*
 * Drives a thread controller through its work loop and checks what it asks of its message pump.
 * Most tests call DoWork by hand on the test thread, with a clock that moves only when told to, so
 * the run order and the reported wake-up times are exact. The fixtures build a manager, give it a
 * default queue and then bind it to a pump; this order matters, and teardown drops the queue
 * before the manager. Other tests run real run loops or a native Windows message loop, or exercise
 * the work gate, the suspend watcher and the long-task tracker. The long-task tests compare
 * captured trace events with times taken from the test clock.
 */
#include "base/task/sequence_manager/thread_controller_with_pump.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <windows.h>

#include "base/functional/bind.h"
#include "base/message_loop/message_pump_default.h"
#include "base/power_monitor/power_monitor.h"
#include "base/run_loop.h"
#include "base/task/current_task_runner.h"
#include "base/task/sequence_manager/sequence_manager.h"
#include "base/task/sequence_manager/sequence_manager_impl.h"
#include "base/task/sequence_manager/sequence_manager_test_support.h"
#include "base/task/sequence_manager/task_queue.h"
#include "base/task/sequence_manager/task_queue_impl.h"
#include "base/task/sequence_manager/thread_controller_long_task_tracker.h"
#include "base/task/sequence_manager/thread_controller_test_support.h"
#include "base/task/task_runner.h"
#include "base/test/scoped_trace_capture.h"
#include "gtest/gtest.h"

namespace base::sequence_manager {
namespace {

using test::TestTickClock;

// A default pump that counts what the controller asks of it.
class CountingPump : public MessagePumpDefault {
 public:
  // Still forwards to the real pump, because some tests run a RunLoop on this pump and the wake-up
  // has to reach it.
  void ScheduleWork() override {
    ++schedule_work_calls;
    MessagePumpDefault::ScheduleWork();
  }
  void ScheduleDelayedWork(const NextWorkInfo& info) override {
    ++schedule_delayed_work_calls;
    last_delayed_work = info;
  }
  // Answering false means the pump does not take over the nested loop, so the controller has to
  // fall back on ScheduleWork.
  bool HandleNestedNativeLoopWithApplicationTasks(bool desired) override {
    native_loop_requests.push_back(desired);
    return false;
  }

  // Atomic because a post from another thread can reach ScheduleWork on that thread.
  std::atomic<int> schedule_work_calls{0};
  int schedule_delayed_work_calls = 0;
  NextWorkInfo last_delayed_work;
  std::vector<bool> native_loop_requests;
};

// A manager on a controller bound to the test thread with a counting pump,
// driven by calling the controller's work loop directly.
class ControllerTest : public testing::Test {
 protected:
  ControllerTest() {
    SequenceManagerSettings settings;
    settings.clock = &clock_;
    manager_ = MakeUnboundSequenceManager(std::move(settings));
    // The default queue has to be in place before BindWithPump below, as binding makes its runner
    // the thread's current one.
    queue_ = manager_->MakeTaskQueue(QueueCreationSpec::DefaultQueue());
    manager_->SetDefaultTaskQueue(queue_.get());
    auto pump = std::make_unique<CountingPump>();
    // Taken before the move hands the pump to the manager; pump_ does not own it.
    pump_ = pump.get();
    manager_->BindWithPump(std::move(pump));
  }
  ~ControllerTest() override {
    // The queue handle belongs to the manager's queue, so it is released while the manager still
    // exists.
    queue_.reset();
    manager_.reset();
  }

  ThreadControllerWithPump* controller() {
    // The cast is unchecked; it relies on the manager having been built with this type of
    // controller.
    return static_cast<ThreadControllerWithPump*>(manager_->controller());
  }
  SharedRef<SingleThreadTaskRunner> runner() { return queue_->DefaultRunner(); }

  // The pump's loop until the first idle point, without waiting.
  void RunUntilIdle() {
    // A delayed wake-up is not immediate, so the loop ends with future tasks still queued. A task
    // that kept reposting itself without delay would keep it spinning.
    while (controller()->DoWork().is_immediate()) {
    }
  }

  // Declared first and so destroyed last, because the manager reads time through the address given
  // in its settings.
  TestTickClock clock_;
  std::unique_ptr<SequenceManagerImpl> manager_;
  TaskQueueHandle queue_;
  CountingPump* pump_ = nullptr;
};

TEST_F(ControllerTest, TenPostsFromAnotherThreadWhileIdleWakeThePumpOnce) {
  // Draining first leaves the controller idle, so the first of the ten posts is the one that must
  // wake the pump.
  RunUntilIdle();
  const int before = pump_->schedule_work_calls.load();
  std::thread poster([this] {
    for (int i = 0; i < 10; ++i)
      runner()->PostTask(FROM_HERE, BindOnce([] {}));
  });
  // The test thread does no work while it waits, so nothing returns the controller to idle between
  // posts: the first post schedules and the other nine find work already pending. The join also
  // makes the count final before it is read.
  poster.join();
  EXPECT_EQ(pump_->schedule_work_calls.load(), before + 1);
}

TEST_F(ControllerTest, PostFromARunningTaskIsReportedAsImmediateWork) {
  RunUntilIdle();
  int ran = 0;
  runner()->PostTask(
      FROM_HERE, BindOnce(
                     [](SingleThreadTaskRunner* runner, int* ran) {
                       ++*ran;
                       runner->PostTask(
                           FROM_HERE,
                           BindOnce([](int* ran) { ++*ran; }, Unretained(ran)));
                     },
                     Unretained(runner().get()), Unretained(&ran)));
  // Read after the outer post, which may itself wake the pump; from here on, only a wake-up caused
  // by the post inside the task would change the count.
  const int before = pump_->schedule_work_calls.load();
  EXPECT_TRUE(controller()->DoWork().is_immediate());
  // The post inside the task did not wake the pump: DoWork said so instead.
  EXPECT_EQ(pump_->schedule_work_calls.load(), before);
  // With one task per DoWork the inner task is still queued, which is why the call reported
  // immediate work.
  EXPECT_EQ(ran, 1);
  RunUntilIdle();
  EXPECT_EQ(ran, 2);
}

TEST_F(ControllerTest, BatchOfOneRunsOneTaskPerDoWork) {
  int ran = 0;
  for (int i = 0; i < 3; ++i)
    runner()->PostTask(FROM_HERE,
                       BindOnce([](int* ran) { ++*ran; }, Unretained(&ran)));
  for (int i = 1; i <= 3; ++i) {
    NextWorkInfo info = controller()->DoWork();
    EXPECT_EQ(ran, i);
    // After the first and second calls 2 and 1 tasks are left, so more immediate work must be
    // reported. Nothing is asserted about the result of the third call.
    if (i < 3) {
      EXPECT_TRUE(info.is_immediate());
    }
  }
}

TEST_F(ControllerTest, LargerBatchRunsSeveralTasksPerDoWork) {
  // With two tasks per call, three posts leave one task queued after the single DoWork below.
  manager_->SetBatchSize(2);
  int ran = 0;
  for (int i = 0; i < 3; ++i)
    runner()->PostTask(FROM_HERE,
                       BindOnce([](int* ran) { ++*ran; }, Unretained(&ran)));
  controller()->DoWork();
  EXPECT_EQ(ran, 2);
}

TEST_F(ControllerTest, NoApplicationTasksRunInsideATask) {
  bool inner_ran = false;
  NextWorkInfo inner_info;
  // Starts at a value other than the maximum, so the is_max() check below can pass only if the
  // nested DoWork wrote its result here.
  inner_info.delayed_run_time = TimeTicks();
  runner()->PostTask(FROM_HERE,
                     BindOnce(
                         [](ThreadControllerWithPump* controller,
                            SingleThreadTaskRunner* runner, bool* inner_ran,
                            NextWorkInfo* inner_info) {
                           // Posted before the nested DoWork, so that call has a ready task it
                           // must leave alone.
                           runner->PostTask(FROM_HERE,
                                            BindOnce([](bool* r) { *r = true; },
                                                     Unretained(inner_ran)));
                           // As a nested loop that disallows application tasks
                           // would.
                           *inner_info = controller->DoWork();
                         },
                         Unretained(controller()), Unretained(runner().get()),
                         Unretained(&inner_ran), Unretained(&inner_info)));
  controller()->DoWork();
  EXPECT_FALSE(inner_ran);
  // No run-loop deadline: no work to report.
  EXPECT_TRUE(inner_info.delayed_run_time.is_max());
  // The inner task was held back, not dropped: it runs once DoWork is called from outside a task.
  RunUntilIdle();
  EXPECT_TRUE(inner_ran);
}

TEST_F(ControllerTest, DistantWakeUpIsReportedAsOneDayAway) {
  // Two days is 172800 seconds, but the reported wake-up is capped at 86400 seconds after
  // recent_now. The pump would then wake early, find nothing due and ask again.
  runner()->PostDelayedTask(FROM_HERE, BindOnce([] {}), Seconds(2 * 86400));
  const NextWorkInfo info = controller()->DoWork();
  EXPECT_EQ(info.recent_now, clock_.NowTicks());
  EXPECT_EQ(info.delayed_run_time - info.recent_now, Seconds(86400));
}

TEST_F(ControllerTest, PreciseWakeUpHasNoLeewayAndFlexibleOneHasItsLeeway) {
  runner()->PostDelayedTaskAt(FROM_HERE, BindOnce([] {}),
                              clock_.NowTicks() + Milliseconds(10),
                              RunTimePolicy::kPrecise);
  NextWorkInfo info = controller()->DoWork();
  EXPECT_EQ(info.delayed_run_time, clock_.NowTicks() + Milliseconds(10));
  EXPECT_EQ(info.leeway, TimeDelta());

  // Moves exactly to the precise task's run time so that it runs and leaves the queue. Otherwise
  // its wake-up, earlier than the 100 ms one, would be the one reported next.
  clock_.Advance(Milliseconds(10));
  RunUntilIdle();
  runner()->PostDelayedTask(FROM_HERE, BindOnce([] {}), Milliseconds(100));
  info = controller()->DoWork();
  EXPECT_EQ(info.delayed_run_time, clock_.NowTicks() + Milliseconds(100));
  // The leeway travels beside the run time and is not added to it: the time above is still exactly
  // 100 ms away.
  EXPECT_EQ(info.leeway, GetDefaultTaskLeeway());
}

TEST_F(ControllerTest, DelayedPostWhileIdleArmsThePump) {
  RunUntilIdle();
  std::thread poster([this] {
    runner()->PostDelayedTask(FROM_HERE, BindOnce([] {}), Seconds(5));
  });
  poster.join();
  // The cross-thread delayed post arrives as an immediate carrier task.
  RunUntilIdle();
  // RunUntilIdle discards what its last DoWork returned, so one more call is needed to read the
  // wake-up. The clock has not moved, hence exactly five seconds.
  const NextWorkInfo info = controller()->DoWork();
  EXPECT_EQ(info.delayed_run_time, clock_.NowTicks() + Seconds(5));
}

TEST_F(ControllerTest, DelayedTaskDoesNotRunBeforeItsTime) {
  bool ran = false;
  runner()->PostDelayedTask(
      FROM_HERE, BindOnce([](bool* r) { *r = true; }, Unretained(&ran)),
      Seconds(3));
  RunUntilIdle();
  // 2999 ms is one short of the three-second delay. The next advance makes it 3000, and a task
  // whose time equals the current time counts as due.
  clock_.Advance(Milliseconds(2999));
  RunUntilIdle();
  EXPECT_FALSE(ran);
  clock_.Advance(Milliseconds(1));
  RunUntilIdle();
  EXPECT_TRUE(ran);
}

TEST_F(ControllerTest, QuitWhenIdleIsNotRequestedOutsideRunLoops) {
  // DoWork is driven by hand here with no RunLoop active, so there is no loop that could have
  // asked to quit.
  EXPECT_FALSE(controller()->QuitWhenIdleRequested());
}

TEST_F(ControllerTest, AllowingTasksInNativeLoopAsksThePumpThenSchedulesWork) {
  RunUntilIdle();
  const int before = pump_->schedule_work_calls.load();
  controller()->AllowTasksInNativeNesting(true);
  EXPECT_TRUE(controller()->TasksAllowedInNativeNesting());
  // Compares the whole list, so exactly one request, with true, may have reached the pump by this
  // point.
  EXPECT_EQ(pump_->native_loop_requests, std::vector<bool>{true});
  // The pump did not take over, so the controller woke it.
  EXPECT_EQ(pump_->schedule_work_calls.load(), before + 1);
  controller()->AllowTasksInNativeNesting(false);
  EXPECT_FALSE(controller()->TasksAllowedInNativeNesting());
}

TEST_F(ControllerTest, RunLevelsFollowRunLoopsAndNestedLoops) {
  std::vector<int> depths;
  runner()->PostTask(
      FROM_HERE,
      BindOnce(
          [](ThreadControllerWithPump* controller,
             SingleThreadTaskRunner* runner, std::vector<int>* depths) {
            depths->push_back(controller->RunDepth());
            // This run-loop type lets ordinary tasks run in the nested loop; without it the task
            // posted below would be held back and depth 2 would not be recorded.
            RunLoop nested(RunLoop::Type::kNestableTasksAllowed);
            runner->PostTask(FROM_HERE,
                             BindOnce(
                                 [](ThreadControllerWithPump* controller,
                                    std::vector<int>* depths) {
                                   depths->push_back(controller->RunDepth());
                                 },
                                 Unretained(controller), Unretained(depths)));
            // Requested before Run, so the nested loop first drains the posted task and then
            // returns. Without it the loop would wait for work indefinitely.
            nested.QuitWhenIdle();
            nested.Run(FROM_HERE);
            depths->push_back(controller->RunDepth());
          },
          Unretained(controller()), Unretained(runner().get()),
          Unretained(&depths)));
  EXPECT_EQ(controller()->RunDepth(), 0);
  RunLoop run_loop;
  run_loop.QuitWhenIdle();
  run_loop.Run(FROM_HERE);
  // The outer task sees depth 1, the task in the nested loop 2, and the outer task 1 again once
  // that loop has returned.
  EXPECT_EQ(depths, (std::vector<int>{1, 2, 1}));
  EXPECT_EQ(controller()->RunDepth(), 0);
}

TEST_F(ControllerTest, RunRestoresTheOuterDeadline) {
  EXPECT_TRUE(controller()->run_loop_deadline().is_max());
  // A default TimeTicks is not the maximum, so is_max() below also proves that the task ran and
  // copied the deadline.
  TimeTicks inside;
  runner()->PostTask(
      FROM_HERE,
      BindOnce(
          [](ThreadControllerWithPump* controller, TimeTicks* inside) {
            *inside = controller->run_loop_deadline();
          },
          Unretained(controller()), Unretained(&inside)));
  RunLoop run_loop;
  run_loop.QuitWhenIdle();
  run_loop.Run(FROM_HERE);
  EXPECT_TRUE(inside.is_max());
  EXPECT_TRUE(controller()->run_loop_deadline().is_max());
}

TEST_F(ControllerTest, WorkIdAdvancesWithWorkItems) {
  const uint32_t before = controller()->work_id();
  runner()->PostTask(FROM_HERE, BindOnce([] {}));
  controller()->DoWork();
  // Asks only for a change and a nonzero value, and leaves open how far one DoWork moves the id.
  EXPECT_NE(controller()->work_id(), before);
  EXPECT_NE(controller()->work_id(), 0u);
}

TEST_F(ControllerTest, DefaultRunnerIsCurrentOnceBound) {
  // Compares the objects' addresses: the thread's current runner must be the very one the default
  // queue hands out, not an equivalent.
  EXPECT_EQ(CurrentSingleThreadTaskRunner().get(), runner().get());
  EXPECT_EQ(controller()->DefaultRunner().get(), runner().get());
  EXPECT_TRUE(controller()->RunsTasksInCurrentSequence());
  EXPECT_TRUE(controller()->suspend_watcher().is_registered());
}

// A manager with its default queue, not yet bound to a thread.
class ControllerBindingTest : public testing::Test {
 protected:
  // Stops short of binding, so each test can decide what happens before the pump arrives.
  ControllerBindingTest() {
    SequenceManagerSettings settings;
    settings.clock = &clock_;
    manager_ = MakeUnboundSequenceManager(std::move(settings));
    queue_ = manager_->MakeTaskQueue(QueueCreationSpec::DefaultQueue());
    manager_->SetDefaultTaskQueue(queue_.get());
  }
  ~ControllerBindingTest() override {
    // A test may already have reset both members; resetting them again when empty has no effect.
    queue_.reset();
    manager_.reset();
  }

  TestTickClock clock_;
  std::unique_ptr<SequenceManagerImpl> manager_;
  TaskQueueHandle queue_;
};

TEST_F(ControllerBindingTest,
       DefaultRunnerGivenBeforeBindingBecomesCurrentAtBinding) {
  EXPECT_FALSE(HasCurrentSingleThreadTaskRunner());
  manager_->BindWithPump(std::make_unique<MessagePumpDefault>());
  EXPECT_EQ(CurrentSingleThreadTaskRunner().get(),
            queue_->DefaultRunner().get());
  // Torn down here rather than in the fixture, so the test can check that destroying the manager
  // also clears the thread's current runner.
  queue_.reset();
  manager_.reset();
  EXPECT_FALSE(HasCurrentSingleThreadTaskRunner());
}

TEST_F(ControllerBindingTest, WorkRequestedBeforeBindingWakesThePumpAtBinding) {
  // There is no pump to wake yet, so the request has to be remembered and is passed on as the one
  // ScheduleWork call at binding.
  queue_->DefaultRunner()->PostTask(FROM_HERE, BindOnce([] {}));
  auto pump = std::make_unique<CountingPump>();
  CountingPump* counting = pump.get();
  manager_->BindWithPump(std::move(pump));
  EXPECT_EQ(counting->schedule_work_calls.load(), 1);
}

// A UI thread inside a native message loop (as in a modal dialog) that
// allows application tasks.
struct NativeLoopState {
  // Neither pointer owns its target; whoever fills in the state keeps both alive until the native
  // loop has returned.
  SingleThreadTaskRunner* runner = nullptr;
  ThreadControllerWithPump* controller = nullptr;
  // A plain bool is enough: it is set by the thread that runs the native loop and read by a task
  // on that same thread.
  bool in_native_loop = false;
  bool ran_inside_native_loop = false;
};

// Runs as a task on the UI thread and blocks in its own message loop. The post from another thread
// must get through that loop to be run; the posted task records whether the flag was set and then
// posts the quit message that ends the loop. If tasks were not let in, GetMessageW would go on
// waiting.
void RunNativeLoopAllowingTasks(NativeLoopState* state) {
  state->controller->AllowTasksInNativeNesting(true);
  std::thread poster([state] {
    state->runner->PostTask(FROM_HERE, BindOnce(
                                           [](NativeLoopState* state) {
                                             state->ran_inside_native_loop =
                                                 state->in_native_loop;
                                             ::PostQuitMessage(0);
                                           },
                                           Unretained(state)));
  });
  // Setting this after starting the poster is no race: the posted task needs this thread, which
  // does not dispatch messages until the loop below.
  state->in_native_loop = true;
  MSG msg;
  // GetMessageW gives 0 for the quit message and -1 on an error, so the comparison with zero ends
  // the loop in both cases.
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  state->in_native_loop = false;
  // A std::thread must be joined before it is destroyed, or the program terminates.
  poster.join();
  state->controller->AllowTasksInNativeNesting(false);
}

TEST(UiThreadControllerTest, TasksRunInsideANativeLoopThatAllowsThem) {
  test::PumpedSequence sequence(MessagePumpType::kUi);
  NativeLoopState state;
  // This reference keeps the runner alive for the raw pointer stored in the state.
  SharedRef<SingleThreadTaskRunner> runner = sequence.runner();
  state.runner = runner.get();
  state.controller = sequence.controller();
  runner->PostTask(FROM_HERE,
                   BindOnce(&RunNativeLoopAllowingTasks, Unretained(&state)));
  // Returns only after the task has left its native loop, so the state on this stack frame
  // outlives its use.
  sequence.RunUntilIdle();
  EXPECT_TRUE(state.ran_inside_native_loop);
}

// Work gate.

TEST(DoWorkGateTest, RequestsWhileUnboundAreScheduledAtBinding) {
  DoWorkGate gate;
  // The request is recorded, but the caller is told not to schedule because no pump is bound;
  // MarkBound then hands over the overdue answer.
  EXPECT_EQ(gate.RequestWork(), DoWorkGate::ScheduleAnswer::kNotNeeded);
  EXPECT_EQ(gate.MarkBound(), DoWorkGate::ScheduleAnswer::kScheduleNow);
  EXPECT_EQ(gate.state(), DoWorkGate::kDoWorkPending);
}

TEST(DoWorkGateTest, OnlyTheFirstRequestFromIdleSchedules) {
  DoWorkGate gate;
  EXPECT_EQ(gate.MarkBound(), DoWorkGate::ScheduleAnswer::kNotNeeded);
  EXPECT_EQ(gate.state(), DoWorkGate::kIdle);
  // A delayed request leaves the gate idle, as the next line shows: an immediate request still has
  // to schedule.
  EXPECT_EQ(gate.RequestDelayedWork(),
            DoWorkGate::ScheduleAnswer::kScheduleNow);
  EXPECT_EQ(gate.RequestWork(), DoWorkGate::ScheduleAnswer::kScheduleNow);
  EXPECT_EQ(gate.RequestWork(), DoWorkGate::ScheduleAnswer::kNotNeeded);
  // Once a DoWork is pending, a delayed request needs no wake-up of its own, since that DoWork
  // will report the next delayed run time.
  EXPECT_EQ(gate.RequestDelayedWork(), DoWorkGate::ScheduleAnswer::kNotNeeded);
}

TEST(DoWorkGateTest, RequestsInsideDoWorkAreAnsweredWhenLeaving) {
  DoWorkGate gate;
  gate.MarkBound();
  gate.EnterDoWork();
  EXPECT_EQ(gate.RequestWork(), DoWorkGate::ScheduleAnswer::kNotNeeded);
  // The request made inside DoWork outweighs the delayed kind passed here; otherwise work posted
  // during the call would wait for a timer.
  EXPECT_EQ(gate.LeaveDoWork(DoWorkGate::NextWorkKind::kDelayedWork),
            DoWorkGate::ScheduleAnswer::kScheduleNow);

  // Entering again consumes the earlier request, so leaving with only delayed work now returns the
  // gate to idle.
  gate.EnterDoWork();
  EXPECT_EQ(gate.LeaveDoWork(DoWorkGate::NextWorkKind::kDelayedWork),
            DoWorkGate::ScheduleAnswer::kNotNeeded);
  EXPECT_EQ(gate.state(), DoWorkGate::kIdle);

  gate.EnterDoWork();
  // No request came in this time; the immediate kind alone is enough to schedule another DoWork.
  EXPECT_EQ(gate.LeaveDoWork(DoWorkGate::NextWorkKind::kImmediateWork),
            DoWorkGate::ScheduleAnswer::kScheduleNow);
  EXPECT_EQ(gate.state(), DoWorkGate::kDoWorkPending);
}

TEST(WorkIdTest, SkipsZeroWhenItWraps) {
  EXPECT_EQ(NextWorkId(0), 1u);
  EXPECT_EQ(NextWorkId(41), 42u);
  // 4294967295 is the largest uint32_t; adding one wraps to 0, which is skipped in favour of 1.
  EXPECT_EQ(NextWorkId(4294967295u), 1u);
}

// Power-suspend observer.

TEST(SuspendWatcherTest, BindingTwiceRegistersOnce) {
  PowerMonitor* monitor = PowerMonitor::GetInstance();
  auto watcher = std::make_unique<SuspendWatcher>();
  watcher->BindToThread();
  watcher->BindToThread();
  EXPECT_TRUE(monitor->HasPowerSuspendObserver(watcher.get()));
  // One removal must be enough. Had the second BindToThread registered the watcher again, an entry
  // would still be found below.
  monitor->RemovePowerSuspendObserver(watcher.get());
  EXPECT_FALSE(monitor->HasPowerSuspendObserver(watcher.get()));
  watcher->BindToThread();
  // Keeps the address so the monitor can still be asked about the watcher once it is gone; it must
  // not be dereferenced.
  SuspendWatcher* raw = watcher.get();
  watcher.reset();
  EXPECT_FALSE(monitor->HasPowerSuspendObserver(raw));
}

TEST(SuspendWatcherTest, SuspendAndResumeSetAndClearTheFlag) {
  SuspendWatcher watcher;
  EXPECT_FALSE(watcher.IsSuspended());
  // Calls the observer method directly on an unbound watcher, so the flag is tested without the
  // power monitor.
  watcher.OnSuspend();
  EXPECT_TRUE(watcher.IsSuspended());
  watcher.OnResume();
  EXPECT_FALSE(watcher.IsSuspended());
}

// Long tasks.

class ControllerLongTaskTest : public ControllerTest {
 protected:
  // A task that takes `duration` on the test clock.
  void RunTaskTaking(TimeDelta duration) {
    // The task uses up time by moving the test clock itself, so the measured duration is exact and
    // nothing sleeps.
    runner()->PostTask(
        FROM_HERE,
        BindOnce([](TestTickClock* clock,
                    TimeDelta duration) { clock->Advance(duration); },
                 Unretained(&clock_), duration));
    RunUntilIdle();
  }

  // The long-task events written since the last call, begins and ends.
  std::vector<base::test::ScopedTraceCapture::Event> TakeLongTasks() {
    return trace_.Take("LongTaskTracker");
  }

  // Queued tasks keep their queue time for the interesting-task trace.
  base::test::ScopedTraceCapture trace_{
      "scheduler.long_tasks", "config.scheduler.record_task_post_time"};
};

using TraceEvent = base::test::ScopedTraceCapture::Event;

TEST_F(ControllerLongTaskTest,
       TaskOfFourMillisecondsIsTracedAndShorterOneIsNot) {
  RunTaskTaking(Microseconds(3999));
  EXPECT_TRUE(TakeLongTasks().empty());
  // Read after the shorter task has moved the clock and before the next one starts, so it is the
  // exact begin time expected in the trace.
  const TimeTicks start = clock_.NowTicks();
  RunTaskTaking(Microseconds(4000));
  const auto events = TakeLongTasks();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].phase, trace_event::TraceEventPhase::kBegin);
  EXPECT_EQ(events[0].IntField("timestamp_us"),
            start.since_origin().InMicroseconds());
  // The name comes from FROM_HERE, which is expanded in the fixture's helper and not in this test.
  EXPECT_EQ(events[0].TextField("function_name"), "RunTaskTaking");
  EXPECT_EQ(events[0].Field("ipc.interface_name"), nullptr);
  EXPECT_EQ(events[1].phase, trace_event::TraceEventPhase::kEnd);
  EXPECT_EQ(events[1].IntField("timestamp_us"),
            (start + Microseconds(4000)).since_origin().InMicroseconds());
  EXPECT_EQ(events[1].IntField("duration_us"), 4000);
  EXPECT_EQ(events[1].IntField("track"), events[0].IntField("track"));
}

// Serves as the method-info function: both its address and the value it returns are checked in the
// tests below.
uint32_t MethodHash() {
  return 0x31791AF8;
}

// A long task that dispatched an IPC method: the slice's begin carries the
// method, and the task is traced as an interesting one from its post.
TEST_F(ControllerLongTaskTest, LongTaskCarriesTheIpcMethodItDispatched) {
  const TimeTicks posted = clock_.NowTicks();
  runner()->PostTask(FROM_HERE, BindOnce(
                                    [](TestTickClock* clock) {
                                      // Called from inside the running task, while the tracker for
                                      // that task is open to receive the details.
                                      TaskContextHook::Run(
                                          "test.mojom.Interface", &MethodHash,
                                          1);
                                      clock->Advance(Milliseconds(5));
                                    },
                                    Unretained(&clock_)));
  // Separates post from start: queueing begins at the post, processing 2 ms later, and the 5 ms
  // task ends 7 ms after the post.
  clock_.Advance(Milliseconds(2));
  RunUntilIdle();
  const auto events = trace_.Take();
  std::vector<std::string> names;
  for (const auto& event : events)
    names.push_back(event.name);
  // Stops the test on a mismatch, because the checks below index the events by this order. The
  // nameless last event closes the processing slice.
  ASSERT_EQ(names,
            (std::vector<std::string>{"LongTaskTracker", "LongTaskTracker",
                                      "InterestingTask_QueueingTime",
                                      "InterestingTask_ProcessingTime", ""}));
  const TraceEvent& begin = events[0];
  EXPECT_EQ(begin.TextField("ipc.interface_name"), "test.mojom.Interface");
  EXPECT_EQ(begin.IntField("ipc.hash"), 0x31791AF8);
  EXPECT_EQ(begin.IntField("ipc.is_reply"), 1);
  // The method is identified by its offset within the executable; the offset differs between
  // builds, so only the form is checked.
  EXPECT_NE(begin.TextField("ipc.method_id").find(".exe+0x"),
            std::string::npos);

  const TraceEvent& queued = events[2];
  const TraceEvent& processing = events[3];
  EXPECT_EQ(queued.IntField("timestamp_us"),
            posted.since_origin().InMicroseconds());
  EXPECT_EQ(processing.IntField("timestamp_us"),
            begin.IntField("timestamp_us"));
  // The shared flow id links the queueing slice to the processing slice of the same task.
  EXPECT_EQ(processing.IntField("terminating_flow_id"),
            queued.IntField("flow_id"));
  EXPECT_EQ(processing.TextField("ipc.interface_name"), "test.mojom.Interface");
  EXPECT_EQ(events[4].IntField("timestamp_us"),
            events[1].IntField("timestamp_us"));
  for (const TraceEvent& event : events)
    EXPECT_EQ(event.IntField("track"), begin.IntField("track"));
}

// Without a method-info function the IPC details stay off the slice, and a
// long task that served no interface is no interesting task.
TEST_F(ControllerLongTaskTest, IpcDetailsNeedTheMethodAndInterestNeedsAnIpc) {
  for (const char* interface_name : {"test.mojom.Interface", "none"}) {
    SCOPED_TRACE(interface_name);
    // Compares the text, not the pointers. "none" merely selects the pass without a dispatch and
    // is not handed to the hook.
    const bool dispatched = std::string_view(interface_name) != "none";
    runner()->PostTask(
        FROM_HERE, BindOnce(
                       [](TestTickClock* clock, const char* name, bool run) {
                         if (run)
                           TaskContextHook::Run(name, nullptr, 0);
                         clock->Advance(Milliseconds(5));
                       },
                       Unretained(&clock_), interface_name, dispatched));
    RunUntilIdle();
    // Taking the events empties the capture, so the second pass sees only its own.
    const auto events = trace_.Take();
    std::vector<std::string> names;
    for (const auto& event : events)
      names.push_back(event.name);
    if (dispatched) {
      EXPECT_EQ(names, (std::vector<std::string>{
                           "LongTaskTracker", "LongTaskTracker",
                           "InterestingTask_QueueingTime",
                           "InterestingTask_ProcessingTime", ""}));
    } else {
      EXPECT_EQ(names, (std::vector<std::string>{"LongTaskTracker",
                                                 "LongTaskTracker"}));
    }
    // A failed name check above does not stop the test, so this guards the access to the first
    // event.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].Field("ipc.interface_name"), nullptr);
    EXPECT_EQ(events[0].Field("ipc.hash"), nullptr);
  }
}

TEST(TaskContextHookTest, DoesNothingWithoutAnOpenTracker) {
  EXPECT_EQ(LongTaskTracker::Current(), nullptr);
  // With no tracker open there is nowhere to store the details; the null interface name on the new
  // tracker below shows that nothing was carried over.
  TaskContextHook::Run("test.mojom.Interface", &MethodHash, 1);
  TestTickClock clock;
  // Constructing the tracker makes it the current one, which is how the static hook finds it.
  LongTaskTracker tracker(&clock, clock.NowTicks(), nullptr);
  EXPECT_EQ(LongTaskTracker::Current(), &tracker);
  EXPECT_EQ(tracker.ipc_interface_name(), nullptr);
  TaskContextHook::Run("test.mojom.Interface", nullptr, 3);
  EXPECT_STREQ(tracker.ipc_interface_name(), "test.mojom.Interface");
  EXPECT_EQ(tracker.ipc_value(), 3u);
  EXPECT_EQ(tracker.ipc_method_info(), nullptr);
  // Without a function there is nothing to call for a hash, so it stays 0, while the interface
  // name and the value 3 are still recorded.
  EXPECT_EQ(tracker.ipc_hash(), 0u);
  // With a method-info function, the function and the hash it yields.
  TaskContextHook::Run("test.mojom.Interface", &MethodHash, 1);
  // A later dispatch in the same task replaces the earlier details: the value goes from 3 to 1.
  EXPECT_EQ(tracker.ipc_method_info(), &MethodHash);
  EXPECT_EQ(tracker.ipc_hash(), 0x31791AF8u);
  EXPECT_EQ(tracker.ipc_value(), 1u);
}

}  // namespace
}  // namespace base::sequence_manager
