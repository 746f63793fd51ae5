/*
 * Tests how the frame limit, the suppression state and the suppression message together decide
 * what is captured and what is written. The state and the message are process-wide, so the fixture
 * puts both back after each test.
 */
#include "base/debug/stack_trace_output.h"

#include <sstream>

#include "gtest/gtest.h"

namespace base::debug {
namespace {

// Captures `wanted` frames from `depth` calls down.
__attribute__((noinline)) size_t CaptureBelow(int depth, size_t wanted) {
  if (depth > 0) {
    const size_t count = CaptureBelow(depth - 1, wanted);
    // Keeps the call from becoming a jump.
    asm volatile("" ::: "memory");
    return count;
  }
  // Starts with no frames, so the count returned comes from the capture below.
  StackTrace trace(size_t{0});
  StackTraceCapture(&trace, wanted);
  return trace.count();
}

class StackTraceOutputTest : public testing::Test {
 protected:
  void TearDown() override {
    SetStackTraceSuppression(StackTraceSuppression::kUndecided);
    // A message left behind would by itself suppress output in later tests, as the undecided state
    // defers to it.
    SetStackTraceSuppressionMessage("");
  }
};

TEST_F(StackTraceOutputTest, CapturesAtMostTheFramesATraceHolds) {
  // The recursion alone gives more than 250 frames, so both the request and the stack exceed what
  // a trace holds.
  EXPECT_EQ(CaptureBelow(300, 300), StackTrace::kMaxFrames);
  StackTrace trace(size_t{0});
  StackTraceCapture(&trace, 1);
  EXPECT_EQ(trace.count(), 1u);
}

TEST_F(StackTraceOutputTest, WritesEveryFrameAfterThePrefix) {
  StackTrace trace(size_t{0});
  StackTraceCapture(&trace, 3);
  ASSERT_EQ(trace.count(), 3u);
  const std::string text = StackTraceToString(trace, "> ");
  EXPECT_EQ(text, trace.ToString("> "));
  EXPECT_EQ(text.rfind("> \t", 0), 0u);
  logging::LogStream stream;
  stream << trace;
  EXPECT_EQ(stream.text(), trace.ToString());
}

TEST_F(StackTraceOutputTest, SuppressedOutputWritesThePrefixAndTheMessage) {
  StackTrace trace(size_t{0});
  StackTraceCapture(&trace, 10);
  ASSERT_GT(trace.count(), 0u);
  // The trace already has its frames here, so the text below shows that suppression also applies
  // when writing.
  SetStackTraceSuppression(StackTraceSuppression::kSuppressed);
  SetStackTraceSuppressionMessage("stack traces are off in this test");
  EXPECT_EQ(StackTraceToString(trace, "  "),
            "  stack traces are off in this test");
  StackTrace suppressed(size_t{0});
  StackTraceCapture(&suppressed, 10);
  EXPECT_EQ(suppressed.count(), 0u);
}

TEST_F(StackTraceOutputTest, AMessageAloneSuppressesUntilOutputIsAllowed) {
  SetStackTraceSuppressionMessage("suppressed");
  EXPECT_TRUE(IsStackTraceOutputSuppressed());
  // An explicit permission outranks the message, which is still set.
  SetStackTraceSuppression(StackTraceSuppression::kAllowed);
  EXPECT_FALSE(IsStackTraceOutputSuppressed());
  StackTrace trace(size_t{0});
  StackTraceCapture(&trace, 2);
  EXPECT_EQ(trace.count(), 2u);
}

TEST_F(StackTraceOutputTest, EmptyTraceWithoutAMessageWritesNothing) {
  // Without a message even the prefix is left out.
  EXPECT_EQ(StackTraceToString(StackTrace(size_t{0}), "prefix"), "");
}

}  // namespace
}  // namespace base::debug
