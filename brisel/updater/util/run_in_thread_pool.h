// Runs a task that computes a 32-bit result on the thread pool and hands the
// result to a reply on the calling sequence (setup runs this way).
#ifndef BRISEL_UPDATER_UTIL_RUN_IN_THREAD_POOL_H_
#define BRISEL_UPDATER_UTIL_RUN_IN_THREAD_POOL_H_

#include <cstdint>

#include "base/functional/callback.h"
#include "base/location.h"
#include "base/task/task_traits.h"

namespace updater {

// The calling sequence must have a task runner; the reply is dropped when
// the pool refuses the task.
void RunInThreadPool(const base::Location& from_here,
                     const base::TaskAttributes& attributes,
                     base::OnceCallback<int32_t()> task,
                     base::OnceCallback<void(int32_t)> reply);

}  // namespace updater

#endif  // BRISEL_UPDATER_UTIL_RUN_IN_THREAD_POOL_H_
