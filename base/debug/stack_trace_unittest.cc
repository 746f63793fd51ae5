#include "base/debug/stack_trace.h"

#include <windows.h>

#include "gtest/gtest.h"

namespace base::debug {
namespace {

TEST(StackTraceTest, CapturesTheCallersFrames) {
  StackTrace trace;
  size_t count = 0;
  const void* const* frames = trace.Addresses(&count);
  ASSERT_GT(count, 0u);
  ASSERT_LE(count, StackTrace::kMaxFrames);
  // The innermost frames lie in this test executable.
  EXPECT_NE(ModuleRelativeAddress(frames[0]).find(".exe+0x"),
            std::string::npos);
  const std::string text = trace.ToString("  ");
  EXPECT_EQ(text.rfind("  #0 ", 0), 0u);
}

TEST(StackTraceTest, HonoursTheFrameLimitAndTheGlobalSwitch) {
  EXPECT_LE(StackTrace(2).count(), 2u);
  StackTrace::SetEnabled(false);
  StackTrace off;
  StackTrace::SetEnabled(true);
  size_t count = 1;
  EXPECT_EQ(off.Addresses(&count), nullptr);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(off.ToString(), "");
}

TEST(StackTraceTest, AddressOutsideModulesPrintsBare) {
  const std::string text =
      ModuleRelativeAddress(reinterpret_cast<const void*>(0x10));
  EXPECT_EQ(text.find('+'), std::string::npos);
}

}  // namespace
}  // namespace base::debug
