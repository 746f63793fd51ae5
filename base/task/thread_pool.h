// Posting blocking work to the process-wide thread pool: one-off tasks,
// pool sequences, and pool-owned single threads. Every helper needs an
// installed pool (base/task/thread_pool/thread_pool.h).
#ifndef BASE_TASK_THREAD_POOL_H_
#define BASE_TASK_THREAD_POOL_H_

#include <utility>

#include "base/functional/bind.h"
#include "base/functional/callback.h"
#include "base/location.h"
#include "base/memory/ref_counted.h"
#include "base/task/task_runner.h"
#include "base/task/task_traits.h"
#include "base/task/thread_pool/thread_pool.h"
#include "base/time/time.h"

namespace base {

// Each returns false when the pool refuses the post (for example after
// shutdown started).
bool PostTaskOnPool(const Location& from_here, OnceClosure task);
bool PostTaskOnPool(const Location& from_here,
                    const TaskAttributes& attributes,
                    OnceClosure task);
bool PostDelayedTaskOnPool(const Location& from_here,
                           OnceClosure task,
                           TimeDelta delay);
bool PostDelayedTaskOnPool(const Location& from_here,
                           const TaskAttributes& attributes,
                           OnceClosure task,
                           TimeDelta delay);
// Runs `task` on the pool, then `reply` on the calling sequence.
bool PostTaskAndReplyOnPool(const Location& from_here,
                            OnceClosure task,
                            OnceClosure reply);
bool PostTaskAndReplyOnPool(const Location& from_here,
                            const TaskAttributes& attributes,
                            OnceClosure task,
                            OnceClosure reply);

namespace internal {
// A runner whose every post is a one-off pool task with `attributes`.
SharedRef<TaskRunner> CreateOneOffPoolRunner(const TaskAttributes& attributes);
}  // namespace internal

// `task`'s result goes to `reply` on the calling sequence.
template <typename R, typename ReplyArg>
bool PostTaskAndReplyWithResultOnPool(const Location& from_here,
                                      OnceCallback<R()> task,
                                      OnceCallback<void(ReplyArg)> reply) {
  return internal::CreateOneOffPoolRunner(TaskAttributes())
      ->PostTaskAndReplyWithResult(from_here, std::move(task),
                                   std::move(reply));
}

template <typename R, typename ReplyArg>
bool PostTaskAndReplyWithResultOnPool(const Location& from_here,
                                      const TaskAttributes& attributes,
                                      OnceCallback<R()> task,
                                      OnceCallback<void(ReplyArg)> reply) {
  return internal::CreateOneOffPoolRunner(attributes)
      ->PostTaskAndReplyWithResult(from_here, std::move(task),
                                   std::move(reply));
}

SharedRef<SequenceTaskRunner> CreateSequenceTaskRunner(
    const TaskAttributes& attributes);
SharedRef<SingleThreadTaskRunner> CreateSingleThreadTaskRunnerOnPool(
    const TaskAttributes& attributes,
    SingleThreadTaskRunnerThreadMode thread_mode =
        SingleThreadTaskRunnerThreadMode::kShared);
SharedRef<SingleThreadTaskRunner> CreateComStaTaskRunnerOnPool(
    const TaskAttributes& attributes,
    SingleThreadTaskRunnerThreadMode thread_mode =
        SingleThreadTaskRunnerThreadMode::kShared);

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_H_
