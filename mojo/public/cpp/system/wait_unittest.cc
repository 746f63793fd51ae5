/*
 * Checks Wait both when it can answer without blocking and when another thread has to change the
 * pipe first. The threaded tests hold in either order: if the other thread acts before Wait arms,
 * the answer comes from the arming, and if later, from the trap's event.
 */
#include "mojo/public/cpp/system/wait.h"

#include "base/functional/bind.h"
#include "base/threading/thread.h"
#include "gtest/gtest.h"
#include "mojo/public/c/system/thunks.h"
#include "mojo/public/cpp/bindings/test/bindings_test_base.h"

namespace mojo {
namespace {

using WaitTest = test::BindingsTest;

TEST_F(WaitTest, ReturnsAtOnceWhenTheConditionHoldsOrCannot) {
  auto [a, b] = CreatePipe();
  ASSERT_EQ(test::WriteRawMessage(a, "x"), MOJO_RESULT_OK);
  MojoHandleSignalsState state = {};
  EXPECT_EQ(Wait(b, MOJO_HANDLE_SIGNAL_READABLE, &state), MOJO_RESULT_OK);
  EXPECT_TRUE(state.satisfied_signals & MOJO_HANDLE_SIGNAL_READABLE);

  // Still readable after the peer's close, until the message is read.
  MojoClose(a);
  EXPECT_EQ(Wait(b, MOJO_HANDLE_SIGNAL_READABLE), MOJO_RESULT_OK);
  ASSERT_TRUE(test::ReadRawMessage(b).has_value());
  // With the pipe empty and the peer gone no message can come, so the wait ends with 9 instead of
  // blocking forever.
  EXPECT_EQ(Wait(b, MOJO_HANDLE_SIGNAL_READABLE, &state),
            MOJO_RESULT_FAILED_PRECONDITION);
  EXPECT_TRUE(state.satisfied_signals & MOJO_HANDLE_SIGNAL_PEER_CLOSED);
  MojoClose(b);

  // No handle, a closed one and one never handed out.
  for (MojoHandle bad : {MojoHandle{0}, a, b, MojoHandle{0x4242}}) {
    // Adding the trigger already fails for these, so Wait returns before it arms.
    EXPECT_EQ(Wait(bad, MOJO_HANDLE_SIGNAL_READABLE),
              MOJO_RESULT_INVALID_ARGUMENT);
  }
}

// Waiting for a pipe end to stop being readable returns once another
// thread has read the message.
TEST_F(WaitTest, BlocksUntilTheSignalsAreNoLongerSatisfied) {
  auto [a, b] = CreatePipe();
  ASSERT_EQ(test::WriteRawMessage(a, "x"), MOJO_RESULT_OK);
  base::Thread reader("reader");
  ASSERT_TRUE(reader.Start());
  reader.task_runner()->PostTask(
      FROM_HERE,
      base::BindOnce(
          [](MojoHandle pipe) { EXPECT_EQ(test::ReadRawMessage(pipe), "x"); },
          b));
  MojoHandleSignalsState state = {};
  EXPECT_EQ(Wait(b, MOJO_HANDLE_SIGNAL_READABLE,
                 MOJO_TRIGGER_CONDITION_SIGNALS_UNSATISFIED, &state),
            MOJO_RESULT_OK);
  // The state belongs to the moment the condition was met, so the readable bit is clear.
  EXPECT_FALSE(state.satisfied_signals & MOJO_HANDLE_SIGNAL_READABLE);
  // Stop joins the thread, so its check of the text has run before the test goes on.
  reader.Stop();

  // A watched peer closure never comes undone.
  MojoClose(a);
  // The condition asks for the closed signal to be absent, which cannot happen after the close.
  EXPECT_EQ(Wait(b, MOJO_HANDLE_SIGNAL_PEER_CLOSED,
                 MOJO_TRIGGER_CONDITION_SIGNALS_UNSATISFIED, &state),
            MOJO_RESULT_FAILED_PRECONDITION);
  EXPECT_TRUE(state.satisfied_signals & MOJO_HANDLE_SIGNAL_PEER_CLOSED);
  MojoClose(b);
}

TEST_F(WaitTest, BlocksUntilAnotherThreadWrites) {
  auto [a, b] = CreatePipe();
  base::Thread writer("writer");
  ASSERT_TRUE(writer.Start());
  writer.task_runner()->PostTask(
      FROM_HERE, base::BindOnce(
                     [](MojoHandle pipe) {
                       EXPECT_EQ(test::WriteRawMessage(pipe, "late"),
                                 MOJO_RESULT_OK);
                     },
                     a));
  EXPECT_EQ(Wait(b, MOJO_HANDLE_SIGNAL_READABLE), MOJO_RESULT_OK);
  EXPECT_EQ(test::ReadRawMessage(b), "late");
  // Joined before a is closed, so the writer never uses a closed handle.
  writer.Stop();
  MojoClose(a);
  MojoClose(b);
}

}  // namespace
}  // namespace mojo
