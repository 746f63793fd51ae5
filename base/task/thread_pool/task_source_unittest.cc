/*
 * Drives sequences by hand on the test thread: a transaction marks the source queued and pushes
 * tasks, then BeginRun, TakeNextTask and FinishRun play the part of a worker's pass. Around that
 * cycle the tests check the sort key, the growth and shrinking of the task buffer, when the runner
 * is referenced and what Clear leaves behind. Others cover how attributes, context and inheritance
 * combine into an effective priority.
 */
#include "base/task/thread_pool/task_source.h"

#include <memory>
#include <utility>

#include "base/functional/bind.h"
#include "base/task/task_runner.h"
#include "gtest/gtest.h"

namespace base::internal {
namespace {

// Counts destructions of the objects bound into tasks.
struct DestructionCounter {
  explicit DestructionCounter(int* count) : count(count) {}
  // A moved-from object holds null and counts nothing, so each bound object adds one however often
  // binding moves it.
  DestructionCounter(DestructionCounter&& other) noexcept
      : count(std::exchange(other.count, nullptr)) {}
  ~DestructionCounter() {
    if (count) {
      ++*count;
    }
  }
  int* count;
};

// `queue_time` becomes the ready time of the sort key while the task is at the front; the zero
// TimeDelta makes it an immediate task.
PoolTask TaskAt(TimeTicks queue_time, OnceClosure callback = BindOnce([] {})) {
  return MakePoolTask(FROM_HERE, std::move(callback), queue_time, TimeDelta());
}

// By default the context priority is 2 and nothing is inherited, so a source without attributes
// gets effective priority 2.
SharedRef<Sequence> MakeSourceSequence(
    TaskAttributes attributes = TaskAttributes(),
    SequenceTaskRunner* runner = nullptr,
    TaskSourceExecutionMode mode = TaskSourceExecutionMode::kSequenced) {
  return MakeSharedRef<Sequence>(attributes, runner, mode, 2, false);
}

// A runner that only counts its references.
class CountingRunner : public SequenceTaskRunner {
 public:
  bool PostDelayedTask(const Location&, OnceClosure, TimeDelta) override {
    return false;
  }
  bool PostNonNestableDelayedTask(const Location&,
                                  OnceClosure,
                                  TimeDelta) override {
    return false;
  }
  bool RunsTasksInCurrentSequence() const override { return false; }
};

// `expected` is the effective priority as a number: 0 to 2 match best-effort, user-visible and
// user-blocking, and thread types can reach higher, such as 4 for kHighest.
struct EffectivePriorityCase {
  TaskAttributes attributes;
  int32_t context_priority;
  bool inherit;
  int32_t expected;
};

TEST(TaskSourceTest, EffectivePriorityFollowsAttributesContextAndInheritance) {
  const EffectivePriorityCase cases[] = {
      // Without inheritance the attribute priority wins, whatever the
      // context.
      {TaskAttributes(), 0, false, 2},
      {TaskAttributes().WithPriority(TaskPriority::kBestEffort), 2, false, 0},
      {TaskAttributes().WithPriority(TaskPriority::kUserVisible), 0, false, 1},
      // Inheritance applies only to a priority that was not given.
      {TaskAttributes(), 0, true, 0},
      {TaskAttributes(), 1, true, 1},
      {TaskAttributes(), 5, true, 2},
      {TaskAttributes().WithPriority(TaskPriority::kUserBlocking), 0, true, 2},
      // An explicit thread type is capped by the context.
      {TaskAttributes().WithThreadType(ThreadType::kHighest), 5, false, 4},
      {TaskAttributes().WithThreadType(ThreadType::kAboveNormal), 2, false, 2},
  };
  // In the inheriting rows a context of 5 still gives 2, so the context can lower the default
  // priority but not raise it. In the thread type rows kHighest gives 4 under a context of 5,
  // while kAboveNormal is held to its context of 2.
  for (const EffectivePriorityCase& c : cases) {
    EXPECT_EQ(c.expected,
              EffectivePriorityOf(c.attributes, c.context_priority, c.inherit));
  }
}

TEST(TaskSourceTest, ContextPriorityScopeLowersTheContextForTasksOfASource) {
  // Saved rather than assumed, so the test holds whatever the thread's context was before.
  const int32_t outside = CurrentContextPriority();
  auto sequence = MakeSourceSequence(
      TaskAttributes().WithPriority(TaskPriority::kBestEffort));
  {
    ContextPriorityScope scope(*sequence);
    EXPECT_EQ(0, CurrentContextPriority());
    // With inheritance a source made here without a priority is best-effort.
    auto inner = MakeSharedRef<Sequence>(TaskAttributes(), nullptr,
                                         TaskSourceExecutionMode::kParallel,
                                         CurrentContextPriority(), true);
    EXPECT_EQ(0, inner->effective_priority());
  }
  EXPECT_EQ(outside, CurrentContextPriority());
}

TEST(TaskSourceTest, OnlyTheFirstMarkQueuedAsksTheCallerToEnqueue) {
  auto sequence = MakeSourceSequence();
  {
    Sequence::Transaction transaction = sequence->BeginTransaction();
    EXPECT_TRUE(transaction.MarkQueued());
    transaction.PushTask(TaskAt(TimeTicks::Now()));
  }
  {
    // Already queued: the second post only appends.
    Sequence::Transaction transaction = sequence->BeginTransaction();
    EXPECT_FALSE(transaction.MarkQueued());
    transaction.PushTask(TaskAt(TimeTicks::Now()));
  }
  EXPECT_EQ(2u, sequence->size_for_testing());
  // A full pass by hand. One task is left after it, so FinishRun returns true, meaning that the
  // source has to go back into its queue.
  sequence->BeginRun();
  ASSERT_TRUE(sequence->TakeNextTask());
  EXPECT_TRUE(sequence->FinishRun());
  // Still queued while work remains.
  EXPECT_FALSE(sequence->MarkQueued());
  sequence->BeginRun();
  ASSERT_TRUE(sequence->TakeNextTask());
  // The second pass empties the sequence, so there is nothing to put back.
  EXPECT_FALSE(sequence->FinishRun());
  // Empty and idle again.
  EXPECT_TRUE(sequence->MarkQueued());
}

TEST(TaskSourceTest, TasksComeOutInPostingOrderWithTheFrontQueueTimeAsKey) {
  auto sequence = MakeSourceSequence();
  const TimeTicks t0 = TimeTicks() + Seconds(10);
  std::vector<int> order;
  {
    Sequence::Transaction transaction = sequence->BeginTransaction();
    // Seven tasks outgrow the initial room for three, so the order must also survive the growth of
    // the buffer. Unretained(&order) holds because the tasks run before `order` goes away.
    for (int i = 0; i < 7; ++i) {
      transaction.PushTask(TaskAt(
          t0 + Seconds(i),
          BindOnce([](std::vector<int>* order, int i) { order->push_back(i); },
                   Unretained(&order), i)));
    }
  }
  EXPECT_EQ(t0, sequence->CurrentSortKey().ready_time);
  for (int i = 0; i < 7; ++i) {
    std::optional<PoolTask> task = sequence->TakeNextTask();
    ASSERT_TRUE(task);
    std::move(task->callback).Run();
    // With task i taken, the front is task i + 1; after the seventh there is no front left to
    // supply a key.
    if (i < 6) {
      EXPECT_EQ(t0 + Seconds(i + 1), sequence->CurrentSortKey().ready_time);
    }
  }
  EXPECT_FALSE(sequence->TakeNextTask());
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4, 5, 6}), order);
}

