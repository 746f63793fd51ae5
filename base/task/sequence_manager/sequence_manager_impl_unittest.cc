/*
 * Tests the sequence manager by driving it by hand on the test's own thread. A test posts through
 * the sequence's runner, moves a manual clock forward and calls RunOne or RunUntilIdle, whose
 * results tell whether a task ran and how many did. Delays therefore pass without sleeping, and a
 * task is due only once the test has advanced the clock far enough. Tests that need a foreign
 * poster start a real thread and join it before they run the queue, so callbacks left in the queue
 * run on the test's thread. Callbacks report through raw pointers to locals, which must live until
 * the run is over.
 */
#include "base/task/sequence_manager/sequence_manager_impl.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/debug/crash_annotation.h"
#include "base/debug/crash_logging.h"
#include "base/functional/bind.h"
#include "base/json/json_reader.h"
#include "base/location.h"
#include "base/memory/weak_ref.h"
#include "base/synchronization/lock.h"
#include "base/task/sequence_manager/sequence_manager_test_support.h"
#include "base/task/sequence_manager/task_queue_impl.h"
#include "base/task/sequence_manager/time_domain.h"
#include "base/test/scoped_allocation_counter.h"
#include "base/test/scoped_trace_capture.h"
#include "base/threading/platform_thread.h"
#include "gtest/gtest.h"

