#include "base/process/memory.h"

#include <windows.h>

#include <cstdlib>

#include "base/debug/alias.h"
#include "base/logging.h"

namespace base {

namespace {

// Kept in a global so that the failing size is in the crash dump.
volatile size_t g_oom_size = 0;

}  // namespace

void TerminateBecauseOutOfMemory(size_t size) {
  // The marker tells this exit from the allocator's other out-of-memory
  // exits in the dump.
  int marker = 18;
  debug::Alias(&marker);
  OnOutOfMemory(size);
}

void OnOutOfMemory(size_t size) {
  OnResourceExhausted(size);
}

void OnResourceExhausted(size_t size) {
  g_oom_size = size;
  MEMORYSTATUSEX status = {};
  status.dwLength = sizeof(status);
  ULONG_PTR arguments[3] = {size, static_cast<ULONG_PTR>(-1),
                            static_cast<ULONG_PTR>(-1)};
  if (::GlobalMemoryStatusEx(&status)) {
    arguments[1] = static_cast<ULONG_PTR>(status.ullTotalPageFile);
    arguments[2] = static_cast<ULONG_PTR>(status.ullAvailPageFile);
  }
  ::RaiseException(kOomExceptionCode, EXCEPTION_NONCONTINUABLE, 3, arguments);
  ::TerminateProcess(::GetCurrentProcess(), kOomExceptionCode);
  __builtin_unreachable();
}

void ResourceExhaustedHandler() {
  LOG(FATAL) << "System resource exhausted.";
  __builtin_unreachable();
}

void InvalidParameterHandler(const wchar_t* expression,
                             const wchar_t* function,
                             const wchar_t* file,
                             unsigned int line,
                             uintptr_t reserved) {
  __debugbreak();
  std::_Exit(1);
}

void PureCallHandler() {
  __debugbreak();
  std::_Exit(2);
}

}  // namespace base
