// The pool's posting interface for its runners and its delayed task manager.
// One process-wide pointer names the current instance: the pool sets it when
// it is created, and its destruction clears it.
#ifndef BASE_TASK_THREAD_POOL_POOLED_TASK_RUNNER_DELEGATE_H_
#define BASE_TASK_THREAD_POOL_POOLED_TASK_RUNNER_DELEGATE_H_

#include "base/memory/ref_counted.h"
#include "base/task/task_traits.h"
#include "base/task/thread_pool/task.h"
#include "base/task/thread_pool/task_source.h"

namespace base::internal {

class PooledTaskRunnerDelegate {
 public:
  PooledTaskRunnerDelegate();
  PooledTaskRunnerDelegate(const PooledTaskRunnerDelegate&) = delete;
  PooledTaskRunnerDelegate& operator=(const PooledTaskRunnerDelegate&) = delete;
  virtual ~PooledTaskRunnerDelegate();

  // Whether `delegate` is the current instance. A stale one (another instance
  // is current) logs why the post is refused.
  static bool IsCurrentPoolDelegate(const PooledTaskRunnerDelegate* delegate);

  // False when the post is refused (shutdown, or the tracker declines it).
  virtual bool PostTaskWithSequence(PoolTask task,
                                    SharedRef<Sequence> sequence) = 0;
  // Whether a worker running `task_source` should yield to other work.
  virtual bool ShouldYield(const TaskSource* task_source) = 0;
  virtual void UpdatePriority(SharedRef<TaskSource> task_source,
                              TaskPriority priority) = 0;
};

}  // namespace base::internal

#endif  // BASE_TASK_THREAD_POOL_POOLED_TASK_RUNNER_DELEGATE_H_
