// Test helpers for the worker side of the pool: one-task sequences admitted
// by a task tracker, posted to a thread group, and a bounded wait for a
// condition that other threads make true.
#ifndef BASE_TASK_THREAD_POOL_WORKER_THREAD_TEST_UTIL_H_
#define BASE_TASK_THREAD_POOL_WORKER_THREAD_TEST_UTIL_H_

#include <utility>

#include "base/check.h"
#include "base/functional/callback.h"
#include "base/location.h"
#include "base/memory/ref_counted.h"
#include "base/task/task_traits.h"
#include "base/task/thread_pool/task.h"
#include "base/task/thread_pool/task_source.h"
#include "base/task/thread_pool/task_tracker.h"
#include "base/task/thread_pool/thread_group.h"
#include "base/threading/platform_thread.h"
#include "base/time/time.h"

namespace base::internal::test {

// A parallel sequence holding `task`, admitted by `tracker`, with its
// transaction open. Fatal when the tracker refuses the post.
inline AdmittedTaskSourceAndTransaction MakeAdmittedSequence(
    TaskTracker& tracker,
    const TaskAttributes& attributes,
    OnceClosure task) {
  SharedRef<Sequence> sequence = MakeSharedRef<Sequence>(
      attributes, nullptr, TaskSourceExecutionMode::kParallel,
      CurrentContextPriority(), false);
  PoolTask pool_task =
      MakePoolTask(FROM_HERE, std::move(task), TimeTicks::Now(), TimeDelta());
  CHECK(tracker.WillPostTask(&pool_task, attributes.shutdown_behaviour()));
  Sequence::Transaction transaction = sequence->BeginTransaction();
  CHECK(transaction.MarkQueued());
  CHECK(tracker.WillPostTaskNow(pool_task, attributes.priority()));
  transaction.PushTask(std::move(pool_task));
  AdmittedTaskSource admitted = tracker.RegisterTaskSource(sequence);
  CHECK(admitted);
  return AdmittedTaskSourceAndTransaction(std::move(admitted),
                                          std::move(transaction));
}

// The same without the transaction, for delegates that hand out sources.
inline AdmittedTaskSource MakeAdmittedTaskSource(
    TaskTracker& tracker,
    const TaskAttributes& attributes,
    OnceClosure task) {
  AdmittedTaskSourceAndTransaction source =
      MakeAdmittedSequence(tracker, attributes, std::move(task));
  source.transaction.Release();
  return std::move(source.task_source);
}

inline void PostTaskToGroup(TaskTracker& tracker,
                            ThreadGroup& group,
                            const TaskAttributes& attributes,
                            OnceClosure task) {
  group.EnqueueTaskSource(
      MakeAdmittedSequence(tracker, attributes, std::move(task)));
}

// Polls `condition` until it holds or `timeout` passes; true when it held.
template <typename Condition>
bool WaitUntil(Condition condition, TimeDelta timeout = Seconds(30)) {
  const TimeTicks deadline = TimeTicks::Now() + timeout;
  while (!condition()) {
    if (TimeTicks::Now() >= deadline) {
      return false;
    }
    PlatformThread::Sleep(Milliseconds(2));
  }
  return true;
}

}  // namespace base::internal::test

#endif  // BASE_TASK_THREAD_POOL_WORKER_THREAD_TEST_UTIL_H_