namespace base::sequence_manager {
namespace {

using test::ManualSequence;
using test::TestTickClock;

// Takes a raw pointer so that it can be bound to a local vector; that vector has to outlive the
// run of each task bound to it.
void Append(std::vector<int>* order, int value) {
  order->push_back(value);
}

// gtest builds a new fixture for each test, so queues, fences and clock changes do not carry over
// from one test to the next.
class SequenceManagerTest : public testing::Test {
 protected:
  // Declared before `sequence_`, which keeps its address: members are destroyed in reverse order,
  // so the clock is still there while the sequence is torn down.
  TestTickClock clock_;
  ManualSequence sequence_{&clock_};
};

TEST_F(SequenceManagerTest, RunsImmediateTasksInPostingOrder) {
  std::vector<int> order;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(
        sequence_.runner()->PostTask(FROM_HERE, BindOnce(&Append, &order, i)));
  }
  EXPECT_EQ(sequence_.RunUntilIdle(), 5);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// The first post finds the queue empty and has to wake the controller. The second finds work
// already waiting, so a further ScheduleWork call would be redundant and the count stays at 1.
TEST_F(SequenceManagerTest, OnlyThePostIntoAnEmptyQueueSchedulesWork) {
  sequence_.runner()->PostTask(FROM_HERE, BindOnce([] {}));
  sequence_.runner()->PostTask(FROM_HERE, BindOnce([] {}));
  EXPECT_EQ(sequence_.controller()->schedule_work_count.load(), 1);
}

TEST_F(SequenceManagerTest, RunsDelayedTasksByLatestRunTimeThenPostingOrder) {
  std::vector<int> order;
  auto runner = sequence_.runner();
  // Flexible-late tasks sort by run time plus the 16 ms leeway.
  runner->PostDelayedTask(FROM_HERE, BindOnce(&Append, &order, 1),
                          Milliseconds(30));
  runner->PostDelayedTaskAt(FROM_HERE, BindOnce(&Append, &order, 2),
                            clock_.NowTicks() + Milliseconds(40),
                            RunTimePolicy::kPrecise);
  runner->PostDelayedTask(FROM_HERE, BindOnce(&Append, &order, 3),
                          Milliseconds(30));
  runner->PostDelayedTask(FROM_HERE, BindOnce(&Append, &order, 4),
                          Milliseconds(10));
  runner->PostDelayedTaskAt(FROM_HERE, BindOnce(&Append, &order, 5),
                            clock_.NowTicks() + Milliseconds(35),
                            RunTimePolicy::kPrecise);
  // The shortest delay is 10 ms and the clock has not moved, so nothing is due yet.
  EXPECT_EQ(sequence_.RunUntilIdle(), 0);

  // A single jump beyond the latest of the run times, 40+16 = 56 ms, makes all five tasks due
  // together. The order then comes from the sort key alone and not from the moment each one became
  // due.
  clock_.Advance(Milliseconds(100));
  EXPECT_EQ(sequence_.RunUntilIdle(), 5);
  // Latest run times: 4 at 10+16, 5 at 35 (still precise), 1 and 3 at
  // 30+16, 2 at 40+16 (precise became flexible-late at 36 ms or more).
  EXPECT_EQ(order, (std::vector<int>{4, 5, 1, 3, 2}));
}

TEST_F(SequenceManagerTest, DelayedTaskRunsOnlyOnceDue) {
  bool ran = false;
  sequence_.runner()->PostDelayedTask(
      FROM_HERE, BindOnce([](bool* ran) { *ran = true; }, &ran),
      Milliseconds(20));
  // Posting from the bound thread hands the wake-up to the controller at once; no run is needed
  // first. Its time is the plain run time, without the leeway added.
  ASSERT_TRUE(sequence_.controller()->delayed_wake_up.has_value());
  EXPECT_EQ(sequence_.controller()->delayed_wake_up->time,
            clock_.NowTicks() + Milliseconds(20));
  // The bound is inclusive: at 19 ms the task is held, at exactly 20 ms it is due. The leeway of a
  // flexible-late task affects sorting and may delay a wake-up, but does not make the task wait
  // once its run time is reached.
  clock_.Advance(Milliseconds(19));
  EXPECT_FALSE(sequence_.RunOne());
  clock_.Advance(Milliseconds(1));
  EXPECT_TRUE(sequence_.RunOne());
  EXPECT_TRUE(ran);
}

TEST_F(SequenceManagerTest, PreciseTurnsFlexibleLateFromThirtySixMilliseconds) {
  struct Case {
    TimeDelta delay;
    RunTimePolicy expected;
  };
  // The first two cases sit on either side of the limit: 35,999 microseconds stays precise, and
  // one microsecond more turns the task flexible-late.
  const Case cases[] = {
      {Microseconds(35999), RunTimePolicy::kPrecise},
      {Milliseconds(36), RunTimePolicy::kFlexibleLate},
      {Milliseconds(500), RunTimePolicy::kFlexibleLate},
  };
  for (const Case& c : cases) {
    // A new clock and sequence for each case leave one task in the queue, so DesiredWakeUp and
    // NeedsPreciseTimer speak of that task and not of an earlier case's.
    TestTickClock clock;
    ManualSequence sequence(&clock);
    sequence.runner()->PostDelayedTaskAt(FROM_HERE, BindOnce([] {}),
                                         clock.NowTicks() + c.delay,
                                         RunTimePolicy::kPrecise);
    std::optional<WakeUp> wake_up = sequence.queue()->DesiredWakeUp();
    ASSERT_TRUE(wake_up);
    EXPECT_EQ(wake_up->delay_policy, c.expected) << c.delay;
    EXPECT_EQ(sequence.manager()->NeedsPreciseTimer(),
              c.expected == RunTimePolicy::kPrecise);
  }
}

// A flexible-early task may run up to the 16 ms leeway ahead of its time: 100 - 16 = 84, so it is
// held at 83 ms and due at 84 ms.
TEST_F(SequenceManagerTest, FlexibleEarlyTaskIsDueLeewayBeforeItsTime) {
  bool ran = false;
  sequence_.runner()->PostDelayedTaskAt(
      FROM_HERE, BindOnce([](bool* ran) { *ran = true; }, &ran),
      clock_.NowTicks() + Milliseconds(100), RunTimePolicy::kFlexibleEarly);
  clock_.Advance(Milliseconds(83));
  EXPECT_FALSE(sequence_.RunOne());
  clock_.Advance(Milliseconds(1));
  EXPECT_TRUE(sequence_.RunOne());
  EXPECT_TRUE(ran);
}

TEST_F(SequenceManagerTest, CancellingAHandleBeforeItIsDueDropsTheTask) {
  bool ran = false;
  DelayedTaskHandle handle = sequence_.runner()->PostCancelableDelayedTask(
      FROM_HERE, BindOnce([](bool* ran) { *ran = true; }, &ran),
      Milliseconds(50));
  EXPECT_TRUE(handle.IsValid());
  EXPECT_EQ(sequence_.queue()->delayed_incoming_size(), 1u);
  // Cancelling through the handle takes the task out of the delayed heap immediately, which is why
  // the size drops from 1 to 0 without any run or sweep in between.
  handle.CancelTask();
  EXPECT_FALSE(handle.IsValid());
  EXPECT_EQ(sequence_.queue()->delayed_incoming_size(), 0u);
  // Goes well past the 50 ms run time, so a task that had survived the cancellation would be due
  // and would show up in the count.
  clock_.Advance(Milliseconds(100));
  EXPECT_EQ(sequence_.RunUntilIdle(), 0);
  EXPECT_FALSE(ran);
}

TEST_F(SequenceManagerTest, HandleOfARunTaskIsInvalid) {
  DelayedTaskHandle handle = sequence_.runner()->PostCancelableDelayedTask(
      FROM_HERE, BindOnce([] {}), Milliseconds(5));
  // Running a task uses it up, so the handle must report invalid afterwards; otherwise its holder
  // would believe there was still something to cancel.
  clock_.Advance(Milliseconds(30));
  EXPECT_TRUE(sequence_.RunOne());
  EXPECT_FALSE(handle.IsValid());
}

// Covers the late cancellation, after the task has left the delayed heap but before it has run.
// The handle must still reach it there.
TEST_F(SequenceManagerTest, TaskCancelledAfterReachingItsWorkQueueDoesNothing) {
  bool ran = false;
  DelayedTaskHandle handle = sequence_.runner()->PostCancelableDelayedTask(
      FROM_HERE, BindOnce([](bool* ran) { *ran = true; }, &ran),
      Milliseconds(5));
  clock_.Advance(Milliseconds(30));
  // Moves the due task into the delayed work queue.
  CachedNow now(&clock_);
  sequence_.queue()->MoveReadyDelayedTasks(now, 100);
  handle.CancelTask();
  // RunOne returns true, so the cancelled task still takes its turn, but its callback is not
  // called. A task cancelled while still in the heap leaves nothing to run at all.
  EXPECT_TRUE(sequence_.RunOne());
  EXPECT_FALSE(ran);
}

// A target for weakly bound callbacks. The references from `weak_factory` go invalid when the
// object is destroyed, which cancels the callbacks bound to them.
class Receiver {
 public:
  void Run(int* count) { ++*count; }
  WeakRefFactory<Receiver> weak_factory{this};
};

TEST_F(SequenceManagerTest, TasksWhoseReceiverIsGoneAreDropped) {
  int count = 0;
  auto receiver = std::make_unique<Receiver>();
  sequence_.runner()->PostTask(
      FROM_HERE,
      BindOnce(&Receiver::Run, receiver->weak_factory.GetWeakRef(), &count));
  sequence_.runner()->PostDelayedTask(
      FROM_HERE,
      BindOnce(&Receiver::Run, receiver->weak_factory.GetWeakRef(), &count),
      Milliseconds(10));
  receiver.reset();
  // Two tasks were posted, one immediate and one delayed, yet the manager counts as idle: tasks
  // cancelled by the loss of their receiver are not pending work.
  EXPECT_TRUE(sequence_.manager()->IsIdle());
  // Takes the delayed task past its 10 ms as well, so the zero count below covers both kinds of
  // task.
  clock_.Advance(Milliseconds(50));
  EXPECT_EQ(sequence_.RunUntilIdle(), 0);
  EXPECT_EQ(count, 0);
}

TEST_F(SequenceManagerTest, BlockingFenceHoldsEveryTaskUntilCleared) {
  std::vector<int> order;
  sequence_.runner()->PostTask(FROM_HERE, BindOnce(&Append, &order, 1));
  // This position blocks everything, including task 1, which was posted before the fence was set.
  // Compare the fence at kNow, which lets earlier tasks through.
  sequence_.queue()->SetFence(TaskQueueImpl::FencePosition::kBeginningOfTime);
  sequence_.runner()->PostTask(FROM_HERE, BindOnce(&Append, &order, 2));
  EXPECT_EQ(sequence_.RunUntilIdle(), 0);
  EXPECT_TRUE(sequence_.queue()->IsFenceBlocking());
  // The count is taken after the run, so that the check below sees only the wake-up caused by
  // ClearFence. Without that wake-up the controller would have no reason to look at the released
  // tasks, and they could sit there until some later post.
  const int scheduled = sequence_.controller()->schedule_work_count.load();
  sequence_.queue()->ClearFence();
  EXPECT_GT(sequence_.controller()->schedule_work_count.load(), scheduled);
  EXPECT_EQ(sequence_.RunUntilIdle(), 2);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST_F(SequenceManagerTest, FenceAtNowHoldsOnlyLaterTasks) {
  std::vector<int> order;
  sequence_.runner()->PostTask(FROM_HERE, BindOnce(&Append, &order, 1));
  // Splits the queue at this moment: task 1, already posted, may still run, while task 2 and later
  // posts wait behind the fence. Running task 1 does not lift the fence, which stays active until
  // ClearFence.
  sequence_.queue()->SetFence(TaskQueueImpl::FencePosition::kNow);
  sequence_.runner()->PostTask(FROM_HERE, BindOnce(&Append, &order, 2));
  EXPECT_EQ(sequence_.RunUntilIdle(), 1);
  EXPECT_EQ(order, (std::vector<int>{1}));
  EXPECT_TRUE(sequence_.queue()->IsFenceActive());
  sequence_.queue()->ClearFence();
  EXPECT_EQ(sequence_.RunUntilIdle(), 1);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST_F(SequenceManagerTest, UnregisteredQueueRefusesPostsAndDestroysTasks) {
  auto queue = sequence_.manager()->MakeTaskQueue(QueueCreationSpec(4));
  // The runner is taken before the queue goes away and outlives it, so the test can post to a
  // queue that no longer exists.
  SharedRef<SingleThreadTaskRunner> runner = queue->DefaultRunner();
  auto alive = std::make_unique<int>(0);
  WeakRefFactory<int> weak(alive.get());
  // Reports its destruction through `destroyed`. It is bound inside a unique_ptr because moving
  // the callback then moves only the pointer, and the destructor runs once, when the callback's
  // arguments are really destroyed.
  struct Flag {
    explicit Flag(bool* destroyed) : destroyed(destroyed) {}
    ~Flag() { *destroyed = true; }
    bool* destroyed;
  };
  bool pending_destroyed = false;
  runner->PostTask(FROM_HERE,
                   BindOnce([](std::unique_ptr<Flag>) {},
                            std::make_unique<Flag>(&pending_destroyed)));
  // No task is running, so unregistering takes effect here: the pending task is destroyed without
  // being run, along with its bound arguments.
  queue.reset();
  EXPECT_TRUE(pending_destroyed);

  bool refused_destroyed = false;
  // A refused post returns false and destroys the callback rather than keeping it, so bound
  // resources are released on the poster's side.
  EXPECT_FALSE(runner->PostTask(
      FROM_HERE, BindOnce([](std::unique_ptr<Flag>) {},
                          std::make_unique<Flag>(&refused_destroyed))));
  EXPECT_TRUE(refused_destroyed);
  EXPECT_FALSE(
      runner->PostDelayedTask(FROM_HERE, BindOnce([] {}), Milliseconds(1)));
  // This call has no bool to return; it signals the refusal with an invalid handle.
  EXPECT_FALSE(runner
                   ->PostCancelableDelayedTask(FROM_HERE, BindOnce([] {}),
                                               Milliseconds(1))
                   .IsValid());
}

TEST_F(SequenceManagerTest, QueueUnregisteredDuringItsTaskIsDeletedAfterIt) {
  // The handle sits in a unique_ptr so that the task can drop it through a plain pointer from
  // inside its own run.
  auto queue = std::make_unique<TaskQueueHandle>(
      sequence_.manager()->MakeTaskQueue(QueueCreationSpec(4)));
  queue->get()->DefaultRunner()->PostTask(
      FROM_HERE, BindOnce(
                     [](std::unique_ptr<TaskQueueHandle>* queue,
                        SequenceManagerImpl* manager) {
                       // The queue is in the middle of running this very task, so it cannot be
                       // deleted here. The manager parks it in its to-delete map instead, where
                       // the count of 1 shows it, and has deleted it by the time RunOne returns.
                       queue->reset();
                       EXPECT_EQ(manager->queues_to_delete_count(), 1u);
                     },
                     &queue, sequence_.manager()));
  EXPECT_TRUE(sequence_.RunOne());
  EXPECT_EQ(sequence_.manager()->queues_to_delete_count(), 0u);
}

TEST_F(SequenceManagerTest, NonNestableTaskWaitsForTheNestedLoopToEnd) {
  std::vector<int> order;
  auto runner = sequence_.runner();
  runner->PostNonNestableTask(FROM_HERE, BindOnce(&Append, &order, 1));
  runner->PostNonNestableTask(FROM_HERE, BindOnce(&Append, &order, 2));
  runner->PostTask(FROM_HERE, BindOnce(&Append, &order, 3));
  // Calls the listener method directly to raise the nesting depth without a real nested run loop.
  sequence_.manager()->NestedLoopBegins();
  // Tasks 1 and 2 are selected first but are set aside because they are non-nestable. Only task 3
  // runs, so the count is 1.
  EXPECT_EQ(sequence_.RunUntilIdle(), 1);
  EXPECT_EQ(order, (std::vector<int>{3}));
  // Posted while the loop is still active, so it is already waiting when tasks 1 and 2 come back.
  // That makes the check below show that they return ahead of newer work.
  runner->PostTask(FROM_HERE, BindOnce(&Append, &order, 4));
  sequence_.manager()->NestedLoopEnds();
  EXPECT_EQ(sequence_.RunUntilIdle(), 3);
  // Deferred tasks go back in front, in the order they were deferred.
  EXPECT_EQ(order, (std::vector<int>{3, 1, 2, 4}));
}

TEST_F(SequenceManagerTest, DelayedPostFromAnotherThreadAlreadyDueRunsAtOnce) {
  bool ran = false;
  auto runner = sequence_.runner();
  std::thread poster([&] {
    runner->PostDelayedTask(FROM_HERE,
                            BindOnce([](bool* ran) { *ran = true; }, &ran),
                            Milliseconds(10));
  });
  // Joining before the clock moves keeps the poster from reading the clock while it changes, and
  // fixes the run time at 10 ms after the start. At 50 ms the task is long due when the carrier
  // runs.
  poster.join();
  clock_.Advance(Milliseconds(50));
  // The carrier task, then the task it moved to the delayed work queue.
  EXPECT_EQ(sequence_.RunUntilIdle(), 2);
  EXPECT_TRUE(ran);
}

// Posts from different threads may interleave in any way; the guarantee checked here is that each
// poster's own tasks run in the order it posted them.
TEST_F(SequenceManagerTest, PostsFromManyThreadsAllRunInOrderPerPoster) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  Lock lock;
  // Sized before the threads start and not resized later, because the tasks hold pointers to its
  // elements. The inner vectors need no lock: only the test's thread appends to them.
  std::vector<std::vector<int>> seen(kThreads);
  auto runner = sequence_.runner();
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        EXPECT_TRUE(runner->PostTask(
            FROM_HERE,
            BindOnce([](std::vector<int>* seen, int i) { seen->push_back(i); },
                     &seen[t], i)));
      }
    });
  }
  int ran = 0;
  for (std::thread& poster : posters) {
    poster.join();
  }
  // Runs after each poster has been joined, so all 4 * 500 = 2000 tasks are waiting and one pass
  // must account for each of them.
  ran += sequence_.RunUntilIdle();
  EXPECT_EQ(ran, kThreads * kPerThread);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kPerThread));
    for (int i = 0; i < kPerThread; ++i) {
      EXPECT_EQ(seen[t][i], i);
    }
  }
}

