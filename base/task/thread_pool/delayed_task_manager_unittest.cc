/*
 * Tests the manager against a real service thread, with a collector standing where the pool would
 * take ripe tasks back. Some tests let real time pass and wait for the collector; others move a
 * manual clock and run a processing pass on the service thread, which makes the moment of ripeness
 * exact. Tasks handed to the collector are recorded and dropped, so the checks look at order,
 * policy and heap size, not at task bodies running.
 */
#include "base/task/thread_pool/delayed_task_manager.h"

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/memory/weak_ref.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/threading/thread.h"
#include "base/threading/thread_restrictions.h"
#include "base/time/tick_clock.h"
#include "gtest/gtest.h"

namespace base::internal {
namespace {

// A clock the test moves by hand.
class ManualTickClock : public TickClock {
 public:
  TimeTicks NowTicks() const override {
    // The test thread advances the clock while the service thread may be reading it.
    AutoLock lock(lock_);
    return now_;
  }
  void Advance(TimeDelta delta) {
    AutoLock lock(lock_);
    now_ += delta;
  }

 private:
  mutable Lock lock_;
  TimeTicks now_ = TimeTicks::Now();
};

// Collects the tasks the manager hands back, in order.
class Collector {
 public:
  DelayedTaskManager::PostTaskNowCallback Callback() {
    return BindOnce(&Collector::Take, Unretained(this));
  }
  std::vector<int32_t> sequence_numbers() {
    AutoLock lock(lock_);
    return sequence_numbers_;
  }
  std::vector<RunTimePolicy> policies() {
    AutoLock lock(lock_);
    return policies_;
  }
  // Returns once at least n tasks have arrived and has no overall time limit. The count is checked
  // again after each signal or 10 ms, so progress does not hang on catching every signal.
  void WaitFor(size_t n) {
    ScopedAllowBaseSyncPrimitives allow;
    while (true) {
      {
        AutoLock lock(lock_);
        if (sequence_numbers_.size() >= n) {
          return;
        }
      }
      event_.TimedWait(Milliseconds(10), FROM_HERE);
    }
  }

 private:
  // Runs on the thread that processes ripe tasks. The task is destroyed on return without being
  // run.
  void Take(PoolTask task) {
    AutoLock lock(lock_);
    sequence_numbers_.push_back(task.sequence_num);
    policies_.push_back(task.delay_policy);
    event_.Signal();
  }

  Lock lock_;
  std::vector<int32_t> sequence_numbers_;
  std::vector<RunTimePolicy> policies_;
  WaitableEvent event_{WaitableEvent::ResetPolicy::kAutomatic};
};

// Builds a task due at queue_time plus delay. The sequence number is set by hand because the heap
// uses it to break ties.
PoolTask DelayedTask(TimeTicks queue_time,
                     TimeDelta delay,
                     int32_t sequence_num,
                     RunTimePolicy policy = RunTimePolicy::kFlexibleLate,
                     OnceClosure callback = BindOnce([] {})) {
  PoolTask task = MakePoolTaskAt(FROM_HERE, std::move(callback), queue_time,
                                 queue_time + delay, policy);
  task.sequence_num = sequence_num;
  return task;
}

class DelayedTaskManagerTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_thread_.Start()); }
  void TearDown() override { service_thread_.Stop(); }

  SharedRef<SequenceTaskRunner> service_runner() {
    return service_thread_.task_runner();
  }

  // Runs ProcessRipeTasks on the service thread and waits for it.
  void ProcessOnServiceThread(DelayedTaskManager& manager) {
    // The event and the manager are passed as raw pointers; both outlive the task because this
    // function does not return until the event is signalled. Requests posted earlier by Start or
    // AddDelayedTask run before this pass.
    WaitableEvent done;
    service_runner()->PostTask(
        FROM_HERE, BindOnce(
                       [](DelayedTaskManager* manager, WaitableEvent* done) {
                         manager->ProcessRipeTasks();
                         done->Signal();
                       },
                       Unretained(&manager), Unretained(&done)));
    ScopedAllowBaseSyncPrimitives allow;
    done.Wait(FROM_HERE);
  }

  Thread service_thread_{"ServiceThreadForTest"};
  Collector collector_;
};

