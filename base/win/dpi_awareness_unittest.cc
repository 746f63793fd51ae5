/*
 * Checks that the calling thread reports per-monitor awareness once support has been enabled.
 */
#include "base/win/dpi_awareness.h"

#include <windows.h>

#include <string>

#include "base/win/system_call_policy.h"
#include "gtest/gtest.h"

namespace base::win {
namespace {

TEST(DpiAwarenessTest, HighDpiSupportMakesTheProcessPerMonitorAware) {
  // With any other policy EnableHighDpiSupport returns early and the check below would prove
  // nothing.
  ASSERT_TRUE(IsSystemCallDisablePolicyOff());
  EnableHighDpiSupport();
  EXPECT_EQ(
      ::GetAwarenessFromDpiAwarenessContext(::GetThreadDpiAwarenessContext()),
      DPI_AWARENESS_PER_MONITOR_AWARE);
}

}  // namespace
}  // namespace base::win
