// The thread controller stands between a sequence manager and its thread's
// message pump: the pump calls it to do work, it asks the manager for tasks,
// and the thread's run loops run and quit through it. Its common part holds
// the thread binding shared with the manager and its queues, the clock and
// the run-level tracker.
#ifndef BASE_TASK_SEQUENCE_MANAGER_THREAD_CONTROLLER_H_
#define BASE_TASK_SEQUENCE_MANAGER_THREAD_CONTROLLER_H_

#include <stdint.h>

#include <memory>
#include <optional>

#include "base/memory/ref_counted.h"
#include "base/task/sequence_manager/cached_now.h"
#include "base/task/sequence_manager/run_level_tracker.h"
#include "base/task/sequence_manager/tasks.h"
#include "base/task/sequence_manager/thread_binding.h"
#include "base/task/task_runner.h"

namespace base {
class MessagePump;
class TickClock;
}  // namespace base

namespace base::sequence_manager {

class NestingListener;
class SequencedTaskSource;

class ThreadController {
 public:
  explicit ThreadController(const TickClock* time_source);
  ThreadController(const ThreadController&) = delete;
  ThreadController& operator=(const ThreadController&) = delete;
  virtual ~ThreadController();

  // Tasks run per `DoWork`.
  virtual void SetBatchSize(int32_t size) = 0;
  // Any thread: `task` is about to enter a queue.
  virtual void TaskQueued(QueuedTask& task) = 0;
  // Any thread: asks the pump for work unless work is already requested.
  virtual void ScheduleWork() = 0;
  // Bound thread: arms (or, without a wake-up, cancels) the pump's delayed
  // wake-up.
  virtual void SetNextDelayedWakeUp(CachedNow& now,
                                    std::optional<WakeUp> wake_up) = 0;
  virtual void SetTaskSource(SequencedTaskSource* source) = 0;
  // Binds to the calling thread with `pump`.
  virtual void BindToThread(std::unique_ptr<MessagePump> pump) = 0;
  virtual void AllowTasksInNativeNesting(bool allowed) = 0;
  virtual bool TasksAllowedInNativeNesting() = 0;
  virtual MessagePump* BoundPump() = 0;
  // The innermost active run loop asked to quit when idle; false without
  // run loops.
  virtual bool QuitWhenIdleRequested() = 0;
  // Any thread. Becomes the thread's current runner once bound.
  virtual void SetDefaultRunner(SharedRef<SingleThreadTaskRunner> runner,
                                uint8_t mapped_priority) = 0;
  virtual bool RunsTasksInCurrentSequence() = 0;
  // Any thread.
  virtual SharedRef<SingleThreadTaskRunner> DefaultRunner() = 0;
  virtual void AddNestingListener(NestingListener* listener) = 0;
  virtual void RemoveNestingListener(NestingListener* listener) = 0;

  // Shared with the manager and its queues; bound by `BindToThread`.
  const SharedRef<ThreadBinding>& thread_binding() const {
    return thread_binding_;
  }
  const TickClock* time_source() const { return time_source_; }
  // A time domain replaces the clock.
  void SetTickClock(const TickClock* clock) { time_source_ = clock; }

  RunLevelTracker& run_level_tracker() { return run_level_tracker_; }

 protected:
  // Traces a work request: to self on the bound thread, a cross-thread flow
  // otherwise.
  void TraceScheduleWork() const;

  SharedRef<ThreadBinding> thread_binding_;
  const TickClock* time_source_;
  RunLevelTracker run_level_tracker_;
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_THREAD_CONTROLLER_H_
