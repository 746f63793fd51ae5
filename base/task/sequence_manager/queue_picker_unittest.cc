/*
 * Tests the picker that belongs to a sequence manager running on a test clock. The fixture's
 * helpers load a queue's delayed or immediate work queue without running anything, and the tests
 * then ask the picker for its choice. Since selecting leaves the task in place, a test that wants
 * the following pick removes the front task itself. Age is controlled through the enqueue order
 * given to the delayed tasks, priority through `ChangePriority`.
 */
#include "base/task/sequence_manager/queue_picker.h"

#include <vector>

#include "base/functional/bind.h"
#include "base/task/sequence_manager/sequence_manager_test_support.h"
#include "base/task/sequence_manager/task_queue_impl.h"
#include "gtest/gtest.h"

namespace base::sequence_manager {
namespace {

using test::ManualSequence;
using test::TestTickClock;

// With the default at 1, a test can place a queue above it (0) or below it (2).
SequenceManagerSettings ThreePriorities() {
  SequenceManagerSettings settings;
  settings.priority_scheme.priority_count = 3;
  settings.priority_scheme.default_priority = 1;
  return settings;
}

class QueuePickerTest : public testing::Test {
 protected:
  QueuePicker& picker() { return sequence_.manager()->selector(); }

  // Posts delayed tasks and moves them, due, into the delayed work queue
  // under `order`.
  void AddDueDelayedTasks(TaskQueueImpl* queue, int count, EnqueueOrder order) {
    // The 1 ms delays have all passed once the clock moves on by 20 ms. The time is cached after
    // that step, otherwise the tasks would not yet count as due.
    for (int i = 0; i < count; ++i) {
      queue->DefaultRunner()->PostDelayedTask(FROM_HERE, BindOnce([] {}),
                                              Milliseconds(1));
    }
    clock_.Advance(Milliseconds(20));
    CachedNow now(&clock_);
    queue->MoveReadyDelayedTasks(now, order);
  }

  void AddImmediateTasks(TaskQueueImpl* queue, int count) {
    for (int i = 0; i < count; ++i) {
      queue->DefaultRunner()->PostTask(FROM_HERE, BindOnce([] {}));
    }
    // Moves the posted tasks to where the picker looks for them, without waiting for the manager
    // to do so.
    queue->ReloadImmediateWorkQueue();
  }

