#include "base/process/memory.h"

#include <windows.h>

namespace base {

namespace {

// Kept in a global so that the failing size is in the crash dump.
volatile size_t g_oom_size = 0;

}  // namespace

void TerminateBecauseOutOfMemory(size_t size) {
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

}  // namespace base