TEST_F(SequenceManagerTest, QuiescenceBitClearsAfterAMonitoredTask) {
  QueueCreationSpec creation(4);
  creation.monitor_quiescence = true;
  auto queue = sequence_.manager()->MakeTaskQueue(creation);
  // True means that no monitored task has run since the last call, which holds for a new queue.
  // Each call also resets the bit, so after the task below the next call returns false and the one
  // after that returns true again.
  EXPECT_TRUE(sequence_.manager()->GetAndClearQuiescenceBit());
  queue->DefaultRunner()->PostTask(FROM_HERE, BindOnce([] {}));
  EXPECT_TRUE(sequence_.RunOne());
  EXPECT_FALSE(sequence_.manager()->GetAndClearQuiescenceBit());
  EXPECT_TRUE(sequence_.manager()->GetAndClearQuiescenceBit());
}

TEST_F(SequenceManagerTest, PendingWakeUpReportsImmediateDelayedOrNone) {
  CachedNow now(&clock_);
  EXPECT_FALSE(sequence_.manager()->PendingWakeUp(now));
  sequence_.runner()->PostDelayedTask(FROM_HERE, BindOnce([] {}),
                                      Milliseconds(20));
  CachedNow later(&clock_);
  std::optional<WakeUp> wake_up = sequence_.manager()->PendingWakeUp(later);
  ASSERT_TRUE(wake_up);
  EXPECT_EQ(wake_up->time, clock_.NowTicks() + Milliseconds(20));
  // The delayed task is still pending, but immediate work takes precedence: the result changes
  // from a wake-up in 20 ms to an immediate one.
  sequence_.runner()->PostTask(FROM_HERE, BindOnce([] {}));
  CachedNow third(&clock_);
  wake_up = sequence_.manager()->PendingWakeUp(third);
  ASSERT_TRUE(wake_up);
  EXPECT_TRUE(wake_up->is_immediate());
}

