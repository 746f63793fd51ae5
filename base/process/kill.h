// Waiting for and ending every process of one executable name.
#ifndef BASE_PROCESS_KILL_H_
#define BASE_PROCESS_KILL_H_

#include <string>

#include "base/process/process_iterator.h"
#include "base/time/time.h"

namespace base {

// Waits for each matching process in turn against one shared deadline; true
// when every one exited in time (none matching is true at once). `filter` may
// be null.
bool WaitForProcessesNamed(const std::wstring& executable_name,
                           TimeDelta wait,
                           const ProcessFilter* filter);

// Ends every matching process with `exit_code`, waiting for each; true when
// every one could be opened and ended.
bool TerminateProcessesNamed(const std::wstring& executable_name,
                             int exit_code,
                             const ProcessFilter* filter);

// Waits as WaitForProcessesNamed and ends the processes still running after
// it; the result is the outcome of the wait.
bool ReapProcessesNamed(const std::wstring& executable_name,
                        TimeDelta wait,
                        int exit_code,
                        const ProcessFilter* filter);

}  // namespace base

#endif  // BASE_PROCESS_KILL_H_
