#include "base/task/sequence_manager/thread_controller_long_task_tracker.h"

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
                                 const QueuedTask* task)
    : tick_clock_(tick_clock),
      start_time_(start_time),
      task_(task),
      previous_(CurrentTracker()) {
  CurrentTrackerSlot().Set(this);
}

LongTaskTracker::~LongTaskTracker() {
  trace_event::TraceCategory* const category =
      TRACE_EVENT_CATEGORY("scheduler.long_tasks");
  if (category->is_enabled() && !start_time_.is_null()) {
    const TimeTicks end_time = tick_clock_->NowTicks();
    const TimeDelta duration = end_time - start_time_;
    if (duration >= kLongTaskThreshold) {
      trace_event::TracedDictionary args;
      args.Add("duration_us", duration.InMicroseconds());
      if (task_)
        task_->posted_from.WriteIntoTrace(args);
      if (ipc_interface_name_ && ipc_method_info_) {
        args.Add("ipc_interface_name", ipc_interface_name_);
        args.Add("ipc_hash", static_cast<int64_t>(ipc_hash_));
        args.Add("ipc_value", static_cast<int64_t>(ipc_value_));
      }
      trace_event::EmitTraceEvent(category,
                                  trace_event::TraceEventPhase::kInstant,
                                  "LongTaskTracker", std::move(args));
    }
  }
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
  if (method_info) {
    tracker->ipc_method_info_ = method_info;
    tracker->ipc_hash_ = method_info();
  }
}

}  // namespace base::sequence_manager
