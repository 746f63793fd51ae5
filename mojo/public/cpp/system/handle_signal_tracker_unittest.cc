/*
 * Checks the tracker against real message pipes: a write, a read or a closure must show in the
 * state held for the tracked end. Each change is followed by an idle run, since notifications come
 * through the test's own task runner; only the state from construction is there without one.
 */
#include "mojo/public/cpp/system/handle_signal_tracker.h"

#include "base/task/current_task_runner.h"
#include "gtest/gtest.h"
#include "mojo/public/c/system/thunks.h"
#include "mojo/public/cpp/bindings/test/bindings_test_base.h"

namespace mojo {
namespace {

using HandleSignalTrackerTest = test::BindingsTest;

// Walks one full round, unreadable, readable, unreadable again and then closed for good, which
// needs both watchers.
TEST_F(HandleSignalTrackerTest, FollowsEachChangeOfTheSignals) {
  auto [a, b] = CreatePipe();
  HandleSignalTracker tracker(b, MOJO_HANDLE_SIGNAL_READABLE,
                              base::CurrentSequencedTaskRunner());
  EXPECT_FALSE(tracker.last_known_state().satisfied_signals &
               MOJO_HANDLE_SIGNAL_READABLE);

  ASSERT_EQ(test::WriteRawMessage(a, "x"), MOJO_RESULT_OK);
  test::RunUntilIdle();
  EXPECT_TRUE(tracker.last_known_state().satisfied_signals &
              MOJO_HANDLE_SIGNAL_READABLE);

  ASSERT_TRUE(test::ReadRawMessage(b).has_value());
  test::RunUntilIdle();
  EXPECT_FALSE(tracker.last_known_state().satisfied_signals &
               MOJO_HANDLE_SIGNAL_READABLE);

  // Once the peer is gone the state stops changing, and says so.
  MojoClose(a);
  test::RunUntilIdle();
  EXPECT_TRUE(tracker.last_known_state().satisfied_signals &
              MOJO_HANDLE_SIGNAL_PEER_CLOSED);
  // The queue is empty and the writer gone, so readable has left the satisfiable set too.
  EXPECT_FALSE(tracker.last_known_state().satisfiable_signals &
               MOJO_HANDLE_SIGNAL_READABLE);
  MojoClose(b);
  test::RunUntilIdle();
}

// A watched peer closure is final: the tracker stops there instead of
// turning between its watchers.
TEST_F(HandleSignalTrackerTest, StopsOnceAWatchedPeerClosureHolds) {
  auto [a, b] = CreatePipe();
  HandleSignalTracker tracker(
      b, MOJO_HANDLE_SIGNAL_READABLE | MOJO_HANDLE_SIGNAL_PEER_CLOSED,
      base::CurrentSequencedTaskRunner());
  ASSERT_EQ(test::WriteRawMessage(a, "x"), MOJO_RESULT_OK);
  MojoClose(a);
  test::RunUntilIdle();
  EXPECT_EQ(tracker.last_known_state().satisfied_signals &
                (MOJO_HANDLE_SIGNAL_READABLE | MOJO_HANDLE_SIGNAL_PEER_CLOSED),
            MOJO_HANDLE_SIGNAL_READABLE | MOJO_HANDLE_SIGNAL_PEER_CLOSED);
  // Reading takes the readable signal away, but the peer closure still satisfies the watched set,
  // so the low watcher's condition never comes.
  ASSERT_TRUE(test::ReadRawMessage(b).has_value());
  test::RunUntilIdle();
  EXPECT_TRUE(tracker.last_known_state().satisfied_signals &
              MOJO_HANDLE_SIGNAL_PEER_CLOSED);
  MojoClose(b);
  test::RunUntilIdle();
}

TEST_F(HandleSignalTrackerTest, StartsFromTheCurrentState) {
  auto [a, b] = CreatePipe();
  ASSERT_EQ(test::WriteRawMessage(a, "x"), MOJO_RESULT_OK);
  // The message is there before the tracker, so no change will announce it; the constructor's own
  // query must find it.
  HandleSignalTracker tracker(b, MOJO_HANDLE_SIGNAL_READABLE,
                              base::CurrentSequencedTaskRunner());
  EXPECT_TRUE(tracker.last_known_state().satisfied_signals &
              MOJO_HANDLE_SIGNAL_READABLE);
  MojoClose(a);
  MojoClose(b);
  test::RunUntilIdle();
}

}  // namespace
}  // namespace mojo
