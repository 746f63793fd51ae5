/*
 * Turns a long-task record into trace events. Both event writers first check that the category is
 * enabled, then build their arguments from the shared time and track fields and hand them to
 * EmitTraceEvent. An interesting task gives three events, while the long-task begin is a single
 * event enriched with the posting location and IPC details.
 */
#include "base/task/common/interesting_task_trace.h"

#include <windows.h>

#include <string>
#include <utility>

#include "base/debug/stack_trace.h"
#include "base/location.h"
#include "base/task/sequence_manager/tasks.h"

namespace base {

namespace {

constexpr char kCategory[] = "scheduler.long_tasks";

// The module-relative text of a code address, empty when no module holds
// it.
std::string ModuleRelativeIdentity(const void* address) {
  // The flags make the call treat the pointer as an address inside a module and leave the module's
  // reference count alone, so no FreeLibrary is owed.
  HMODULE module = nullptr;
  if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module)) {
    return std::string();
  }
  return debug::ModuleRelativeAddress(address);
}

}  // namespace

uint64_t LongTaskTrack(const LongTaskRecord& record) {
  return record.origin_identity;
}

trace_event::TracedDictionary LongTaskEventFields(TimeTicks time,
                                                  uint64_t track) {
  trace_event::TracedDictionary args;
  args.Add("timestamp_us", time.since_origin().InMicroseconds());
  args.Add("track", static_cast<int64_t>(track));
  return args;
}

void TraceInterestingTask(const LongTaskRecord& record) {
  // The task is needed for its queue time and sequence number, so a record without one writes
  // nothing.
  if (!record.interesting || !record.ipc_interface_name || !record.task) {
    return;
  }
  trace_event::TraceCategory* const category = TRACE_EVENT_CATEGORY(kCategory);
  if (!category->is_enabled()) {
    return;
  }
  // The flow id built next holds the sequence number in the upper 32 bits and the origin in the
  // lower 32. Sequence number 7 with origin 3 gives 7 * 2^32 + 3 = 30064771075. The casts through
  // unsigned types keep a sign bit from spreading into the upper half.
  const uint64_t track = LongTaskTrack(record);
  // Links the queueing instant to the processing span.
  const int64_t flow_id = static_cast<int64_t>(
      (static_cast<uint64_t>(static_cast<uint32_t>(record.task->sequence_num))
       << 32) |
      record.origin_identity);

  trace_event::TracedDictionary queued =
      LongTaskEventFields(record.task->queue_time, track);
  queued.Add("flow_id", flow_id);
  trace_event::EmitTraceEvent(category, trace_event::TraceEventPhase::kInstant,
                              "InterestingTask_QueueingTime",
                              std::move(queued));

  trace_event::TracedDictionary processing =
      LongTaskEventFields(record.start_time, track);
  processing.Add("terminating_flow_id", flow_id);
  processing.Add("ipc.interface_name", record.ipc_interface_name);
  trace_event::EmitTraceEvent(category, trace_event::TraceEventPhase::kBegin,
                              "InterestingTask_ProcessingTime",
                              std::move(processing));

  // The end event has an empty name and repeats the track of the begin event, which must be
  // written before it.
  trace_event::EmitTraceEvent(category, trace_event::TraceEventPhase::kEnd, "",
                              LongTaskEventFields(record.end_time, track));
}

void WriteLongTaskBegin(const LongTaskRecord& record,
                        uint64_t track,
                        TimeTicks start_time) {
  trace_event::TraceCategory* const category = TRACE_EVENT_CATEGORY(kCategory);
  if (!category->is_enabled()) {
    return;
  }
  trace_event::TracedDictionary args = LongTaskEventFields(start_time, track);
  // Without a task the event is still written, just without the posting location.
  if (record.task) {
    record.task->posted_from.WriteIntoTrace(args);
  }
  AddLongTaskEventDetails(record, args);
  trace_event::EmitTraceEvent(category, trace_event::TraceEventPhase::kBegin,
                              "LongTaskTracker", std::move(args));
}

void AddLongTaskEventDetails(const LongTaskRecord& record,
                             trace_event::TracedDictionary& args) {
  // Interface name and method identity are both required, or no IPC field is added. The hash is
  // not tested, so a hash of zero is written like any other.
  if (!record.ipc_interface_name || !record.ipc_method_identity) {
    return;
  }
  args.Add("ipc.interface_name", record.ipc_interface_name);
  args.Add("ipc.hash", static_cast<int64_t>(record.ipc_hash));
  args.Add("ipc.is_reply", record.ipc_is_reply ? 1 : 0);
  const std::string identity =
      ModuleRelativeIdentity(record.ipc_method_identity);
  // An address outside every loaded module leaves out this one field and keeps the others.
  if (!identity.empty()) {
    args.Add("ipc.method_id", identity);
  }
}

}  // namespace base
