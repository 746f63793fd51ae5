/*
 * Records the calling thread's return addresses in an array inside the trace object and hands them
 * out with their count. The process-wide switch is read only at construction, so switching it off
 * leaves traces already captured unchanged.
 */
#include "base/debug/stack_trace.h"

#include <windows.h>

#include <algorithm>
#include <atomic>

namespace base::debug {
namespace {

std::atomic<bool> g_stack_traces_enabled{true};

}  // namespace

size_t CaptureStackTrace(const void** frames, size_t count) {
  const DWORD clamped = static_cast<DWORD>(std::min<size_t>(count, 0xFFFF));
  return ::RtlCaptureStackBackTrace(0, clamped, const_cast<void**>(frames),
                                    nullptr);
}

StackTrace::StackTrace() : StackTrace(kMaxFrames) {}

StackTrace::StackTrace(size_t max_frames) {
  if (!g_stack_traces_enabled.load(std::memory_order_relaxed))
    return;
  count_ = CaptureStackTrace(frames_, std::min(max_frames, kMaxFrames));
}

const void* const* StackTrace::Addresses(size_t* count) const {
  *count = count_;
  // The array is not initialised, so an empty trace gives out null instead of it.
  return count_ ? frames_ : nullptr;
}

void StackTrace::SetEnabled(bool enabled) {
  g_stack_traces_enabled.store(enabled, std::memory_order_relaxed);
}

}  // namespace base::debug