TEST_F(DelayedTaskManagerTest, TasksAddedBeforeStartAreHandedBackAfterIt) {
  DelayedTaskManager manager;
  manager.AddDelayedTask(DelayedTask(TimeTicks::Now(), Milliseconds(20), 1),
                         collector_.Callback());
  {
    ScopedAllowBaseSyncPrimitives allow;
    // Nothing signals this temporary event, so the call is a plain 100 ms sleep. That is well past
    // the task's 20 ms delay, yet without a runner nothing may be handed back.
    WaitableEvent().TimedWait(Milliseconds(100), FROM_HERE);
  }
  EXPECT_TRUE(collector_.sequence_numbers().empty());
  manager.Start(service_runner());
  // The task is overdue by now, so the wake-up armed after Start finds it ripe at once.
  collector_.WaitFor(1);
  EXPECT_EQ(std::vector<int32_t>{1}, collector_.sequence_numbers());
}

TEST_F(DelayedTaskManagerTest, EqualRunTimesComeBackInSequenceNumberOrder) {
  DelayedTaskManager manager;
  manager.Start(service_runner());
  // One shared time base gives all five tasks the same run time, leaving the sequence number as
  // the only thing that orders them.
  const TimeTicks now = TimeTicks::Now();
  // Added in the opposite order of their numbers.
  for (int32_t n : {5, 3, 4, 1, 2}) {
    manager.AddDelayedTask(DelayedTask(now, Milliseconds(30), n),
                           collector_.Callback());
  }
  collector_.WaitFor(5);
  EXPECT_EQ((std::vector<int32_t>{1, 2, 3, 4, 5}),
            collector_.sequence_numbers());
}

TEST_F(DelayedTaskManagerTest, LongPreciseDelaysBecomeFlexibleLate) {
  ManualTickClock clock;
  DelayedTaskManager manager(&clock);
  const TimeTicks now = clock.NowTicks();
  // The policy is settled while adding, here still before Start: 10 ms is under the 36 ms limit
  // and stays precise, 1 s is over it and changes.
  manager.AddDelayedTask(
      DelayedTask(now, Milliseconds(10), 1, RunTimePolicy::kPrecise),
      collector_.Callback());
  manager.AddDelayedTask(
      DelayedTask(now, Seconds(1), 2, RunTimePolicy::kPrecise),
      collector_.Callback());
  manager.Start(service_runner());
  EXPECT_EQ(Milliseconds(36), manager.max_precise_delay_for_testing());
  // Two seconds makes both tasks ripe in a single pass, and the one due at 10 ms comes out first.
  clock.Advance(Seconds(2));
  ProcessOnServiceThread(manager);
  EXPECT_EQ((std::vector<RunTimePolicy>{RunTimePolicy::kPrecise,
                                        RunTimePolicy::kFlexibleLate}),
            collector_.policies());
}

TEST_F(DelayedTaskManagerTest, FlexibleEarlyTaskIsHandedOverUpToItsLeeway) {
  ManualTickClock clock;
  DelayedTaskManager manager(&clock);
  manager.Start(service_runner());
  const TimeTicks now = clock.NowTicks();
  PoolTask task =
      DelayedTask(now, Seconds(100), 7, RunTimePolicy::kFlexibleEarly);
  // Read before the task is moved into the manager.
  const TimeDelta leeway = task.leeway;
  ASSERT_GT(leeway, TimeDelta());
  manager.AddDelayedTask(std::move(task), collector_.Callback());
  // One microsecond short of the earliest run time, which is 100 s minus the leeway, so the task
  // must stay.
  clock.Advance(Seconds(100) - leeway - Microseconds(1));
  ProcessOnServiceThread(manager);
  EXPECT_TRUE(collector_.sequence_numbers().empty());
  // Now the clock equals the earliest run time. The manager holds back only tasks whose earliest
  // time is greater than now, so equality counts as ripe.
  clock.Advance(Microseconds(1));
  ProcessOnServiceThread(manager);
  EXPECT_EQ(std::vector<int32_t>{7}, collector_.sequence_numbers());
}

