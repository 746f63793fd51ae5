// Process ids and raw process handles: the calling process, the id behind a
// handle, and the process that created another one.
#ifndef BASE_PROCESS_PROCESS_HANDLE_H_
#define BASE_PROCESS_PROCESS_HANDLE_H_

#include <windows.h>

#include <cstdint>

namespace base {

using ProcessHandle = HANDLE;
using ProcessId = DWORD;

ProcessId GetCurrentProcId();
// The current-process pseudo-handle.
ProcessHandle GetCurrentProcessHandle();

// 0 for a null handle or when the id cannot be read; a handle that is no
// handle at all is a programming error.
ProcessId GetProcId(ProcessHandle process);

// The id of the process that created `process`; 0 when it cannot be read.
ProcessId GetParentProcessId(ProcessHandle process);

}  // namespace base

#endif  // BASE_PROCESS_PROCESS_HANDLE_H_
