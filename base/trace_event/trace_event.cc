/*
 * Keeps a fixed table of trace categories and passes events of enabled ones to a single installed
 * sink. A trace point looks its category up once, tests the enabled byte, and reaches the sink
 * through EmitTraceEvent(), which tests the byte again. Spans remember in begun_ whether they
 * wrote a begin event, and only then write an end. The enabled bytes and the sink pointer are
 * atomics, so they can be changed while other threads trace.
 */
#include "base/trace_event/trace_event.h"

#include <string.h>

#include <iterator>

#include "base/check.h"
#include "base/location.h"

namespace base::trace_event {

namespace {

// Every category the system writes in. All are off until a tracing session
// enables them.
TraceCategory g_categories[] = {
    {"base", 0},
    {"config.scheduler.record_task_post_time", 0},
    {"disabled-by-default-base", 0},
    {"disabled-by-default-cpu_profiler", 0},
    {"disabled-by-default-devtools.timeline", 0},
    {"disabled-by-default-file", 0},
    {"disabled-by-default-lifecycles", 0},
    {"disabled-by-default-mojom", 0},
    {"disabled-by-default-sequence_manager", 0},
    {"disabled-by-default-sequence_manager.debug", 0},
    {kLogMessageCategory, 0},
    {"lumaro", 0},
    {"scheduler", 0},
    {"scheduler.long_tasks", 0},
    {"sequence_manager", 0},
    {"toplevel", 0},
    {"toplevel,mojom", 0},
    {"toplevel.flow,mojom.flow", 0},
    {"wakeup.flow", 0},
    {"wakeup.flow,toplevel.flow", 0},
};

// Stored with release and loaded with acquire, so whatever was set up before installing a sink is
// visible to the thread that calls it.
std::atomic<TraceEventSink> g_sink = nullptr;

}  // namespace

TraceCategory* GetTraceCategory(std::string_view name) {
  // Names are compared whole: "toplevel,mojom" is an entry of its own and is not split at the
  // comma.
  for (TraceCategory& category : g_categories) {
    if (name == category.name)
      return &category;
  }
  CHECK(false);
  return nullptr;
}

void SetTraceCategoryEnabled(std::string_view name, bool enabled) {
  // Relaxed order is enough because the byte guards no other data; another thread may merely
  // notice the change a little later.
  GetTraceCategory(name)->enabled.store(enabled ? 1 : 0,
                                        std::memory_order_relaxed);
}

void TracedDictionary::Add(std::string_view key, std::string_view value) {
  fields_.emplace_back(std::string(key), std::string(value));
}

void TracedDictionary::Add(std::string_view key, int64_t value) {
  fields_.emplace_back(std::string(key), value);
}

void SetTraceEventSink(TraceEventSink sink) {
  g_sink.store(sink, std::memory_order_release);
}

void EmitTraceEvent(TraceCategory* category,
                    TraceEventPhase phase,
                    const char* name,
                    TracedDictionary args) {
  // This also applies to end events, so a span whose category is switched off midway writes no
  // end.
  if (!category->is_enabled())
    return;
  // Loaded once into a local, so the null test and the call use the same pointer even if the sink
  // is removed in between. The event is a temporary, so a sink must copy what it wants to keep.
  TraceEventSink sink = g_sink.load(std::memory_order_acquire);
  if (sink)
    sink(TraceEvent{phase, category, name, std::move(args)});
}

void TraceLogMessage(const char* file, int line, std::string_view message) {
  static TraceCategory* const category = GetTraceCategory(kLogMessageCategory);
  // Tested before the dictionary is built, to spare the string copies when nothing would be
  // written.
  if (!category->is_enabled())
    return;
  TracedDictionary args;
  args.Add("source_location.file_name", file);
  args.Add("source_location.line_number", line);
  args.Add("message", message);
  EmitTraceEvent(category, TraceEventPhase::kInstant, "LogMessage",
                 std::move(args));
}

void ScopedTraceEvent::Begin() {
  begun_ = true;
  EmitTraceEvent(category_, TraceEventPhase::kBegin, name_);
}

void ScopedTraceEvent::End() {
  EmitTraceEvent(category_, TraceEventPhase::kEnd, name_);
}

ScopedTraceEvent::ScopedTraceEvent(TraceCategory* category,
                                   const char* name,
                                   const Location& location)
    : category_(category), name_(name) {
  if (category_->is_enabled()) {
    // Set here because this path emits directly, with arguments that Begin() does not pass.
    begun_ = true;
    TracedDictionary args;
    args.Add("function_name", location.function_name());
    args.Add("file_name", location.file_name());
    args.Add("line_number", location.line_number());
    EmitTraceEvent(category_, TraceEventPhase::kBegin, name_, std::move(args));
  }
}

}  // namespace base::trace_event