// Gives a callback a weak receiver: destroying the object invalidates the reference, and the task
// bound to it then reports itself cancelled.
class Receiver {
 public:
  void Run() {}
  WeakRef<Receiver> GetWeakRef() { return factory_.GetWeakRef(); }

 private:
  WeakRefFactory<Receiver> factory_{this};
};

TEST_F(DelayedTaskManagerTest, CancelledTaskLeavesTheHeapBeforeItsTime) {
  ManualTickClock clock;
  DelayedTaskManager manager(&clock);
  manager.Start(service_runner());
  auto receiver = std::make_unique<Receiver>();
  manager.AddDelayedTask(
      DelayedTask(clock.NowTicks(), Hours(1), 1, RunTimePolicy::kFlexibleLate,
                  BindOnce(&Receiver::Run, receiver->GetWeakRef())),
      collector_.Callback());
  // With the receiver alive and an hour to go, a pass leaves the task in place; this shows that
  // the later removal comes from the cancellation.
  ProcessOnServiceThread(manager);
  EXPECT_EQ(1u, manager.NumWaitingForTesting());
  receiver.reset();
  // The clock has not moved, so only the cancelled state can take the task off the top of the
  // heap.
  ProcessOnServiceThread(manager);
  EXPECT_EQ(0u, manager.NumWaitingForTesting());
}

// The armed wake-up waits in the service thread's own queue, which that
// thread reads between its tasks: a manager destroyed on another thread
// while the service thread runs must not touch that queue from there.
TEST_F(DelayedTaskManagerTest, DestructionWhileTheServiceThreadRuns) {
  // Repeated because the overlap between the two threads depends on timing, and one round could
  // miss it.
  for (int32_t i = 0; i < 50; ++i) {
    ManualTickClock clock;
    auto manager = std::make_unique<DelayedTaskManager>(&clock);
    manager->Start(service_runner());
    manager->AddDelayedTask(DelayedTask(clock.NowTicks(), Hours(1), i),
                            collector_.Callback());
    // Ensures a wake-up is really armed before destruction: the pass finds the task unripe and
    // arms for it on the service thread.
    ProcessOnServiceThread(*manager);
    // The service thread looks at its delayed tasks after each of these.
    for (int j = 0; j < 20; ++j) {
      service_runner()->PostTask(FROM_HERE, BindOnce([] {}));
    }
    // Destroys the manager on the test thread while the service thread may still be working
    // through the empty tasks. The destructor queues its cancel behind them and waits.
    manager.reset();
  }
  EXPECT_TRUE(collector_.sequence_numbers().empty());
}

TEST_F(DelayedTaskManagerTest, DestructionDestroysWaitingTasksUnrun) {
  std::atomic<bool> destroyed{false};
  struct Flag {
    explicit Flag(std::atomic<bool>* d) : d(d) {}
    // Clears the source, so only the final holder, the one bound into the task, sets the flag when
    // it dies.
    Flag(Flag&& o) noexcept : d(std::exchange(o.d, nullptr)) {}
    ~Flag() {
      if (d) {
        d->store(true);
      }
    }
    std::atomic<bool>* d;
  };
  {
    DelayedTaskManager manager;
    manager.Start(service_runner());
    manager.AddDelayedTask(
        DelayedTask(TimeTicks::Now(), Hours(1), 1, RunTimePolicy::kFlexibleLate,
                    BindOnce([](Flag) {}, Flag(&destroyed))),
        collector_.Callback());
    manager.Shutdown();
    // The thread is gone before the manager is, so the cancel that the destructor posts cannot
    // run. Its wait ends because the dropped task signals on destruction.
    service_thread_.Stop();
  }
  // Checked after the inner scope, once the manager's destructor has dropped the waiting task; the
  // empty collector shows it was never handed back.
  EXPECT_TRUE(destroyed.load());
  EXPECT_TRUE(collector_.sequence_numbers().empty());
}

}  // namespace
}  // namespace base::internal
