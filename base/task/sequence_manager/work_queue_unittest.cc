/*
 * Exercises the fence, cancellation and reload of an immediate work queue, and the dump of an
 * unregistered task queue, on a manually run sequence. Post() puts a task into the incoming queue;
 * ReloadImmediateWorkQueue() moves it to the work queue, which the tests then drive directly.
 * Asking the selector shows whether the heaps followed a change.
 */
#include "base/task/sequence_manager/work_queue.h"

#include <vector>

#include "base/functional/bind.h"
#include "base/memory/weak_ref.h"
#include "base/task/sequence_manager/sequence_manager_test_support.h"
#include "base/task/sequence_manager/task_queue_impl.h"
#include "gtest/gtest.h"

namespace base::sequence_manager {
namespace {

using test::ManualSequence;
using test::TestTickClock;

class Target {
 public:
  void Run(std::vector<int>* order, int value) { order->push_back(value); }
  // Posted tasks are bound to weak references, so destroying a Target cancels those still queued
  // for it.
  WeakRefFactory<Target> weak_factory{this};
};

class WorkQueueTest : public testing::Test {
 protected:
  TaskQueueImpl* queue() { return sequence_.queue(); }
  WorkQueue* immediate() { return queue()->immediate_work_queue(); }

  void Post(Target* target, int value) {
    sequence_.runner()->PostTask(
        FROM_HERE, BindOnce(&Target::Run, target->weak_factory.GetWeakRef(),
                            &order_, value));
  }

  TestTickClock clock_;
  ManualSequence sequence_{&clock_};
  std::vector<int> order_;
};

TEST_F(WorkQueueTest, EmptyQueueWithAFenceIsHeldAndLiftingNotifiesNobody) {
  immediate()->PlaceFence(TaskRank::BlockingFence());
  EXPECT_TRUE(immediate()->IsHeldByFence());
  // The queue was held, but with no task in it none became runnable, so the result is false.
  EXPECT_FALSE(immediate()->LiftFence());
  EXPECT_FALSE(immediate()->IsHeldByFence());
}

TEST_F(WorkQueueTest, FenceMovedPastTheFrontMakesTheQueueRunnableAgain) {
  Target target;
  Post(&target, 1);
  queue()->ReloadImmediateWorkQueue();
  const TaskRank front = immediate()->FrontTask()->task_rank();
  // A fence equal to the front's rank already holds it; the one placed below, a single enqueue
  // order later, lets it through.
  EXPECT_FALSE(immediate()->PlaceFence(front));
  EXPECT_TRUE(immediate()->IsHeldByFence());
  EXPECT_EQ(sequence_.manager()->selector().SelectWorkQueue(), nullptr);
  EXPECT_TRUE(immediate()->PlaceFence(
      TaskRank{front.enqueue_order + 1, TimeTicks(), 0}));
  EXPECT_EQ(sequence_.manager()->selector().SelectWorkQueue(), immediate());
}

TEST_F(WorkQueueTest, FrontOnlyDropStopsAtTheFirstLiveTask) {
  Target live;
  auto dead = std::make_unique<Target>();
  Post(dead.get(), 1);
  Post(&live, 2);
  Post(dead.get(), 3);
  Post(&live, 4);
  queue()->ReloadImmediateWorkQueue();
  dead.reset();
  // Of 1 to 4, the front drop takes 1 and leaves 2, 3, 4; the second call meets the live 2 and
  // takes nothing. The full sweep then removes 3 from the middle.
  EXPECT_TRUE(immediate()->DropCancelledTasks(/*front_only=*/true));
  EXPECT_EQ(immediate()->Size(), 3u);
  EXPECT_FALSE(immediate()->DropCancelledTasks(/*front_only=*/true));
  EXPECT_TRUE(immediate()->DropCancelledTasks(/*front_only=*/false));
  EXPECT_EQ(immediate()->Size(), 2u);
  EXPECT_EQ(sequence_.RunUntilIdle(), 2);
  EXPECT_EQ(order_, (std::vector<int>{2, 4}));
}

TEST_F(WorkQueueTest, TakingTheLastTaskReloadsBeforeTheSetsLook) {
  Target target;
  Post(&target, 1);
  queue()->ReloadImmediateWorkQueue();
  // Stays in the incoming queue until the take below empties the work queue.
  Post(&target, 2);
  immediate()->TakeFrontTask();
  // The incoming task moved in at once, so the queue stayed in its heap.
  EXPECT_EQ(immediate()->Size(), 1u);
  EXPECT_TRUE(immediate()->GetHeapIndex().IsValid());
  EXPECT_EQ(sequence_.manager()->selector().SelectWorkQueue(), immediate());
}

TEST_F(WorkQueueTest, DumpOfAnUnregisteredQueueHasOnlyItsNameAndTheMark) {
  TaskQueueHandle other =
      sequence_.manager()->MakeTaskQueue(QueueCreationSpec(kTestQueueName));
  TaskQueueImpl* raw = other.get();
  // The manager keeps the unregistered queue until the next task finishes.
  other.reset();
  // Guards the use of `raw` below: the queue must still be waiting for deletion, not gone.
  ASSERT_EQ(sequence_.manager()->queues_to_delete_count(), 1u);
  const Value::Dict dump = raw->DumpState(clock_.NowTicks(), true);
  EXPECT_EQ(dump.size(), 2u);
  EXPECT_EQ(*dump.FindString("name"), "TEST_TQ");
  const Value* unregistered = dump.Find("unregistered");
  ASSERT_TRUE(unregistered && unregistered->is_bool());
  EXPECT_TRUE(unregistered->GetBool());
}

}  // namespace
}  // namespace base::sequence_manager
