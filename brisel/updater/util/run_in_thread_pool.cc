/*
 * Forwards a task and its reply to the pool's post-and-reply helper; both callbacks are moved in,
 * as each can run only once.
 */
#include "brisel/updater/util/run_in_thread_pool.h"

#include <utility>

#include "base/task/thread_pool.h"

namespace updater {

void RunInThreadPool(const base::Location& from_here,
                     const base::TaskAttributes& attributes,
                     base::OnceCallback<int32_t()> task,
                     base::OnceCallback<void(int32_t)> reply) {
  base::PostTaskAndReplyWithResultOnPool(from_here, attributes, std::move(task),
                                         std::move(reply));
}

}  // namespace updater
