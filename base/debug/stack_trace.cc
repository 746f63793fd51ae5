#include "base/debug/stack_trace.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ostream>
#include <sstream>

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
  return count_ ? frames_ : nullptr;
}

void StackTrace::OutputToStream(std::ostream* os,
                                std::string_view prefix) const {
  for (size_t i = 0; i < count_; ++i) {
    char index[16];
    std::snprintf(index, sizeof(index), "#%zu ", i);
    *os << prefix << index << ModuleRelativeAddress(frames_[i]) << "\n";
  }
}

std::string StackTrace::ToString(std::string_view prefix) const {
  std::ostringstream stream;
  OutputToStream(&stream, prefix);
  return stream.str();
}

void StackTrace::SetEnabled(bool enabled) {
  g_stack_traces_enabled.store(enabled, std::memory_order_relaxed);
}

std::string ModuleRelativeAddress(const void* address) {
  char text[MAX_PATH + 32];
  HMODULE module = nullptr;
  wchar_t path[MAX_PATH];
  if (::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                               GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCWSTR>(address), &module) &&
      ::GetModuleFileNameW(module, path, MAX_PATH)) {
    const wchar_t* name = path;
    for (const wchar_t* p = path; *p; ++p) {
      if (*p == L'\\' || *p == L'/')
        name = p + 1;
    }
    std::snprintf(text, sizeof(text), "%ls+0x%llx", name,
                  static_cast<unsigned long long>(
                      reinterpret_cast<const char*>(address) -
                      reinterpret_cast<const char*>(module)));
  } else {
    std::snprintf(text, sizeof(text), "0x%p", address);
  }
  return text;
}

}  // namespace base::debug
