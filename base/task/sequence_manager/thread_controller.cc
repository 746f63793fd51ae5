/*
 * Records in the trace who asks for work: a request from the bound thread becomes a plain instant
 * event, one from another thread an event with a flow id.
 */
#include "base/task/sequence_manager/thread_controller.h"

#include "base/threading/platform_thread.h"
#include "base/trace_event/trace_event.h"

namespace base::sequence_manager {

ThreadController::ThreadController(const TickClock* time_source)
    : thread_binding_(MakeSharedRef<ThreadBinding>()),
      time_source_(time_source),
      run_level_tracker_(this) {}

ThreadController::~ThreadController() = default;

void ThreadController::TraceScheduleWork() const {
  if (thread_binding_->bound_thread_id() == PlatformThread::CurrentThreadId()) {
    TRACE_EVENT_INSTANT("wakeup.flow", "ScheduleWorkToSelf");
    return;
  }
  trace_event::TraceCategory* const category =
      TRACE_EVENT_CATEGORY("wakeup.flow");
  if (!category->is_enabled())
    return;
  // The flow that the next "ThreadController active" span ends.
  trace_event::TracedDictionary args;
  // The tracker's address serves as the id because it stays the same for the controller's lifetime
  // and differs between controllers alive together.
  args.Add("flow_id", static_cast<int64_t>(
                          reinterpret_cast<uintptr_t>(&run_level_tracker_)));
  trace_event::EmitTraceEvent(category, trace_event::TraceEventPhase::kInstant,
                              "ScheduleWork", std::move(args));
}

}  // namespace base::sequence_manager