// Counts both halves of the notification separately, so a test can tell a doubled or missing call
// before the task from one after it.
class CountingObserver : public TaskObserver {
 public:
  void WillProcessTask(const QueuedTask&, bool) override { ++will; }
  void DidProcessTask(const QueuedTask&) override { ++did; }
  int will = 0;
  int did = 0;
};

TEST_F(SequenceManagerTest, ObserverAddedTwiceIsNotifiedOnce) {
  CountingObserver observer;
  sequence_.manager()->AddRunObserver(&observer);
  sequence_.manager()->AddRunObserver(&observer);
  sequence_.runner()->PostTask(FROM_HERE, BindOnce([] {}));
  sequence_.RunUntilIdle();
  EXPECT_EQ(observer.will, 1);
  EXPECT_EQ(observer.did, 1);
  // One removal is enough, because the second add had no effect. It has to happen here: the
  // observer is a local, while the manager belongs to the fixture and lives longer.
  sequence_.manager()->RemoveRunObserver(&observer);
}

TEST_F(SequenceManagerTest, DescribePendingTasksNamesTheStateParts) {
  sequence_.runner()->PostTask(FROM_HERE, BindOnce([] {}));
  const std::string text = sequence_.manager()->DescribePendingTasks();
  // The description is JSON text, so it is parsed rather than searched; a key name that merely
  // occurred inside some value would not pass.
  std::optional<Value> value = JsonReader::ReadWithDefaultDepth(text, 0);
  ASSERT_TRUE(value && value->is_dict());
  const Value::Dict& dict = value->GetDict();
  for (const char* key :
       {"active_queues", "queues_to_delete", "selector", "time_domain",
        "wake_up_queue", "non_waking_wake_up_queue"}) {
    EXPECT_TRUE(dict.Find(key)) << key;
  }
  // No task is being selected at this point, so the dump leaves this key out.
  EXPECT_FALSE(dict.Find("selected_queue"));
  EXPECT_EQ(sequence_.manager()->GetPendingTaskCount(), 1u);
}