TEST(TaskSourceTest, QueueGrowsByAQuarterAndNeverShrinksBelowThree) {
  auto sequence = MakeSourceSequence();
  auto push = [&](int n) {
    Sequence::Transaction transaction = sequence->BeginTransaction();
    for (int i = 0; i < n; ++i) {
      transaction.PushTask(TaskAt(TimeTicks::Now()));
    }
  };
  push(1);
  EXPECT_EQ(3u, sequence->capacity_for_testing());
  push(2);
  EXPECT_EQ(3u, sequence->capacity_for_testing());
  // The fourth push makes room for max(4, 3 + 3 / 4) = 4.
  push(1);
  EXPECT_EQ(4u, sequence->capacity_for_testing());
  // The fifth: max(5, 4 + 1) = 5.
  push(1);
  EXPECT_EQ(5u, sequence->capacity_for_testing());
  // By the same rule the room goes 6, 7, 8, 10, 12, 15, 18, 22; the check asks only for the 20
  // that are needed.
  push(15);
  EXPECT_GE(sequence->capacity_for_testing(), 20u);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(sequence->TakeNextTask());
  }
  EXPECT_EQ(3u, sequence->capacity_for_testing());
}

TEST(TaskSourceTest, SequenceReferencesItsRunnerOnlyWhileItHoldsWork) {
  SharedRef<CountingRunner> runner = MakeSharedRef<CountingRunner>();
  auto sequence = MakeSourceSequence(TaskAttributes(), runner.get());
  // The one reference is the test's own: building a sequence around the raw pointer adds none.
  EXPECT_TRUE(runner->HasOneRef());
  {
    Sequence::Transaction transaction = sequence->BeginTransaction();
    transaction.MarkQueued();
    transaction.PushTask(TaskAt(TimeTicks::Now()));
  }
  EXPECT_FALSE(runner->HasOneRef());
  sequence->BeginRun();
  ASSERT_TRUE(sequence->TakeNextTask());
  EXPECT_FALSE(sequence->FinishRun());
  EXPECT_TRUE(runner->HasOneRef());
}

