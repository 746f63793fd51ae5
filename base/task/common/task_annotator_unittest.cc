/*
 * Checks what the annotator writes into a task when it is queued and what state the thread is in
 * during and after a run. The tests build bare QueuedTask objects and call WillQueueTask or
 * RunTask on them directly, with no queue or runner involved. They then read the task's own
 * fields, or the thread's current task, IPC context and quarantine, to see what was recorded and
 * what was put back.
 */
#include "base/task/common/task_annotator.h"

#include <stdlib.h>

#include <utility>

#include "allocator/partition_root.h"
#include "allocator/thread_cache.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using sequence_manager::QueuedTask;
using sequence_manager::TaskPost;

// Does not go through the annotator, so the backtrace and IPC fields keep their initial values
// until a test fills them in or calls WillQueueTask.
QueuedTask MakeTask(const Location& from, OnceClosure callback) {
  return QueuedTask(TaskPost(from, std::move(callback), TimeDelta()), 1, 2,
                    TimeTicks());
}

TEST(TaskAnnotatorTest, TaskPostedOutsideAnyTaskHasAnEmptyChain) {
  TaskAnnotator annotator;
  QueuedTask task = MakeTask(FROM_HERE, BindOnce([] {}));
  annotator.WillQueueTask("test", task);
  for (const void* pc : task.task_backtrace) {
    EXPECT_EQ(pc, nullptr);
  }
  EXPECT_FALSE(task.task_backtrace_overflow);
}

TEST(TaskAnnotatorTest, ChildTakesItsParentsChainAndRestoresTheCurrentTask) {
  TaskAnnotator annotator;
  // Declared outside the callback, which fills it through a raw pointer, so that it can be
  // inspected after the parent has run.
  QueuedTask child;
  QueuedTask parent =
      MakeTask(FROM_HERE, BindOnce(
                              [](TaskAnnotator* annotator, QueuedTask* child) {
                                *child = MakeTask(FROM_HERE, BindOnce([] {}));
                                // Runs inside the parent's RunTask, which is what gives the child
                                // a parent to take its chain from.
                                annotator->WillQueueTask("test", *child);
                              },
                              &annotator, &child));
  const void* const parent_pc = parent.posted_from.program_counter();
  // Four distinct values fill the chain, so both order and loss show: the child is to start with
  // the parent's own address, followed by 0x10, 0x20 and 0x30, while 0x40 drops out. The values
  // are only compared, never dereferenced.
  parent.task_backtrace = {
      reinterpret_cast<const void*>(0x10), reinterpret_cast<const void*>(0x20),
      reinterpret_cast<const void*>(0x30), reinterpret_cast<const void*>(0x40)};
  EXPECT_EQ(TaskAnnotator::CurrentTaskForThread(), nullptr);
  annotator.RunTask("test", parent);
  EXPECT_EQ(TaskAnnotator::CurrentTaskForThread(), nullptr);
  EXPECT_EQ(child.task_backtrace[0], parent_pc);
  EXPECT_EQ(child.task_backtrace[1], reinterpret_cast<const void*>(0x10));
  EXPECT_EQ(child.task_backtrace[3], reinterpret_cast<const void*>(0x30));
  // The parent's chain was full: the last entry fell out.
  EXPECT_TRUE(child.task_backtrace_overflow);
}

// In a child process: a root with per-thread caches under index 0 stays for
// the rest of the process and would bracket every later task.
TEST(TaskAnnotatorDeathTest, TasksBracketTheThreadsQuarantine) {
  // The child process reports through its exit code: 0 only if one entry was held while the task
  // ran and none remained after RunTask returned.
  EXPECT_EXIT(
      {
        partition_alloc::PartitionRootOptions options;
        options.thread_cache = true;
        options.thread_cache_index = 0;
        options.thread_branch_config.enable = true;
        options.thread_branch_config.capacity = 4096;
        options.thread_branch_config.pause_outside_tasks = true;
        auto* root = new partition_alloc::PartitionRoot(options);
        size_t held_inside = 0;
        QueuedTask task = MakeTask(
            FROM_HERE, BindOnce(
                           [](partition_alloc::PartitionRoot* root,
                              size_t* held) {
                             // The count has to be read before the callback returns, because the
                             // quarantine is expected to be empty again once the task is over.
                             partition_alloc::PartitionRoot::FreeWithQuarantine(
                                 root->Alloc(100));
                             *held = partition_alloc::CurrentThreadCache()
                                         ->branch()
                                         .entry_count();
                           },
                           root, &held_inside));
        TaskAnnotator().RunTask("test", task);
        const size_t held_after =
            partition_alloc::CurrentThreadCache()->branch().entry_count();
        exit(held_inside == 1 && held_after == 0 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(TaskAnnotatorTest, SecondAnnotationKeepsTheFirst) {
  TaskAnnotator annotator;
  QueuedTask task = MakeTask(FROM_HERE, BindOnce([] {}));
  // A first entry that is already set stands for an earlier annotation; the second one must leave
  // it alone.
  task.task_backtrace[0] = reinterpret_cast<const void*>(0x99);
  {
    // Gives the second annotation something to write: had it gone through, ipc_hash would be 7 and
    // not 0.
    TaskAnnotator::ScopedIpcContext ipc(7, "Interface");
    annotator.WillQueueTask("test", task);
  }
  EXPECT_EQ(task.ipc_hash, 0u);
  EXPECT_EQ(task.task_backtrace[0], reinterpret_cast<const void*>(0x99));
}

TEST(TaskAnnotatorTest, QueuedTaskTakesTheThreadsIpcContext) {
  TaskAnnotator annotator;
  QueuedTask task = MakeTask(FROM_HERE, BindOnce([] {}));
  {
    TaskAnnotator::ScopedIpcContext ipc(7, "Interface");
    annotator.WillQueueTask("test", task);
  }
  // The scope has ended by now, so the 7 must have been stored in the task while it was being
  // queued.
  EXPECT_EQ(task.ipc_hash, 7u);
  EXPECT_STREQ(task.ipc_interface_name, "Interface");
  EXPECT_EQ(TaskAnnotator::CurrentIpcContext(), nullptr);
}

}  // namespace
}  // namespace base
