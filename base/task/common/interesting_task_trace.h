// Trace events of a long task: the "LongTaskTracker" begin event with the
// task's posting location and IPC details, and, for a task marked
// interesting that served an IPC interface, its queueing and processing
// time linked by a flow.
#ifndef BASE_TASK_COMMON_INTERESTING_TASK_TRACE_H_
#define BASE_TASK_COMMON_INTERESTING_TASK_TRACE_H_

#include <cstdint>

#include "base/time/time.h"
#include "base/trace_event/trace_event.h"

namespace base {

namespace sequence_manager {
class QueuedTask;
}  // namespace sequence_manager

// What the event writers read of a long-task record.
struct LongTaskRecord {
  bool interesting = false;
  TimeTicks start_time;
  TimeTicks end_time;
  // The IPC the task served; the method identity is a code address.
  const char* ipc_interface_name = nullptr;
  uint32_t ipc_hash = 0;
  const void* ipc_method_identity = nullptr;
  bool ipc_is_reply = false;
  // Queue time, sequence number and posting location.
  const sequence_manager::QueuedTask* task = nullptr;
  // Picks the event track.
  uint32_t origin_identity = 0;
};

// The track of a record's events.
uint64_t LongTaskTrack(const LongTaskRecord& record);

// The fields every event of a long task carries: its time and its track.
trace_event::TracedDictionary LongTaskEventFields(TimeTicks time,
                                                  uint64_t track);

// Writes "InterestingTask_QueueingTime" and the "InterestingTask_Processing
// Time" span in "scheduler.long_tasks" when the record is interesting and
// names its IPC interface.
void TraceInterestingTask(const LongTaskRecord& record);

// The begin event "LongTaskTracker" in "scheduler.long_tasks" at
// `start_time`; whoever calls it writes the matching end.
void WriteLongTaskBegin(const LongTaskRecord& record,
                        uint64_t track,
                        TimeTicks start_time);

// The IPC block ("ipc.*" fields) when the interface, the hash and the method
// identity are known.
void AddLongTaskEventDetails(const LongTaskRecord& record,
                             trace_event::TracedDictionary& args);

}  // namespace base

#endif  // BASE_TASK_COMMON_INTERESTING_TASK_TRACE_H_
