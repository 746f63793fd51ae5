// Other processes: the command line another process was started with, and
// ending every process that runs from a directory before its files are
// replaced.
#ifndef BRISEL_UPDATER_UTIL_PROCESS_UTIL_H_
#define BRISEL_UPDATER_UTIL_PROCESS_UTIL_H_

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>

#include "base/files/file_path.h"
#include "base/process/process_iterator.h"
#include "base/time/time.h"
#include "brisel/updater/util/win_util.h"

namespace updater {

// The most of a command line that is read from another process, in bytes.
inline constexpr size_t kMaxProcessCommandLineBytes = 4096;

// Read from the process's environment block; a zero `pid` is a programming
// error. The text is cut to kMaxProcessCommandLineBytes.
HResultOr<std::wstring> GetProcessCommandLine(DWORD pid);

// Waits up to `wait` for every process whose image lies under `directory`
// to end, and ends (exit code 0xFFFFFFFF) those still running after it.
void StopProcessesUnderPath(const base::FilePath& directory,
                            base::TimeDelta wait);

// Ends every process named `executable_name` that `filter` (may be null)
// accepts; false when one could not be opened or ended.
bool KillProcesses(const std::wstring& executable_name,
                   int exit_code,
                   const base::ProcessFilter* filter);

namespace internal {

// Copies exactly `size` bytes of the other process at `address` into `out`;
// false with the reason as the last error.
using ProcessMemoryReader =
    std::function<bool(uint64_t address, void* out, size_t size)>;

// The command line behind the environment block at `peb`, read through
// `read`: no request is larger than kMaxProcessCommandLineBytes.
HResultOr<std::wstring> ReadCommandLineFromPeb(uint64_t peb,
                                               const ProcessMemoryReader& read);

}  // namespace internal

}  // namespace updater

#endif  // BRISEL_UPDATER_UTIL_PROCESS_UTIL_H_