// Posts a delayed task to its queue when destroyed.
class ReposterOnDestruction {
 public:
  ReposterOnDestruction(SharedRef<SingleThreadTaskRunner> runner, bool* ran)
      : runner_(std::move(runner)), ran_(ran) {}
  // Posts to the queue from inside a destructor, so whichever queue code destroys the owning task
  // is re-entered at that moment. The flag behind `ran_` must outlive the posted task.
  ~ReposterOnDestruction() {
    runner_->PostDelayedTask(FROM_HERE,
                             BindOnce([](bool* ran) { *ran = true; }, ran_),
                             Milliseconds(5));
  }

 private:
  SharedRef<SingleThreadTaskRunner> runner_;
  bool* ran_;
};

// Supplies the weak receiver. Take does nothing with its argument; the point is that the bound
// ReposterOnDestruction stays inside the task until the cancelled task itself is destroyed.
class Holder {
 public:
  void Take(std::unique_ptr<ReposterOnDestruction>) {}
  WeakRefFactory<Holder> weak_factory{this};
};

TEST_F(SequenceManagerTest, SweepDestroysCancelledTasksAfterTheHeapIsWhole) {
  bool reposted_ran = false;
  auto holder = std::make_unique<Holder>();
  sequence_.runner()->PostDelayedTask(
      FROM_HERE,
      BindOnce(&Holder::Take, holder->weak_factory.GetWeakRef(),
               std::make_unique<ReposterOnDestruction>(sequence_.runner(),
                                                       &reposted_ran)),
      Milliseconds(100));
  sequence_.runner()->PostDelayedTask(FROM_HERE, BindOnce([] {}),
                                      Milliseconds(200));
  // Cancels the 100 ms task without destroying it: it stays in the heap, with its bound argument,
  // until something sweeps it.
  holder.reset();
  // The sweep destroys the cancelled task, whose argument then posts a new task into the same
  // heap. Destroying it while the heap was still being rearranged would let that post change the
  // heap halfway through the removal.
  sequence_.manager()->ReclaimMemory();
  // The cancelled task is gone, the live one stays and the destructor's new
  // task is in the heap.
  EXPECT_EQ(sequence_.queue()->delayed_incoming_size(), 2u);
  // At 50 ms the reposted task, due after 5 ms, is ready, while the live one waits for 200 ms, so
  // just one task runs.
  clock_.Advance(Milliseconds(50));
  EXPECT_EQ(sequence_.RunUntilIdle(), 1);
  EXPECT_TRUE(reposted_ran);
}

