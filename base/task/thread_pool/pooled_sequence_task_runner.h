// The pool's sequenced runner: its tasks run one at a time, in order, on
// any pool worker. It owns one pool sequence.
#ifndef BASE_TASK_THREAD_POOL_POOLED_SEQUENCE_TASK_RUNNER_H_
#define BASE_TASK_THREAD_POOL_POOLED_SEQUENCE_TASK_RUNNER_H_

#include "base/memory/ref_counted.h"
#include "base/task/task_runner.h"
#include "base/task/task_traits.h"
#include "base/task/thread_pool/task_source.h"

namespace base::internal {

class PooledTaskRunnerDelegate;

class PooledSequenceTaskRunner : public SequenceTaskRunner {
 public:
  PooledSequenceTaskRunner(const TaskAttributes& attributes,
                           PooledTaskRunnerDelegate* pool,
                           bool inherit);
  PooledSequenceTaskRunner(const PooledSequenceTaskRunner&) = delete;
  PooledSequenceTaskRunner& operator=(const PooledSequenceTaskRunner&) = delete;

  // False when the pool is gone (or was replaced) or refuses the post.
  bool PostDelayedTask(const Location& from_here,
                       OnceClosure task,
                       TimeDelta delay) override;
  // A pool sequence runs no nested loops.
  bool PostNonNestableDelayedTask(const Location& from_here,
                                  OnceClosure task,
                                  TimeDelta delay) override;
  bool PostDelayedTaskAt(const Location& from_here,
                         OnceClosure task,
                         TimeTicks run_time,
                         RunTimePolicy delay_policy) override;
  bool RunsTasksInCurrentSequence() const override;

  void UpdatePriority(TaskPriority priority);

 private:
  ~PooledSequenceTaskRunner() override;

  bool PostPoolTask(PoolTask task);

  PooledTaskRunnerDelegate* const pool_;
  const SharedRef<Sequence> sequence_;
};

}  // namespace base::internal

#endif  // BASE_TASK_THREAD_POOL_POOLED_SEQUENCE_TASK_RUNNER_H_
