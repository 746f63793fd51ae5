/*
 * Switches execution-speed throttling of a process by reading its current state, changing one bit
 * in each mask and writing the state back. ApplyPowerThrottlingMode does the bit work without
 * system calls, so it can be tested on any version.
 */
#include "base/win/power_throttling.h"

#include "base/win/windows_version.h"

namespace base::win {

bool SetProcessPowerThrottling(HANDLE process, PowerThrottlingMode mode) {
  if (GetWindowsVersion() < WindowsVersion::kWin11Build22621)
    return false;
  PROCESS_POWER_THROTTLING_STATE state = {};
  // The structure carries its version into the query as well, so it is set before the first call.
  state.Version = PROCESS_POWER_THROTTLING_CURRENT_VERSION;
  if (!::GetProcessInformation(process, ProcessPowerThrottling, &state,
                               sizeof(state))) {
    return false;
  }
  internal::ApplyPowerThrottlingMode(mode, &state);
  return ::SetProcessInformation(process, ProcessPowerThrottling, &state,
                                 sizeof(state)) != FALSE;
}

namespace internal {

void ApplyPowerThrottlingMode(PowerThrottlingMode mode,
                              PROCESS_POWER_THROTTLING_STATE* state) {
  constexpr ULONG kExecutionSpeed = PROCESS_POWER_THROTTLING_EXECUTION_SPEED;
  switch (mode) {
    case PowerThrottlingMode::kOn:
      // ControlMask says whether the caller decides the policy, StateMask whether it is on.
      // Clearing both leaves the decision to the system.
      state->ControlMask |= kExecutionSpeed;
      state->StateMask |= kExecutionSpeed;
      break;
    case PowerThrottlingMode::kOff:
      state->ControlMask |= kExecutionSpeed;
      state->StateMask &= ~kExecutionSpeed;
      break;
    case PowerThrottlingMode::kAutomatic:
      state->ControlMask &= ~kExecutionSpeed;
      state->StateMask &= ~kExecutionSpeed;
      break;
  }
}

}  // namespace internal

}  // namespace base::win
