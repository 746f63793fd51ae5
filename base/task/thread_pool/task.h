// The record of one pool task: the common head of the scheduler's queued
// task (location, queue time, delayed run time, leeway and policy, posting
// backtrace, IPC context, sequence number, callback).
#ifndef BASE_TASK_THREAD_POOL_TASK_H_
#define BASE_TASK_THREAD_POOL_TASK_H_

#include "base/functional/callback.h"
#include "base/location.h"
#include "base/task/delay_policy.h"
#include "base/task/sequence_manager/tasks.h"
#include "base/time/time.h"

namespace base::internal {

using PoolTask = sequence_manager::QueuedTask;

// A task due `delay` after `queue_time` (none for a zero delay), with the
// process-wide default leeway and `kFlexibleLate`.
PoolTask MakePoolTask(const Location& posted_from,
                      OnceClosure callback,
                      TimeTicks queue_time,
                      TimeDelta delay);
// A task due at `run_time` (a null time: immediate) under `delay_policy`.
PoolTask MakePoolTaskAt(const Location& posted_from,
                        OnceClosure callback,
                        TimeTicks queue_time,
                        TimeTicks run_time,
                        RunTimePolicy delay_policy);

// A refused task is not destroyed: its storage stays allocated, so its bound
// objects never run their destructors on the posting thread.
void LeakRefusedTask(PoolTask task);

// A callback that does nothing when run but owns `callback`, whose bound
// objects die only with it.
OnceClosure MakeNoOpTask(OnceClosure callback);

}  // namespace base::internal

#endif  // BASE_TASK_THREAD_POOL_TASK_H_
