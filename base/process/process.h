// Process: the owned handle to a running or finished process that every
// launcher returns, or the calling process itself. Waiting, ending and
// prioritising a process go through it.
#ifndef BASE_PROCESS_PROCESS_H_
#define BASE_PROCESS_PROCESS_H_

#include <windows.h>

#include <cstdint>

#include "base/process/process_handle.h"
#include "base/time/time.h"
#include "base/win/scoped_handle.h"

namespace base {

class Process {
 public:
  enum class Priority : int32_t {
    kBestEffort = 0,
    kUserVisible = 1,
    kUserBlocking = 2,
  };

  // Takes ownership of `handle`; null and pseudo-handle values leave the
  // object without one. The current-process pseudo-handle is refused: use
  // Current().
  explicit Process(ProcessHandle handle = nullptr);
  // The source is left empty.
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  static Process Current();
  // Empty when the process cannot be opened.
  static Process Open(ProcessId pid, DWORD access);
  // With the rights to wait for, query and end it.
  static Process OpenForTermination(ProcessId pid);
  // As OpenForTermination, plus duplicating its handles and reading its
  // memory.
  static Process OpenWithExtraPrivileges(ProcessId pid);

  // A second, independent handle to the same process; empty when this one is
  // empty or the duplication fails.
  Process Duplicate() const;
  // Passes the handle to the caller; the current-process pseudo-handle for
  // Current().
  [[nodiscard]] ProcessHandle Release();

  bool IsValid() const;
  bool IsCurrent() const { return is_current_process_; }
  ProcessHandle Handle() const;
  ProcessId Pid() const;
  // The null time when it cannot be read.
  Time CreationTime() const;

  // True once the process has exited; `exit_code` (when given) then holds its
  // 32-bit exit code. Untouched on false.
  bool WaitForExit(int* exit_code) const;
  bool WaitForExitWithTimeout(TimeDelta timeout, int* exit_code) const;

  // With `wait`, waits up to a minute for the process to end.
  bool Terminate(int exit_code, bool wait) const;

  bool SetPriority(Priority priority);

 private:
  win::ScopedHandle process_;
  bool is_current_process_ = false;
};

// Start-up settings of the calling process.
void EnableTerminationOnHeapCorruption();
void EnableTerminationOnOutOfMemory();

}  // namespace base

#endif  // BASE_PROCESS_PROCESS_H_
