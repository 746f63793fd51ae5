// Long-task tracking around every application task a thread controller
// runs: a task of 4 ms or more is traced as the "LongTaskTracker" slice, with
// the IPC method it dispatched when the IPC layer reported one, and as an
// interesting task (its queueing and processing time) when it served an IPC
// interface. Also the scope in which the IPC layer names the interface it
// dispatches, which tasks queued meanwhile take as their IPC interface.
#ifndef BASE_TASK_SEQUENCE_MANAGER_THREAD_CONTROLLER_LONG_TASK_TRACKER_H_
#define BASE_TASK_SEQUENCE_MANAGER_THREAD_CONTROLLER_LONG_TASK_TRACKER_H_

#include <stdint.h>

#include "base/time/time.h"

namespace base {
class TickClock;
}  // namespace base

namespace base::sequence_manager {

class QueuedTask;

// Yields the stable 32-bit hash of a dispatched IPC message's method.
using IpcMethodInfoFunction = uint32_t (*)();

// A stack object around one task; trackers of nested tasks nest.
class LongTaskTracker {
 public:
  static constexpr TimeDelta kLongTaskThreshold =
      TimeDelta::FromMicroseconds(4000);

  // A null `start_time` traces nothing (the category was off at the
  // start). `origin_identity` picks the track of the task's events.
  LongTaskTracker(const TickClock* tick_clock,
                  TimeTicks start_time,
                  const QueuedTask* task,
                  uint32_t origin_identity = 0);
  LongTaskTracker(const LongTaskTracker&) = delete;
  LongTaskTracker& operator=(const LongTaskTracker&) = delete;
  ~LongTaskTracker();

  // The innermost open tracker of the calling thread, or null.
  static LongTaskTracker* Current();

  const char* ipc_interface_name() const { return ipc_interface_name_; }
  uint32_t ipc_value() const { return ipc_value_; }
  IpcMethodInfoFunction ipc_method_info() const { return ipc_method_info_; }
  // What `ipc_method_info()` returned; 0 while there is none.
  uint32_t ipc_hash() const { return ipc_hash_; }

 private:
  friend class TaskContextHook;

  const TickClock* const tick_clock_;
  const TimeTicks start_time_;
  const QueuedTask* const task_;
  const uint32_t origin_identity_;
  const char* ipc_interface_name_ = nullptr;
  uint32_t ipc_value_ = 0;
  IpcMethodInfoFunction ipc_method_info_ = nullptr;
  uint32_t ipc_hash_ = 0;
  LongTaskTracker* const previous_;
};

class TaskContextHook {
 public:
  // Called by the IPC layer while it dispatches a message inside a task:
  // stores the details in the calling thread's innermost tracker.
  static void Run(const char* interface_name,
                  IpcMethodInfoFunction method_info,
                  uint32_t value);
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_THREAD_CONTROLLER_LONG_TASK_TRACKER_H_
