/*
 * Keeps a per-thread chain of trackers, one for each task being run, and writes trace events for
 * those that ran long. The constructor puts the tracker in the thread's slot and remembers the one
 * before it; the destructor measures, traces and puts the earlier one back. Between the two,
 * TaskContextHook::Run fills in the IPC details of whichever tracker is in the slot. Trackers must
 * therefore end on their own thread, in reverse order of creation.
 */
#include "base/task/sequence_manager/thread_controller_long_task_tracker.h"

#include "base/task/common/interesting_task_trace.h"
#include "base/task/sequence_manager/tasks.h"
#include "base/threading/thread_local_storage.h"
#include "base/time/tick_clock.h"
#include "base/trace_event/trace_event.h"

namespace base::sequence_manager {

namespace {

// Set and read around every task: a slot is far cheaper than the
// compiler's emulated thread_local.
ThreadLocalStorageSlot& CurrentTrackerSlot() {
  static ThreadLocalStorageSlot slot;
  return slot;
}

LongTaskTracker* CurrentTracker() {
  return static_cast<LongTaskTracker*>(CurrentTrackerSlot().Get());
}

}  // namespace

LongTaskTracker::LongTaskTracker(const TickClock* tick_clock,
                                 TimeTicks start_time,
                                 const QueuedTask* task,
                                 uint32_t origin_identity)
    : tick_clock_(tick_clock),
      start_time_(start_time),
      task_(task),
      origin_identity_(origin_identity),
      previous_(CurrentTracker()) {
  // The initializers have read the slot by now; setting it earlier would make the tracker its own
  // predecessor.
  CurrentTrackerSlot().Set(this);
}

LongTaskTracker::~LongTaskTracker() {
  trace_event::TraceCategory* const category =
      TRACE_EVENT_CATEGORY("scheduler.long_tasks");
  // The category may be switched on while the task runs, so a null start time also rules tracing
  // out: there would be no duration to measure.
  if (category->is_enabled() && !start_time_.is_null()) {
    const TimeTicks end_time = tick_clock_->NowTicks();
    // The limit is inclusive: 4000 us is traced, 3999 us is not.
    if (end_time - start_time_ >= kLongTaskThreshold) {
      // A task that ran long is the one worth following back to its post.
      LongTaskRecord record;
      record.interesting = true;
      record.start_time = start_time_;
      record.end_time = end_time;
      record.ipc_interface_name = ipc_interface_name_;
      record.ipc_hash = ipc_hash_;
      record.ipc_method_identity =
          reinterpret_cast<const void*>(ipc_method_info_);
      record.ipc_is_reply = ipc_value_ != 0;
      record.task = task_;
      record.origin_identity = origin_identity_;
      const uint64_t track = LongTaskTrack(record);
      // The slice is written after the fact: the begin event carries the saved start time, and
      // both events name the same track so that they pair up.
      WriteLongTaskBegin(record, track, start_time_);
      trace_event::TracedDictionary end = LongTaskEventFields(end_time, track);
      end.Add("duration_us", (end_time - start_time_).InMicroseconds());
      trace_event::EmitTraceEvent(category, trace_event::TraceEventPhase::kEnd,
                                  "LongTaskTracker", std::move(end));
      TraceInterestingTask(record);
    }
  }
  // Needed whether or not anything was traced; otherwise the slot would point at a destroyed
  // tracker.
  CurrentTrackerSlot().Set(previous_);
}

// static
LongTaskTracker* LongTaskTracker::Current() {
  return CurrentTracker();
}

// static
void TaskContextHook::Run(const char* interface_name,
                          IpcMethodInfoFunction method_info,
                          uint32_t value) {
  LongTaskTracker* tracker = CurrentTracker();
  if (!tracker)
    return;
  tracker->ipc_interface_name_ = interface_name;
  tracker->ipc_value_ = value;
  // Without a method function the earlier method and hash stay, while name and value are replaced.
  if (method_info) {
    tracker->ipc_method_info_ = method_info;
    tracker->ipc_hash_ = method_info();
  }
}

}  // namespace base::sequence_manager
