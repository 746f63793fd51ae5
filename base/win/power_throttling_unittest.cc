/*
 * Tests the mask arithmetic on plain structures, which works on any system, and the version check
 * only where Windows is too old for throttling.
 */
#include "base/win/power_throttling.h"

#include <windows.h>

#include <string>

#include "base/win/windows_version.h"
#include "gtest/gtest.h"

namespace base::win {
namespace {

TEST(PowerThrottlingTest, PowerThrottlingModesSetOnlyTheExecutionSpeedBit) {
  constexpr ULONG kSpeed = PROCESS_POWER_THROTTLING_EXECUTION_SPEED;
  // A second policy bit, set beforehand in both masks, that must survive every mode.
  constexpr ULONG kTimer = PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION;
  struct Case {
    PowerThrottlingMode mode;
    ULONG control;
    ULONG state;
  };
  const Case kCases[] = {
      {PowerThrottlingMode::kOn, kSpeed | kTimer, kSpeed | kTimer},
      {PowerThrottlingMode::kOff, kSpeed | kTimer, kTimer},
      {PowerThrottlingMode::kAutomatic, kTimer, kTimer},
  };
  for (const Case& c : kCases) {
    // Starts with the speed bit clear and then set, since the result must depend on the mode
    // alone. With kOff, both starts end with the bit in ControlMask and not in StateMask.
    for (ULONG speed_before : {0ul, kSpeed}) {
      PROCESS_POWER_THROTTLING_STATE state = {};
      state.Version = PROCESS_POWER_THROTTLING_CURRENT_VERSION;
      state.ControlMask = kTimer | speed_before;
      state.StateMask = kTimer | speed_before;
      internal::ApplyPowerThrottlingMode(c.mode, &state);
      EXPECT_EQ(state.ControlMask, c.control) << static_cast<int>(c.mode);
      EXPECT_EQ(state.StateMask, c.state) << static_cast<int>(c.mode);
    }
  }
}

TEST(PowerThrottlingTest, PowerThrottlingNeedsWindows11Version22H2) {
  // On newer systems the call could succeed and throttle the test process, so the test is skipped
  // there.
  if (GetWindowsVersion() >= WindowsVersion::kWin11Build22621)
    GTEST_SKIP() << "the system supports power throttling";
  EXPECT_FALSE(SetProcessPowerThrottling(::GetCurrentProcess(),
                                         PowerThrottlingMode::kOn));
}

}  // namespace
}  // namespace base::win
