// The executor every `Thread` runs: a sequence manager with its default task
// queue, bound on the new thread to a pump of the thread's type.
#ifndef BASE_TASK_SEQUENCE_MANAGER_SEQUENCE_MANAGER_THREAD_EXECUTOR_H_
#define BASE_TASK_SEQUENCE_MANAGER_SEQUENCE_MANAGER_THREAD_EXECUTOR_H_

#include <memory>

#include "base/threading/thread.h"

namespace base::internal {

// Makes the executor of a `Thread` started with `options`.
std::unique_ptr<SequenceManagerThreadDelegate> CreateThreadTaskExecutor(
    const Thread::Options& options);

}  // namespace base::internal

#endif  // BASE_TASK_SEQUENCE_MANAGER_SEQUENCE_MANAGER_THREAD_EXECUTOR_H_