// Posting and running in turn reuses the record blocks of the last round;
// the memory reclamation gives them back, so the next round allocates anew.
TEST_F(SequenceManagerTest, PostingReusesRecordBlocksUntilMemoryIsReclaimed) {
  constexpr int kTasks = 100;
  // Rounds up, with 24 records to a block: (100 + 23) / 24 = 5, so four blocks are full and the
  // fifth holds the last 4 records.
  constexpr size_t kBlocks = (kTasks + 23) / 24;
  int ran = 0;
  auto post_round = [&] {
    for (int i = 0; i < kTasks; ++i) {
      sequence_.runner()->PostTask(FROM_HERE,
                                   BindOnce([](int* ran) { ++*ran; }, &ran));
    }
  };
  const size_t block_bytes = WorkQueue::TaskDeque::kBlockBytes;
  {
    base::test::ScopedAllocationCounter counter(block_bytes);
    post_round();
    EXPECT_EQ(counter.count(), kBlocks);
  }
  EXPECT_EQ(sequence_.RunUntilIdle(), kTasks);
  for (int round = 0; round < 2; ++round) {
    base::test::ScopedAllocationCounter counter(block_bytes);
    post_round();
    // The round of posting fits in the five blocks kept from before, so no new block is allocated.
    EXPECT_EQ(counter.count(), 0u);
    EXPECT_EQ(sequence_.RunUntilIdle(), kTasks);
  }
  sequence_.manager()->ReclaimMemory();
  {
    base::test::ScopedAllocationCounter counter(block_bytes);
    post_round();
    EXPECT_EQ(counter.count(), kBlocks);
  }
  EXPECT_EQ(sequence_.RunUntilIdle(), kTasks);
  // One round to fill, two that reuse and one after the reclamation make 4 * 100 = 400 runs.
  EXPECT_EQ(ran, 4 * kTasks);
}

// A clock that stands still until the manager would otherwise wait, then jumps straight to the
// next wake-up. It returns true when it has moved time, so that the caller looks for due work
// again, and false when there is no wake-up to jump to.
class FastForwardDomain : public TimeDomain {
 public:
  TimeTicks NowTicks() const override { return now_; }
  bool MaybeFastForwardToWakeUp(std::optional<WakeUp> next_wake_up,
                                bool) override {
    if (!next_wake_up) {
      return false;
    }
    now_ = next_wake_up->earliest_time();
    return true;
  }
  const char* Name() const override { return "FastForwardDomain"; }

 private:
  TimeTicks now_ = TimeTicks() + Seconds(5);
};

