/*
 * Walks the processes that match an executable name and filter, opens each by its id, and waits on
 * it or ends it. Both walks fold the outcomes into one result and carry on after a failure. The
 * reaping call chains them: it waits first, and only a failed wait leads to termination.
 */
#include "base/process/kill.h"

#include <windows.h>

#include <cstdint>
#include <limits>

#include "base/process/process.h"

namespace base {

bool WaitForProcessesNamed(const std::wstring& executable_name,
                           TimeDelta wait,
                           const ProcessFilter* filter) {
  const DWORD start = ::GetTickCount();
  const int64_t wait_ms = wait.is_max() ? std::numeric_limits<int64_t>::max()
                                        : wait.InMicroseconds() / 1000;
  bool result = true;
  ExecutableProcessIterator iterator(executable_name, filter);
  while (const ProcessEntry* entry = iterator.NextAccepted()) {
    // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 is 0x20,
    // so 32 ms.
    const int64_t elapsed_ms = static_cast<DWORD>(::GetTickCount() - start);
    int64_t remaining_ms = wait_ms - elapsed_ms;
    // With the time used up, later processes are only polled; a timeout of 0 still succeeds for
    // one that has already exited.
    if (remaining_ms < 0)
      remaining_ms = 0;
    // The low 32 bits: an unlimited wait becomes INFINITE less the time
    // spent so far.
    const DWORD timeout = static_cast<DWORD>(remaining_ms & 0xFFFFFFFF);
    win::ScopedHandle process(
        ::OpenProcess(SYNCHRONIZE, FALSE, entry->th32ProcessID));
    result &= process.IsValid() &&
              ::WaitForSingleObject(process.Get(), timeout) == WAIT_OBJECT_0;
  }
  return result;
}

bool TerminateProcessesNamed(const std::wstring& executable_name,
                             int exit_code,
                             const ProcessFilter* filter) {
  bool result = true;
  ExecutableProcessIterator iterator(executable_name, filter);
  while (const ProcessEntry* entry = iterator.NextAccepted()) {
    Process process = Process::OpenForTermination(entry->th32ProcessID);
    if (!process.IsValid()) {
      result = false;
      continue;
    }
    result &= process.Terminate(exit_code, true);
  }
  return result;
}

bool ReapProcessesNamed(const std::wstring& executable_name,
                        TimeDelta wait,
                        int exit_code,
                        const ProcessFilter* filter) {
  const bool exited = WaitForProcessesNamed(executable_name, wait, filter);
  // The second walk makes its own iterator, so it looks up the matching processes anew. Its result
  // is dropped.
  if (!exited)
    TerminateProcessesNamed(executable_name, exit_code, filter);
  return exited;
}

}  // namespace base