TEST(TaskSourceTest, ClearReturnsATaskThatDestroysEveryQueuedTask) {
  SharedRef<CountingRunner> runner = MakeSharedRef<CountingRunner>();
  auto sequence = MakeSourceSequence(TaskAttributes(), runner.get());
  int destroyed = 0;
  int ran = 0;
  // This line differs from that of the FROM_HERE inside TaskAt, so a match below shows that the
  // clear task took its location from the front task.
  const Location first_location = FROM_HERE;
  {
    Sequence::Transaction transaction = sequence->BeginTransaction();
    transaction.MarkQueued();
    for (int i = 0; i < 3; ++i) {
      PoolTask task =
          TaskAt(TimeTicks::Now(),
                 BindOnce([](int* ran, DestructionCounter) { ++*ran; },
                          Unretained(&ran), DestructionCounter(&destroyed)));
      if (i == 0) {
        task.posted_from = first_location;
      }
      transaction.PushTask(std::move(task));
    }
  }
  std::optional<PoolTask> clear_task = sequence->Clear();
  ASSERT_TRUE(clear_task);
  EXPECT_EQ(first_location.line_number(),
            clear_task->posted_from.line_number());
  // The runner is let go at once; the tasks die only when the clear task
  // runs.
  EXPECT_TRUE(runner->HasOneRef());
  EXPECT_EQ(0, destroyed);
  EXPECT_EQ(0u, sequence->size_for_testing());
  // Three destructions with `ran` still 0 show that the clear task destroys the bound callbacks
  // without running them.
  std::move(clear_task->callback).Run();
  EXPECT_EQ(3, destroyed);
  EXPECT_EQ(0, ran);
}

TEST(TaskSourceTest, ClearOfAnEmptySequenceIsNamedClear) {
  auto sequence = MakeSourceSequence();
  std::optional<PoolTask> clear_task = sequence->Clear();
  ASSERT_TRUE(clear_task);
  EXPECT_STREQ("Clear", clear_task->posted_from.function_name());
}

TEST(TaskSourceTest, SetPriorityMakesThePriorityExplicitAndRecomputes) {
  auto sequence = MakeSharedRef<Sequence>(
      TaskAttributes(), nullptr, TaskSourceExecutionMode::kSequenced,
      /*context_priority=*/0, /*inherit=*/true);
  EXPECT_EQ(0, sequence->effective_priority());
  {
    TaskSource::Transaction transaction = sequence->BeginTransaction();
    transaction.SetPriority(TaskPriority::kUserVisible);
    EXPECT_TRUE(transaction.attributes().priority_set_explicitly());
  }
  // The context is still 0 and inheritance still on, but a priority set explicitly is not lowered
  // by them, so the result goes from 0 to 1.
  EXPECT_EQ(1, sequence->effective_priority());
  EXPECT_EQ(TaskPriority::kUserVisible, sequence->priority_unsafe());
}

TEST(TaskSourceTest, ExecutionEnvironmentNamesTheRunnerByMode) {
  SharedRef<CountingRunner> runner = MakeSharedRef<CountingRunner>();
  auto sequenced = MakeSourceSequence(TaskAttributes(), runner.get());
  ExecutionEnvironment environment = sequenced->ExecutionEnvironmentOf();
  EXPECT_EQ(runner.get(), environment.sequenced_task_runner);
  EXPECT_EQ(nullptr, environment.single_thread_task_runner);
  EXPECT_TRUE(environment.token == sequenced->token());
  EXPECT_NE(nullptr, environment.sequence_local_storage);

  auto parallel = MakeSourceSequence(TaskAttributes(), nullptr,
                                     TaskSourceExecutionMode::kParallel);
  // Tokens differ between sources, so tasks of these two do not pass for one sequence.
  EXPECT_FALSE(parallel->token() == sequenced->token());
}

}  // namespace
}  // namespace base::internal
