/*
 * Decides whether stack frames or a replacement message are written, from an atomic process-wide
 * state and a message guarded by a lock. The decision is taken twice, at capture and again at
 * output, so a trace captured earlier is still held back once suppression is switched on. The
 * string and stream forms both go through the same output function.
 */
#include "base/debug/stack_trace_output.h"

#include <atomic>
#include <utility>

#include "base/synchronization/lock.h"

namespace base::debug {

namespace {

std::atomic<StackTraceSuppression> g_suppression{
    StackTraceSuppression::kUndecided};

Lock& MessageLock() {
  // Allocated once and never freed, so it can still be used while static objects are being
  // destroyed.
  static Lock* const lock = new Lock();
  return *lock;
}

// Guarded by `MessageLock()`; never destroyed.
std::string& SuppressionMessage() {
  static std::string* const message = new std::string();
  return *message;
}

bool HasSuppressionMessage() {
  AutoLock auto_lock(MessageLock());
  return !SuppressionMessage().empty();
}

}  // namespace

void SetStackTraceSuppression(StackTraceSuppression suppression) {
  g_suppression.store(suppression, std::memory_order_relaxed);
}

void SetStackTraceSuppressionMessage(std::string message) {
  AutoLock auto_lock(MessageLock());
  SuppressionMessage() = std::move(message);
}

bool IsStackTraceOutputSuppressed() {
  switch (g_suppression.load(std::memory_order_relaxed)) {
    case StackTraceSuppression::kAllowed:
      return false;
    case StackTraceSuppression::kSuppressed:
      return true;
    case StackTraceSuppression::kUndecided:
      break;
  }
  // Only the undecided state looks at the message, so the other two states answer without taking
  // the lock.
  return HasSuppressionMessage();
}

void StackTraceCapture(StackTrace* trace, size_t wanted_frames) {
  *trace = IsStackTraceOutputSuppressed() ? StackTrace(size_t{0})
                                          : StackTrace(wanted_frames);
}

void StackTraceOutput(const StackTrace& trace,
                      logging::LogStream* stream,
                      std::string_view prefix) {
  if (trace.count() > 0 && !IsStackTraceOutputSuppressed()) {
    trace.OutputToStream(stream, prefix);
    return;
  }
  // The suppression check above may take this same lock, so it has to finish before the lock is
  // held here. An empty trace also gets here when output is allowed, and then writes the message
  // if one is set.
  AutoLock auto_lock(MessageLock());
  if (!SuppressionMessage().empty()) {
    *stream << prefix << SuppressionMessage();
  }
}

std::string StackTraceToString(const StackTrace& trace,
                               std::string_view prefix) {
  logging::LogStream stream;
  StackTraceOutput(trace, &stream, prefix);
  return stream.TakeText();
}

logging::LogStream& operator<<(logging::LogStream& stream,
                               const StackTrace& trace) {
  StackTraceOutput(trace, &stream, {});
  return stream;
}

}  // namespace base::debug
