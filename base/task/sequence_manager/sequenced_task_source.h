// What a thread controller sees of its sequence manager: the source of the
// tasks it runs, and the listener of its nested run loops.
#ifndef BASE_TASK_SEQUENCE_MANAGER_SEQUENCED_TASK_SOURCE_H_
#define BASE_TASK_SEQUENCE_MANAGER_SEQUENCED_TASK_SOURCE_H_

#include <stdint.h>

#include <optional>

#include "base/functional/callback.h"
#include "base/task/sequence_manager/cached_now.h"
#include "base/task/sequence_manager/tasks.h"

namespace base::trace_event {
class TracedDictionary;
}  // namespace base::trace_event

namespace base::sequence_manager {

// Which work a selection may take.
enum class SelectOption : int32_t {
  kAny = 0,
  // Immediate work only; delayed tasks are skipped.
  kSkipDelayed = 1,
};

// Adds a queue's details to the trace record of one of its tasks.
using RunTraceWriter =
    RepeatingCallback<void(const QueuedTask&, trace_event::TracedDictionary*)>;

// The task handed to the controller. `task` stays owned by the manager
// until the matching `FinishTask`.
struct TaskSelection {
  QueuedTask* task = nullptr;
  RunTraceWriter run_trace_writer;
  // The queue's priority (lower is more urgent).
  uint8_t priority = 0;
  // The priority as the settings' task-priority mapping gives it.
  uint8_t mapped_priority = 0;
  // The queue's name code.
  int32_t queue_name = 0;
};

class SequencedTaskSource {
 public:
  virtual ~SequencedTaskSource() = default;

  // Whether a post through `RunOrPostTask` may run at once on the posting
  // thread while this sequence is idle. Turning it off waits for a
  // synchronous run in progress to end.
  virtual void AllowSyncRuns(bool allowed) = 0;

  // The next task to run, or none. Every selected task is followed by one
  // `FinishTask` once it has run.
  virtual std::optional<TaskSelection> SelectNextTask(
      CachedNow& now,
      SelectOption option = SelectOption::kAny) = 0;

  // Runs the observers after the selected task and releases it.
  virtual void FinishTask(CachedNow& now) = 0;

  // When work is next due: an immediate wake-up (null time) when work is
  // ready now, a delayed one, or none.
  virtual std::optional<WakeUp> PendingWakeUp(
      CachedNow& now,
      SelectOption option = SelectOption::kAny) = 0;

  // The next delayed wake-up asks for the precise system timer.
  virtual bool NeedsPreciseTimer() = 0;

  // The thread begins a work item; waits while a synchronous run is active.
  virtual void BeginWork() = 0;

  // The thread is about to go idle. True when new work became ready (a
  // time domain fast-forwarded) and the pump must not sleep.
  virtual bool GoIdle() = 0;

  // Adds the selected task's priority and queue name to its run event.
  virtual void WriteTaskTraceDetails(trace_event::TracedDictionary* record,
                                     const TaskSelection& selection) = 0;
};

// Told when a nested run loop begins and ends on the controller's thread.
class NestingListener {
 public:
  virtual void NestedLoopBegins() = 0;
  virtual void NestedLoopEnds() = 0;

 protected:
  virtual ~NestingListener() = default;
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_SEQUENCED_TASK_SOURCE_H_