  // Declared before `sequence_`, which takes its address and so must be built after it and
  // destroyed before it.
  TestTickClock clock_;
  ManualSequence sequence_{&clock_, ThreePriorities()};
};

TEST_F(QueuePickerTest, NothingToPickLeavesTheStarvationCount) {
  // With no active priority the selection returns before it reaches the starvation count.
  EXPECT_EQ(picker().SelectWorkQueue(), nullptr);
  EXPECT_FALSE(picker().TopPendingPriority());
  EXPECT_EQ(picker().immediate_starvation_count(), 0);
}

TEST_F(QueuePickerTest, HigherPriorityIsServedFirst) {
  auto low = sequence_.manager()->MakeTaskQueue(QueueCreationSpec(4));
  low->ChangePriority(2);
  auto high = sequence_.manager()->MakeTaskQueue(QueueCreationSpec(4));
  high->ChangePriority(0);
  // The low-priority task is posted first and is thus the older one, so a pick by age would choose
  // the wrong queue.
  AddImmediateTasks(low.get(), 1);
  AddImmediateTasks(high.get(), 1);
  EXPECT_EQ(picker().TopPendingPriority(), 0u);
  EXPECT_EQ(picker().SelectWorkQueue(), high->immediate_work_queue());
}

TEST_F(QueuePickerTest, OlderDelayedTaskWinsUntilImmediateWorkStarves) {
  TaskQueueImpl* queue = sequence_.queue();
  // Delayed tasks under order 3 are older than every immediate task.
  AddDueDelayedTasks(queue, 5, 3);
  AddImmediateTasks(queue, 2);
  std::vector<WorkQueueKind> picks;
  for (int i = 0; i < 5; ++i) {
    WorkQueue* chosen = picker().SelectWorkQueue();
    ASSERT_TRUE(chosen);
    picks.push_back(chosen->kind());
    // Without this the same task would stay at the front and be chosen again.
    chosen->TakeFrontTask();
  }
  // Picks one to three pass over waiting immediate work and raise the count to 3. The fourth is
  // forced to immediate work and resets it to 0, so the fifth goes by age again and finds a
  // delayed task older than the remaining immediate one.
  EXPECT_EQ(picks, (std::vector<WorkQueueKind>{
                       WorkQueueKind::kDelayed, WorkQueueKind::kDelayed,
                       WorkQueueKind::kDelayed, WorkQueueKind::kImmediate,
                       WorkQueueKind::kDelayed}));
}

TEST_F(QueuePickerTest, ImmediateTaskWithTheSameEnqueueOrderRanksFirst) {
  TaskQueueImpl* queue = sequence_.queue();
  AddImmediateTasks(queue, 1);
  const EnqueueOrder immediate_order =
      queue->immediate_work_queue()->FrontTask()->enqueue_order;
  // Reuses the immediate task's own order to create the tie.
  AddDueDelayedTasks(queue, 1, immediate_order);
  // With equal enqueue orders the null run time of the immediate task ranks
  // it strictly before the delayed one.
  WorkQueue* chosen = picker().SelectWorkQueue();
  EXPECT_EQ(chosen, queue->immediate_work_queue());
  chosen->TakeFrontTask();
  EXPECT_EQ(picker().SelectWorkQueue(), queue->delayed_work_queue());
}

TEST_F(QueuePickerTest, SkipDelayedServesTheNextPriorityWithImmediateWork) {
  auto high = sequence_.manager()->MakeTaskQueue(QueueCreationSpec(4));
  high->ChangePriority(0);
  auto low = sequence_.manager()->MakeTaskQueue(QueueCreationSpec(4));
  low->ChangePriority(2);
  // Priority 0 gets delayed work only, so its bit is active but it has nothing to offer once
  // delayed work is skipped.
  AddDueDelayedTasks(high.get(), 1, 3);
  AddImmediateTasks(low.get(), 1);
  EXPECT_EQ(picker().TopPendingPriority(SelectOption::kAny), 0u);
  EXPECT_EQ(picker().TopPendingPriority(SelectOption::kSkipDelayed), 2u);
  EXPECT_EQ(picker().SelectWorkQueue(SelectOption::kSkipDelayed),
            low->immediate_work_queue());
  EXPECT_EQ(picker().immediate_starvation_count(), 0);
}

class CountingWorkObserver : public QueuePicker::WorkObserver {
 public:
  void WorkAvailable() override { ++count; }
  int count = 0;
};

TEST_F(QueuePickerTest, WorkObserverHearsOnlyTheFirstActivePriority) {
  CountingWorkObserver observer;
  picker().SetWorkObserver(&observer);
  auto high = sequence_.manager()->MakeTaskQueue(QueueCreationSpec(4));
  high->ChangePriority(0);
  // The fixture's own queue has priority 1, and its task takes the picker from no work to some.
  AddImmediateTasks(sequence_.queue(), 1);
  EXPECT_EQ(observer.count, 1);
  AddImmediateTasks(high.get(), 1);
  // Priority 0 outranks the active one, yet it is not announced because the mask was already
  // non-zero.
  EXPECT_EQ(observer.count, 1);
  // The picker outlives the local observer and would be left with a dangling pointer.
  picker().SetWorkObserver(sequence_.manager());
}

TEST(TaskRankTest, SequenceNumbersCompareAcrossTheWrap) {
  // The two numbers are neighbours across the 32-bit wrap, where a plain signed comparison would
  // rank them the other way round.
  const TaskRank before{5, TimeTicks(), 2147483647};
  const TaskRank after{5, TimeTicks(), static_cast<int32_t>(-2147483647 - 1)};
  EXPECT_TRUE(before < after);
  EXPECT_FALSE(after < before);
  // The fence has to rank before even the first ordinary enqueue order, or it would let such a
  // task through.
  EXPECT_TRUE(
      (TaskRank::BlockingFence() < TaskRank{kFirstEnqueueOrder, {}, 0}));
}

}  // namespace
}  // namespace base::sequence_manager
