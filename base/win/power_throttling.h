// Execution-speed throttling of processes.
#ifndef BASE_WIN_POWER_THROTTLING_H_
#define BASE_WIN_POWER_THROTTLING_H_

#include <windows.h>

namespace base::win {

enum class PowerThrottlingMode {
  kAutomatic = 0,  // The system decides.
  kOff = 1,
  kOn = 2,
};

// Execution-speed throttling of `process`; false before Windows 11 22H2 or
// when the system refuses.
bool SetProcessPowerThrottling(HANDLE process, PowerThrottlingMode mode);

namespace internal {

// Sets or clears the execution-speed bit for `mode`, keeping the others.
void ApplyPowerThrottlingMode(PowerThrottlingMode mode,
                              PROCESS_POWER_THROTTLING_STATE* state);

}  // namespace internal

}  // namespace base::win

#endif  // BASE_WIN_POWER_THROTTLING_H_
