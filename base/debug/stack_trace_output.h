// Capturing the call stack for diagnostics and writing it as text, with the
// process-wide switch that suppresses stack output (for example in tests
// that compare output) and the message written in its place.
#ifndef BASE_DEBUG_STACK_TRACE_OUTPUT_H_
#define BASE_DEBUG_STACK_TRACE_OUTPUT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/debug/stack_trace.h"

namespace base::debug {

enum class StackTraceSuppression : int32_t {
  // Output is allowed unless a suppression message is set.
  kUndecided = 0,
  kAllowed = 1,
  kSuppressed = 2,
};

void SetStackTraceSuppression(StackTraceSuppression suppression);
// Written instead of the frames while output is suppressed; an empty
// message is no message.
void SetStackTraceSuppressionMessage(std::string message);
bool IsStackTraceOutputSuppressed();

// Fills `trace` with at most min(`wanted_frames`, 250) frames of the calling
// stack, or with none while output is suppressed.
void StackTraceCapture(StackTrace* trace, size_t wanted_frames);

// The frames, one line each after `prefix`; while output is suppressed (or
// the trace is empty) the prefix and the suppression message when one is
// set, else nothing.
void StackTraceOutput(const StackTrace& trace,
                      logging::LogStream* stream,
                      std::string_view prefix);
std::string StackTraceToString(const StackTrace& trace,
                               std::string_view prefix);

logging::LogStream& operator<<(logging::LogStream& stream,
                               const StackTrace& trace);

}  // namespace base::debug

#endif  // BASE_DEBUG_STACK_TRACE_OUTPUT_H_
