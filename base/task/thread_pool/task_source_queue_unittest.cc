/*
 * Checks the heap by pushing sequences with hand-made sort keys and comparing the order in which
 * they come out, the counters and the recorded positions. Sources are admitted through the testing
 * factory, and the tests keep their own references, so raw pointers collected from popped sources
 * stay valid. The last two tests queue a task that carries a destruction flag, to tell clearing
 * apart from merely releasing the entries.
 */
#include "base/task/thread_pool/task_source_queue.h"

#include <memory>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "gtest/gtest.h"

namespace base::internal {
namespace {

// The last two arguments are a context priority of 2 and no inheritance, so the given priority
// stands.
SharedRef<Sequence> MakeSequence(TaskPriority priority) {
  return MakeSharedRef<Sequence>(TaskAttributes().WithPriority(priority),
                                 nullptr, TaskSourceExecutionMode::kParallel, 2,
                                 false);
}

AdmittedTaskSource Admit(const SharedRef<Sequence>& sequence) {
  return AdmittedTaskSource::CreateForTesting(sequence);
}

// Far enough from zero that subtracting 50 seconds still gives a positive time.
const TimeTicks kT0 = TimeTicks() + Seconds(100);

TEST(TaskSourceQueueTest, TopIsHighestPriorityThenFewestWorkersThenOldest) {
  TaskSourceQueue queue;
  auto late_blocking = MakeSequence(TaskPriority::kUserBlocking);
  auto early_blocking = MakeSequence(TaskPriority::kUserBlocking);
  auto busy_blocking = MakeSequence(TaskPriority::kUserBlocking);
  auto visible = MakeSequence(TaskPriority::kUserVisible);
  auto best_effort = MakeSequence(TaskPriority::kBestEffort);
  // Pushed out of order, with misleading times: `best_effort` is the oldest of all yet must come
  // last, and `busy_blocking` is older than both idle blocking sources yet must follow them
  // because its key has one worker.
  queue.Push(Admit(visible), SortKey(1, 0, kT0));
  queue.Push(Admit(best_effort), SortKey(0, 0, kT0 - Seconds(50)));
  queue.Push(Admit(late_blocking), SortKey(2, 0, kT0 + Seconds(2)));
  queue.Push(Admit(busy_blocking), SortKey(2, 1, kT0 - Seconds(10)));
  queue.Push(Admit(early_blocking), SortKey(2, 0, kT0 + Seconds(1)));
  EXPECT_EQ(4u, queue.NumForeground());
  EXPECT_EQ(1u, queue.NumBestEffort());

  std::vector<TaskSource*> order;
  while (!queue.IsEmpty()) {
    AdmittedTaskSource top = queue.PopTop();
    EXPECT_EQ(-1, top->queue_position());
    order.push_back(top.get());
  }
  EXPECT_EQ((std::vector<TaskSource*>{early_blocking.get(), late_blocking.get(),
                                      busy_blocking.get(), visible.get(),
                                      best_effort.get()}),
            order);
  EXPECT_EQ(0u, queue.NumForeground());
  EXPECT_EQ(0u, queue.NumBestEffort());
}

TEST(TaskSourceQueueTest, RemoveOfASourceNotQueuedChangesNothing) {
  TaskSourceQueue queue;
  auto queued = MakeSequence(TaskPriority::kUserBlocking);
  auto other = MakeSequence(TaskPriority::kUserBlocking);
  queue.Push(Admit(queued), SortKey(2, 0, kT0));
  // `other` was not pushed, so its position is -1 and Remove returns before it touches the heap.
  EXPECT_FALSE(queue.Remove(other.get()));
  EXPECT_EQ(1u, queue.Size());
  EXPECT_EQ(queued.get(), queue.TopTaskSource());
}

TEST(TaskSourceQueueTest, RemoveFromTheMiddleKeepsHeapOrder) {
  TaskSourceQueue queue;
  std::vector<SharedRef<Sequence>> sequences;
  for (int i = 0; i < 9; ++i) {
    sequences.push_back(MakeSequence(TaskPriority::kUserBlocking));
    queue.Push(Admit(sequences.back()), SortKey(2, 0, kT0 + Seconds(i)));
  }
  // The keys rise with each push, so source i sits at index i. Index 4 has no child to move up (2
  // * 4 + 1 = 9), so source 8 goes straight into slot 4 and stays there, below source 1.
  AdmittedTaskSource removed = queue.Remove(sequences[4].get());
  ASSERT_TRUE(removed);
  EXPECT_EQ(sequences[4].get(), removed.get());
  EXPECT_EQ(-1, sequences[4]->queue_position());
  std::vector<TaskSource*> order;
  while (!queue.IsEmpty()) {
    order.push_back(queue.PopTop().get());
  }
  std::vector<TaskSource*> expected;
  for (int i = 0; i < 9; ++i) {
    if (i != 4) {
      expected.push_back(sequences[i].get());
    }
  }
  EXPECT_EQ(expected, order);
}

TEST(TaskSourceQueueTest, ResortMovesASourceUpAndDownAndRecounts) {
  TaskSourceQueue queue;
  auto a = MakeSequence(TaskPriority::kBestEffort);
  auto b = MakeSequence(TaskPriority::kUserVisible);
  auto c = MakeSequence(TaskPriority::kUserVisible);
  queue.Push(Admit(a), SortKey(0, 0, kT0));
  queue.Push(Admit(b), SortKey(1, 0, kT0));
  queue.Push(Admit(c), SortKey(1, 0, kT0 + Seconds(1)));
  // `b` passed `a` on its way in, so the slots hold b, a, c. Raising `a` from slot 1 takes the
  // upward path of Resort; lowering it from slot 0 takes the downward one.
  EXPECT_EQ(b.get(), queue.TopTaskSource());
  EXPECT_EQ(1u, queue.NumBestEffort());

  // Raising the best-effort source puts it on top.
  queue.Resort(a.get(), SortKey(2, 0, kT0));
  EXPECT_EQ(a.get(), queue.TopTaskSource());
  EXPECT_EQ(0u, queue.NumBestEffort());
  EXPECT_EQ(3u, queue.NumForeground());

  // Lowering it again puts it last.
  queue.Resort(a.get(), SortKey(0, 0, kT0));
  EXPECT_EQ(b.get(), queue.PopTop().get());
  EXPECT_EQ(c.get(), queue.PopTop().get());
  EXPECT_EQ(a.get(), queue.PopTop().get());
}

TEST(TaskSourceQueueTest, SwapExchangesEntriesAndCounts) {
  TaskSourceQueue first;
  TaskSourceQueue second;
  auto a = MakeSequence(TaskPriority::kBestEffort);
  first.Push(Admit(a), SortKey(0, 0, kT0));
  first.Swap(second);
  EXPECT_TRUE(first.IsEmpty());
  EXPECT_EQ(1u, second.NumBestEffort());
  EXPECT_EQ(a.get(), second.TopTaskSource());
}

// Moving clears the old object's pointer, so the flag is set by the object that finally holds it
// and not by the moves made while binding.
struct Flag {
  explicit Flag(bool* destroyed) : destroyed(destroyed) {}
  Flag(Flag&& other) noexcept
      : destroyed(std::exchange(other.destroyed, nullptr)) {}
  ~Flag() {
    if (destroyed) {
      *destroyed = true;
    }
  }
  bool* destroyed;
};

void PushFlagTask(Sequence& sequence, bool* destroyed) {
  Sequence::Transaction transaction = sequence.BeginTransaction();
  // The result is ignored because the tests push the sequence into the queue themselves.
  transaction.MarkQueued();
  transaction.PushTask(MakePoolTask(FROM_HERE,
                                    BindOnce([](Flag) {}, Flag(destroyed)),
                                    TimeTicks::Now(), TimeDelta()));
}

TEST(TaskSourceQueueTest, ClearOnDestroyDestroysQueuedTasksWithTheQueue) {
  bool destroyed = false;
  auto sequence = MakeSequence(TaskPriority::kUserBlocking);
  PushFlagTask(*sequence, &destroyed);
  {
    // The queue dies at the closing brace while `sequence` still holds a reference, so only the
    // clearing can have emptied the sequence.
    TaskSourceQueue queue;
    queue.Push(Admit(sequence), SortKey(2, 0, kT0));
    queue.MarkClearOnDestroy();
  }
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(0u, sequence->size_for_testing());
  EXPECT_EQ(-1, sequence->queue_position());
}

TEST(TaskSourceQueueTest, PlainDestructionOnlyReleasesTheEntries) {
  // Declared before `sequence`, so it is still alive when the end of the sequence destroys the
  // task and the flag is written.
  bool destroyed = false;
  auto sequence = MakeSequence(TaskPriority::kUserBlocking);
  PushFlagTask(*sequence, &destroyed);
  {
    TaskSourceQueue queue;
    queue.Push(Admit(sequence), SortKey(2, 0, kT0));
  }
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(1u, sequence->size_for_testing());
  EXPECT_EQ(-1, sequence->queue_position());
}

}  // namespace
}  // namespace base::internal