TEST_F(SequenceManagerTest, TimeDomainFastForwardsInsteadOfWaking) {
  FastForwardDomain domain;
  sequence_.manager()->SetTimeDomain(&domain);
  bool ran = false;
  sequence_.runner()->PostDelayedTask(
      FROM_HERE, BindOnce([](bool* ran) { *ran = true; }, &ran), Seconds(60));
  CachedNow now(&domain);
  // A delayed task is pending, yet no wake-up is reported: with this domain installed, time is
  // moved in GoIdle instead of by a timer. GoIdle's true result means there is now work to run.
  EXPECT_FALSE(sequence_.manager()->PendingWakeUp(now));
  EXPECT_TRUE(sequence_.manager()->GoIdle());
  EXPECT_TRUE(sequence_.RunOne());
  EXPECT_TRUE(ran);
  EXPECT_TRUE(sequence_.manager()->DescribePendingTasks().find(
                  "FastForwardDomain") != std::string::npos);
  // The domain is a local and is destroyed before the fixture's manager, so the manager has to let
  // go of it first.
  sequence_.manager()->ResetTimeDomain();
}

TEST_F(SequenceManagerTest, IdleSequenceRunsAForeignPostSynchronously) {
  sequence_.manager()->AllowSyncRuns(true);
  EXPECT_FALSE(sequence_.RunOne());  // Goes idle.
  PlatformThreadId ran_on = kInvalidThreadId;
  bool result = false;
  std::thread poster([&] {
    result = sequence_.runner()->RunOrPostTask(
        FROM_HERE, BindOnce(
                       [](PlatformThreadId* ran_on) {
                         *ran_on = PlatformThread::CurrentThreadId();
                       },
                       &ran_on));
  });
  // Despite its name this holds the id that the task recorded. The lambda joins the thread before
  // reading `ran_on`, so the read cannot race with the write. A valid id that differs from this
  // thread's shows that the callback ran on the poster.
  const PlatformThreadId poster_id = [&] {
    poster.join();
    return ran_on;
  }();
  EXPECT_TRUE(result);
  EXPECT_NE(poster_id, kInvalidThreadId);
  EXPECT_NE(poster_id, PlatformThread::CurrentThreadId());
  // The callback ran in place and was not queued as well, so nothing is left here.
  EXPECT_EQ(sequence_.RunUntilIdle(), 0);
}

TEST_F(SequenceManagerTest, PendingPostMakesRunOrPostTaskQueue) {
  sequence_.manager()->AllowSyncRuns(true);
  EXPECT_FALSE(sequence_.RunOne());  // Goes idle.
  // A post into the empty queue asks for a reload: no synchronous run.
  sequence_.runner()->PostTask(FROM_HERE, BindOnce([] {}));
  bool ran = false;
  std::thread poster([&] {
    // True is returned whether the callback ran at once or was queued, so only `ran` tells the two
    // apart. It is still false after the join, and both queued tasks run below.
    EXPECT_TRUE(sequence_.runner()->RunOrPostTask(
        FROM_HERE, BindOnce([](bool* ran) { *ran = true; }, &ran)));
  });
  poster.join();
  EXPECT_FALSE(ran);
  EXPECT_EQ(sequence_.RunUntilIdle(), 2);
  EXPECT_TRUE(ran);
}

class LongTaskTest : public SequenceManagerTest {
 protected:
  // Runs one task that lasts `duration` by the manual clock and returns how many LongTask events
  // the trace recorded for it. The task advances the clock itself, so its length is exact and no
  // real time passes.
  int LongTasksFor(TimeDelta duration) {
    // Drops what was written before this task.
    trace_.Take();
    sequence_.runner()->PostTask(
        FROM_HERE,
        BindOnce([](TestTickClock* clock, TimeDelta d) { clock->Advance(d); },
                 &clock_, duration));
    sequence_.RunUntilIdle();
    return static_cast<int>(trace_.Take("LongTask").size());
  }

  base::test::ScopedTraceCapture trace_{"lumaro"};
};

TEST_F(LongTaskTest, OnlyTasksOverFiftyMillisecondsAreLong) {
  // Wall time is taken only while a queue hook or a time observer wants it.
  sequence_.queue()->SetTaskStartHook(
      BindRepeating([](const QueuedTask&, const TaskTimes&) {}));
  // Exactly 50 ms yields no event; 50,001 microseconds, one more than the threshold, yields one.
  EXPECT_EQ(LongTasksFor(Milliseconds(50)), 0);
  EXPECT_EQ(LongTasksFor(Microseconds(50001)), 1);
  // At nesting depth 1 even an 80 ms task is not reported, since long tasks are counted at depth 0
  // only.
  sequence_.manager()->NestedLoopBegins();
  EXPECT_EQ(LongTasksFor(Milliseconds(80)), 0);
  sequence_.manager()->NestedLoopEnds();
}

