// Trace events: instant events and spans with a static name in a category,
// written only while their category is enabled. A disabled category costs
// one byte test at each trace point. Written events go to the installed
// sink; with none installed they are dropped.
#ifndef BASE_TRACE_EVENT_TRACE_EVENT_H_
#define BASE_TRACE_EVENT_TRACE_EVENT_H_

#include <stdint.h>

#include <atomic>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace base {
class Location;
}  // namespace base

namespace base::trace_event {

// One registered category and its enabled byte.
struct TraceCategory {
  const char* const name;
  std::atomic<uint8_t> enabled;

  bool is_enabled() const {
    return enabled.load(std::memory_order_relaxed) != 0;
  }
};

// The registered category of that name; an unregistered name is a
// programming error and crashes. The result may be cached.
TraceCategory* GetTraceCategory(std::string_view name);

void SetTraceCategoryEnabled(std::string_view name, bool enabled);

// The named fields of an event.
class TracedDictionary {
 public:
  using FieldValue = std::variant<int64_t, std::string>;

  void Add(std::string_view key, std::string_view value);
  void Add(std::string_view key, const char* value) {
    Add(key, std::string_view(value ? value : ""));
  }
  void Add(std::string_view key, int64_t value);
  void Add(std::string_view key, int value) {
    Add(key, static_cast<int64_t>(value));
  }

  const std::vector<std::pair<std::string, FieldValue>>& fields() const {
    return fields_;
  }

 private:
  std::vector<std::pair<std::string, FieldValue>> fields_;
};

enum class TraceEventPhase : char {
  kBegin = 'B',
  kEnd = 'E',
  kInstant = 'I',
};

struct TraceEvent {
  TraceEventPhase phase;
  const TraceCategory* category;
  const char* name;
  TracedDictionary args;
};

// Receives every written event, on the thread that wrote it.
using TraceEventSink = void (*)(const TraceEvent& event);
void SetTraceEventSink(TraceEventSink sink);

void EmitTraceEvent(TraceCategory* category,
                    TraceEventPhase phase,
                    const char* name,
                    TracedDictionary args = {});

// The category that "LogMessage" events are written in.
inline constexpr char kLogMessageCategory[] = "log";

// The event "LogMessage" with the source file, the line and the text of a
// log message without its header.
void TraceLogMessage(const char* file, int line, std::string_view message);

// A span from construction to destruction, when the category is enabled at
// its start.
// The test of a disabled category stays inline: spans sit on every task's
// path.
class ScopedTraceEvent {
 public:
  ScopedTraceEvent(TraceCategory* category, const char* name)
      : category_(category), name_(name) {
    if (category_->is_enabled())
      Begin();
  }
  ScopedTraceEvent(TraceCategory* category,
                   const char* name,
                   const Location& location);
  ScopedTraceEvent(const ScopedTraceEvent&) = delete;
  ScopedTraceEvent& operator=(const ScopedTraceEvent&) = delete;
  ~ScopedTraceEvent() {
    if (begun_)
      End();
  }

 private:
  void Begin();
  void End();

  TraceCategory* const category_;
  const char* const name_;
  bool begun_ = false;
};

}  // namespace base::trace_event

#define TRACE_INTERNAL_CONCAT2(a, b) a##b
#define TRACE_INTERNAL_CONCAT(a, b) TRACE_INTERNAL_CONCAT2(a, b)

// The category pointer of a literal, looked up once per trace point.
#define TRACE_EVENT_CATEGORY(category)                        \
  ([]() -> ::base::trace_event::TraceCategory* {              \
    static ::base::trace_event::TraceCategory* const cached = \
        ::base::trace_event::GetTraceCategory(category);      \
    return cached;                                            \
  }())

#define TRACE_EVENT_CATEGORY_ENABLED(category) \
  (TRACE_EVENT_CATEGORY(category)->is_enabled())

// TRACE_EVENT(category, name) or TRACE_EVENT(category, name, location).
#define TRACE_EVENT(category, name, ...)                            \
  ::base::trace_event::ScopedTraceEvent TRACE_INTERNAL_CONCAT(      \
      trace_event_scope_, __LINE__)(TRACE_EVENT_CATEGORY(category), \
                                    name __VA_OPT__(, ) __VA_ARGS__)

#define TRACE_EVENT_INSTANT(category, name)                               \
  do {                                                                    \
    auto* trace_category = TRACE_EVENT_CATEGORY(category);                \
    if (trace_category->is_enabled())                                     \
      ::base::trace_event::EmitTraceEvent(                                \
          trace_category, ::base::trace_event::TraceEventPhase::kInstant, \
          name);                                                          \
  } while (0)

#endif  // BASE_TRACE_EVENT_TRACE_EVENT_H_
