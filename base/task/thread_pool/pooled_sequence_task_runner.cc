/*
 * Posts tasks to one pool sequence through the pool delegate. The public post methods build a
 * PoolTask stamped with the current time and meet in PostPoolTask, which hands it to the pool
 * together with the sequence. The pool is held by a raw pointer, so posts and priority updates
 * first check that it is still the current delegate.
 */
#include "base/task/thread_pool/pooled_sequence_task_runner.h"

#include <utility>

#include "base/task/thread_pool/pooled_task_runner_delegate.h"
#include "base/threading/sequence_token.h"

namespace base::internal {

// The priority of the creating context is read here, once, so the context of a later post has no
// part in it.
PooledSequenceTaskRunner::PooledSequenceTaskRunner(
    const TaskAttributes& attributes,
    PooledTaskRunnerDelegate* pool,
    bool inherit)
    : pool_(pool),
      sequence_(MakeSharedRef<Sequence>(attributes,
                                        this,
                                        TaskSourceExecutionMode::kSequenced,
                                        CurrentContextPriority(),
                                        inherit)) {}

PooledSequenceTaskRunner::~PooledSequenceTaskRunner() = default;

bool PooledSequenceTaskRunner::PostPoolTask(PoolTask task) {
  if (!PooledTaskRunnerDelegate::IsCurrentPoolDelegate(pool_)) {
    // The callback dies here, on the posting thread.
    return false;
  }
  return pool_->PostTaskWithSequence(std::move(task), sequence_);
}

bool PooledSequenceTaskRunner::PostDelayedTask(const Location& from_here,
                                               OnceClosure task,
                                               TimeDelta delay) {
  return PostPoolTask(
      MakePoolTask(from_here, std::move(task), TimeTicks::Now(), delay));
}

bool PooledSequenceTaskRunner::PostNonNestableDelayedTask(
    const Location& from_here,
    OnceClosure task,
    TimeDelta delay) {
  return PostDelayedTask(from_here, std::move(task), delay);
}

bool PooledSequenceTaskRunner::PostDelayedTaskAt(const Location& from_here,
                                                 OnceClosure task,
                                                 TimeTicks run_time,
                                                 RunTimePolicy delay_policy) {
  return PostPoolTask(MakePoolTaskAt(from_here, std::move(task),
                                     TimeTicks::Now(), run_time, delay_policy));
}

// Compares sequence tokens rather than threads, because successive tasks of the sequence may run
// on different workers.
bool PooledSequenceTaskRunner::RunsTasksInCurrentSequence() const {
  return CurrentSequenceToken() == sequence_->token();
}

// Without a current pool the request is dropped silently, as there is no result to report it with.
void PooledSequenceTaskRunner::UpdatePriority(TaskPriority priority) {
  if (PooledTaskRunnerDelegate::IsCurrentPoolDelegate(pool_)) {
    pool_->UpdatePriority(sequence_, priority);
  }
}

}  // namespace base::internal