TEST_F(SequenceManagerTest, DelayedFenceHoldsTasksQueuedFromItsTime) {
  QueueCreationSpec creation(4);
  // The queue is created with delayed fences enabled; the fixture's own queue is not used for this
  // test.
  creation.delayed_fences_allowed = true;
  auto queue = sequence_.manager()->MakeTaskQueue(creation);
  std::vector<int> order;
  queue->SetDelayedFence(clock_.NowTicks() + Milliseconds(10));
  queue->DefaultRunner()->PostTask(FROM_HERE, BindOnce(&Append, &order, 1));
  // Both tasks run after the fence time has come, so what separates them is when they were queued:
  // task 1 at 0 ms passes, and task 2 at exactly 10 ms is held, which makes the fence time
  // inclusive.
  clock_.Advance(Milliseconds(10));
  queue->DefaultRunner()->PostTask(FROM_HERE, BindOnce(&Append, &order, 2));
  sequence_.RunUntilIdle();
  EXPECT_EQ(order, (std::vector<int>{1}));
  EXPECT_TRUE(queue->IsFenceActive());
  queue->ClearFence();
  sequence_.RunUntilIdle();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST_F(SequenceManagerTest, AsyncStackCrashKeyNamesTheRunningTasksPoster) {
  // Done before the key is enabled, so that the key has an implementation to store its value in.
  debug::InitCrashKeyImplementation();
  sequence_.manager()->EnableAsyncStackCrashKey("async_stack");
  // Kept in a variable because the expected text is built from this same location's program
  // counter.
  const Location from_here = FROM_HERE;
  std::string seen;
  sequence_.runner()->PostTask(
      from_here,
      BindOnce(
          [](std::string* seen) {
            // The key as a crash dump finds it.
            debug::CrashAnnotationList* list =
                debug::CrashAnnotationList::Get();
            for (debug::CrashAnnotation* a = list ? list->head() : nullptr; a;
                 a = a->link_node()) {
              // Looked up from inside the task, because the value describes the task that is
              // running. The text is copied by its size and not read as a terminated string.
              if (std::string(a->name()) == "async_stack" && a->is_set()) {
                *seen = std::string(static_cast<const char*>(a->value()),
                                    a->size());
              }
            }
          },
          &seen));
  sequence_.RunUntilIdle();
  char expected[64];
  // The first number is the program counter of the post. The second is 0x0 because the task was
  // posted from outside any task and so has no posting chain.
  snprintf(expected, sizeof(expected), "0x%llX 0x0",
           static_cast<unsigned long long>(
               reinterpret_cast<uintptr_t>(from_here.program_counter())));
  EXPECT_EQ(seen, expected);
  debug::ResetCrashKeyImplementationForTesting();
}

TEST_F(SequenceManagerTest, PostHookSeesEachPostUntilItsHandleIsDropped) {
  std::vector<int32_t> seen;
  std::unique_ptr<PostHookHandle> handle =
      sequence_.queue()->AddPostHook(BindRepeating(
          [](std::vector<int32_t>* seen, const QueuedTask& task) {
            // The hook runs during the post itself: two entries are there although this test never
            // runs the queue. Sequence numbers grow from post to post.
            seen->push_back(task.sequence_num);
          },
          &seen));
  sequence_.runner()->PostTask(FROM_HERE, BindOnce([] {}));
  sequence_.runner()->PostTask(FROM_HERE, BindOnce([] {}));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_LT(seen[0], seen[1]);
  // Dropping the handle removes the hook, so the third post leaves the size at 2.
  handle.reset();
  sequence_.runner()->PostTask(FROM_HERE, BindOnce([] {}));
  EXPECT_EQ(seen.size(), 2u);
}

class RecordingDestructionObserver
    : public SequenceManagerImpl::DestructionObserver {
 public:
  void WillDestroyManager() override { ++calls; }
  int calls = 0;
};

TEST(SequenceManagerLifetimeTest, DestructionObserversHearOnce) {
  TestTickClock clock;
  RecordingDestructionObserver observer;
  {
    // The inner scope destroys the manager while the observer is still alive, which also means the
    // observer need not be removed first.
    ManualSequence sequence(&clock);
    sequence.manager()->AddDestructionObserver(&observer);
  }
  EXPECT_EQ(observer.calls, 1);
}

TEST_F(SequenceManagerTest, OnNextIdleCallbacksRunOnceWhenGoingIdle) {
  int calls = 0;
  sequence_.manager()->AddOnNextIdleCallback(
      BindOnce([](int* calls) { ++*calls; }, &calls));
  sequence_.runner()->PostTask(FROM_HERE, BindOnce([] {}));
  // This call finds a task to run, so the thread does not go idle and the callback keeps waiting.
  // The next call finds nothing, goes idle and runs it; the third goes idle again, but the
  // callback has been used up.
  EXPECT_TRUE(sequence_.RunOne());
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(sequence_.RunOne());
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(sequence_.RunOne());
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace base::sequence_manager
