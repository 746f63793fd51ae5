/*
 * Builds pool task records and wraps or keeps callbacks that will not run. A relative delay is
 * first turned into an absolute run time, and both builders then fill the record in one place.
 */
#include "base/task/thread_pool/task.h"

#include <memory>
#include <utility>

#include "base/functional/bind.h"
#include "base/task/sequence_manager/sequence_manager.h"

namespace base::internal {

PoolTask MakePoolTask(const Location& posted_from,
                      OnceClosure callback,
                      TimeTicks queue_time,
                      TimeDelta delay) {
  // A zero delay gives a null run time, while a 5 ms delay queued at 100 ms gives a run time of
  // 105 ms.
  return MakePoolTaskAt(posted_from, std::move(callback), queue_time,
                        delay.is_zero() ? TimeTicks() : queue_time + delay,
                        RunTimePolicy::kFlexibleLate);
}

PoolTask MakePoolTaskAt(const Location& posted_from,
                        OnceClosure callback,
                        TimeTicks queue_time,
                        TimeTicks run_time,
                        RunTimePolicy delay_policy) {
  PoolTask task;
  task.posted_from = posted_from;
  task.callback = std::move(callback);
  task.queue_time = queue_time;
  task.delayed_run_time = run_time;
  task.leeway = sequence_manager::GetDefaultTaskLeeway();
  task.delay_policy = delay_policy;
  return task;
}

void LeakRefusedTask(PoolTask task) {
  // Deliberately never freed.
  new PoolTask(std::move(task));
}

OnceClosure MakeNoOpTask(OnceClosure callback) {
  // Running the result moves the callback into the unnamed parameter, which destroys it without
  // running it.
  return BindOnce([](OnceClosure) {}, std::move(callback));
}

}  // namespace base::internal
