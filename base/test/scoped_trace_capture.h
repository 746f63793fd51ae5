// Collects copies of the trace events written while it lives, from any
// thread, with the given categories enabled, so tests can check what was
// traced. One capture at a time: there is only one sink.
#ifndef BASE_TEST_SCOPED_TRACE_CAPTURE_H_
#define BASE_TEST_SCOPED_TRACE_CAPTURE_H_

#include <stdint.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/check.h"
#include "base/synchronization/lock.h"
#include "base/trace_event/trace_event.h"

namespace base::test {

class ScopedTraceCapture {
 public:
  struct Event {
    trace_event::TraceEventPhase phase;
    std::string name;
    trace_event::TracedDictionary args;

    // The value of the argument `key`; null when the event has none.
    const trace_event::TracedDictionary::FieldValue* Field(
        std::string_view key) const {
      for (const auto& [field_key, value] : args.fields()) {
        if (field_key == key)
          return &value;
      }
      return nullptr;
    }
    // The integer argument `key`; -1 when the event has none.
    int64_t IntField(std::string_view key) const {
      const auto* value = Field(key);
      return value ? std::get<int64_t>(*value) : -1;
    }
    // The text argument `key`; "<absent>" when the event has none.
    std::string TextField(std::string_view key) const {
      const auto* value = Field(key);
      return value ? std::get<std::string>(*value) : "<absent>";
    }
  };

  // Enables `categories` (more may be enabled by the test) and installs the
  // sink. Events of every enabled category are kept.
  explicit ScopedTraceCapture(
      std::initializer_list<std::string_view> categories = {}) {
    for (std::string_view name : categories) {
      enabled_.emplace_back(name,
                            trace_event::GetTraceCategory(name)->is_enabled());
    }
    {
      AutoLock hold(lock_);
      CHECK(!current_);
      current_ = this;
    }
    trace_event::SetTraceEventSink(&Record);
    for (std::string_view name : categories)
      trace_event::SetTraceCategoryEnabled(name, true);
  }
  ScopedTraceCapture(const ScopedTraceCapture&) = delete;
  ScopedTraceCapture& operator=(const ScopedTraceCapture&) = delete;
  // Puts the categories back as they were and leaves no sink installed.
  ~ScopedTraceCapture() {
    for (auto it = enabled_.rbegin(); it != enabled_.rend(); ++it)
      trace_event::SetTraceCategoryEnabled(it->first, it->second);
    trace_event::SetTraceEventSink(nullptr);
    // A writer that fetched the sink before it was removed finds no capture.
    AutoLock hold(lock_);
    current_ = nullptr;
  }

  // The events so far, in the order written; the capture starts empty again.
  std::vector<Event> Take() {
    AutoLock hold(lock_);
    return std::exchange(events_, {});
  }

  // The events so far named `name`, in the order written; the others are
  // dropped too.
  std::vector<Event> Take(std::string_view name) {
    std::vector<Event> named;
    for (Event& event : Take()) {
      if (event.name == name)
        named.push_back(std::move(event));
    }
    return named;
  }

  // The names of the events so far, kept.
  std::vector<std::string> Names() const {
    AutoLock hold(lock_);
    std::vector<std::string> names;
    for (const Event& event : events_)
      names.push_back(event.name);
    return names;
  }

  // Whether an event named `name` was written so far.
  bool Saw(std::string_view name) const {
    AutoLock hold(lock_);
    for (const Event& event : events_) {
      if (event.name == name)
        return true;
    }
    return false;
  }

 private:
  static void Record(const trace_event::TraceEvent& event) {
    AutoLock hold(lock_);
    if (!current_)
      return;
    current_->events_.push_back(
        {event.phase, event.name ? event.name : "", event.args});
  }

  static inline Lock lock_;
  static inline ScopedTraceCapture* current_ = nullptr;

  std::vector<std::pair<std::string, bool>> enabled_;
  // Written under `lock_`.
  std::vector<Event> events_;
};

}  // namespace base::test

#endif  // BASE_TEST_SCOPED_TRACE_CAPTURE_H_
