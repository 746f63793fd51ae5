/*
 * Drives a SimpleWatcher over raw message pipes to pin down both arming policies, cancelling,
 * closing the watched handle, a refused handle and destruction from inside the callback. Results
 * gather in results_ or a counter and are compared with what is expected. Posted notifications
 * arrive only when RunUntilIdle runs the loop, so the tests run it before they look for a result.
 */
#include "mojo/public/cpp/system/simple_watcher.h"

#include <vector>

#include "base/functional/bind.h"
#include "base/task/current_task_runner.h"
#include "gtest/gtest.h"
#include "mojo/public/c/system/thunks.h"
#include "mojo/public/cpp/bindings/test/bindings_test_base.h"

namespace mojo {
namespace {

class SimpleWatcherTest : public test::BindingsTest {
 protected:
  // The unretained pointer holds because the fixture, which owns results_, outlives the watchers
  // local to a test.
  SimpleWatcher::ReadyCallback Record() {
    return base::BindRepeating(
        [](std::vector<MojoResult>* results, MojoResult result) {
          results->push_back(result);
        },
        base::Unretained(&results_));
  }

  std::vector<MojoResult> results_;
};

TEST_F(SimpleWatcherTest, AutomaticArmingNotifiesEachTimeTheConditionHolds) {
  auto [a, b] = CreatePipe();
  SimpleWatcher watcher(FROM_HERE, SimpleWatcher::ArmingPolicy::kAutomatic);
  ASSERT_EQ(watcher.Watch(b, MOJO_HANDLE_SIGNAL_READABLE,
                          base::BindRepeating(
                              [](MojoHandle pipe, std::vector<MojoResult>* out,
                                 MojoResult result) {
                                out->push_back(result);
                                // Without this read the pipe would stay readable, and each
                                // automatic re-arm would post another notification at once.
                                test::ReadRawMessage(pipe);
                              },
                              b, base::Unretained(&results_))),
            MOJO_RESULT_OK);
  EXPECT_TRUE(watcher.IsWatching());
  EXPECT_EQ(watcher.handle(), b);

  ASSERT_EQ(test::WriteRawMessage(a, "one"), MOJO_RESULT_OK);
  test::RunUntilIdle();
  // The second message is noticed only because OnHandleReady armed again after the first, which
  // gives the results 0, 0.
  ASSERT_EQ(test::WriteRawMessage(a, "two"), MOJO_RESULT_OK);
  test::RunUntilIdle();
  EXPECT_EQ(results_,
            (std::vector<MojoResult>{MOJO_RESULT_OK, MOJO_RESULT_OK}));

  // The peer's close makes the condition unsatisfiable.
  MojoClose(a);
  test::RunUntilIdle();
  ASSERT_EQ(results_.size(), 3u);
  EXPECT_EQ(results_[2], MOJO_RESULT_FAILED_PRECONDITION);
  // An unsatisfiable condition does not end the watch, so it still has to be cancelled before the
  // pipe end is closed.
  watcher.Cancel();
  MojoClose(b);
}

TEST_F(SimpleWatcherTest, ManualArmingNotifiesOnlyOncePerArm) {
  auto [a, b] = CreatePipe();
  SimpleWatcher watcher(FROM_HERE, SimpleWatcher::ArmingPolicy::kManual);
  ASSERT_EQ(watcher.Watch(b, MOJO_HANDLE_SIGNAL_READABLE, Record()),
            MOJO_RESULT_OK);
  ASSERT_EQ(test::WriteRawMessage(a, "x"), MOJO_RESULT_OK);
  // The message alone raises no event, as a manual watch starts unarmed.
  test::RunUntilIdle();
  EXPECT_TRUE(results_.empty()) << "not armed yet";

  // Already readable: Arm refuses and says why.
  MojoResult ready = MOJO_RESULT_UNKNOWN;
  MojoHandleSignalsState state = {};
  EXPECT_EQ(watcher.Arm(&ready, &state), MOJO_RESULT_FAILED_PRECONDITION);
  EXPECT_EQ(ready, MOJO_RESULT_OK);
  EXPECT_TRUE(state.satisfied_signals & MOJO_HANDLE_SIGNAL_READABLE);

  // ArmOrNotify posts the notification instead.
  watcher.ArmOrNotify();
  EXPECT_TRUE(results_.empty()) << "never inside the call";
  test::RunUntilIdle();
  EXPECT_EQ(results_, std::vector<MojoResult>{MOJO_RESULT_OK});

  // Drained and armed: the next message notifies once, and no more until
  // the owner re-arms.
  test::ReadRawMessage(b);
  // The read emptied the pipe, so this time nothing stands in the way of arming.
  EXPECT_EQ(watcher.Arm(), MOJO_RESULT_OK);
  ASSERT_EQ(test::WriteRawMessage(a, "y"), MOJO_RESULT_OK);
  // The arming is used up by "y", so "z" raises no event: one result from before plus one now
  // makes two.
  ASSERT_EQ(test::WriteRawMessage(a, "z"), MOJO_RESULT_OK);
  test::RunUntilIdle();
  EXPECT_EQ(results_.size(), 2u);
  MojoClose(a);
  MojoClose(b);
}

TEST_F(SimpleWatcherTest, ClosingTheWatchedHandleEndsTheWatch) {
  auto [a, b] = CreatePipe();
  SimpleWatcher watcher(FROM_HERE, SimpleWatcher::ArmingPolicy::kAutomatic);
  ASSERT_EQ(watcher.Watch(b, MOJO_HANDLE_SIGNAL_READABLE, Record()),
            MOJO_RESULT_OK);
  // Closing the handle raises the cancellation event, and OnHandleReady clears the context and
  // handle when it arrives.
  MojoClose(b);
  test::RunUntilIdle();
  EXPECT_EQ(results_, std::vector<MojoResult>{MOJO_RESULT_CANCELLED});
  EXPECT_FALSE(watcher.IsWatching());
  EXPECT_EQ(watcher.handle(), 0u);

  // The watcher can watch again; the callback drains the pipe, or an
  // automatically armed watch would notify again and again.
  MojoHandle c = 0, d = 0;
  ASSERT_EQ(MojoCreateMessagePipe(nullptr, &c, &d), MOJO_RESULT_OK);
  ASSERT_EQ(watcher.Watch(d, MOJO_HANDLE_SIGNAL_READABLE,
                          base::BindRepeating(
                              [](MojoHandle pipe, std::vector<MojoResult>* out,
                                 MojoResult result) {
                                out->push_back(result);
                                test::ReadRawMessage(pipe);
                              },
                              d, base::Unretained(&results_))),
            MOJO_RESULT_OK);
  ASSERT_EQ(test::WriteRawMessage(c, "x"), MOJO_RESULT_OK);
  test::RunUntilIdle();
  // The earlier cancellation is entry 0 and the new watch's message is entry 1.
  ASSERT_EQ(results_.size(), 2u);
  EXPECT_EQ(results_[1], MOJO_RESULT_OK);
  watcher.Cancel();
  MojoClose(a);
  MojoClose(c);
  MojoClose(d);
}

TEST_F(SimpleWatcherTest, CancelDropsNotificationsAlreadyPosted) {
  auto [a, b] = CreatePipe();
  SimpleWatcher watcher(FROM_HERE, SimpleWatcher::ArmingPolicy::kManual);
  ASSERT_EQ(watcher.Watch(b, MOJO_HANDLE_SIGNAL_READABLE, Record()),
            MOJO_RESULT_OK);
  ASSERT_EQ(test::WriteRawMessage(a, "x"), MOJO_RESULT_OK);
  watcher.ArmOrNotify();  // posts
  // Invalidates the weak reference held by the posted task, so the task does nothing when the loop
  // runs.
  watcher.Cancel();
  test::RunUntilIdle();
  EXPECT_TRUE(results_.empty());
  EXPECT_FALSE(watcher.IsWatching());
  MojoClose(a);
  MojoClose(b);
}

TEST_F(SimpleWatcherTest, AnInvalidHandleIsRefused) {
  SimpleWatcher watcher(FROM_HERE, SimpleWatcher::ArmingPolicy::kAutomatic);
  EXPECT_EQ(watcher.Watch(MojoHandle{0}, MOJO_HANDLE_SIGNAL_READABLE, Record()),
            MOJO_RESULT_INVALID_ARGUMENT);
  // The failed Watch undid its own setup, so the destructor has nothing to cancel.
  EXPECT_FALSE(watcher.IsWatching());
}

TEST_F(SimpleWatcherTest, TheCallbackMayDestroyTheWatcher) {
  auto [a, b] = CreatePipe();
  auto watcher = std::make_unique<SimpleWatcher>(
      FROM_HERE, SimpleWatcher::ArmingPolicy::kAutomatic);
  int runs = 0;
  ASSERT_EQ(
      watcher->Watch(
          b, MOJO_HANDLE_SIGNAL_READABLE,
          base::BindRepeating(
              [](std::unique_ptr<SimpleWatcher>* owner, int* runs, MojoResult) {
                ++*runs;
                // Destroys the watcher while OnHandleReady is still on the stack; the copied
                // callback keeps these bound arguments alive, and the weak reference stops the
                // re-arm.
                owner->reset();
              },
              base::Unretained(&watcher), base::Unretained(&runs))),
      MOJO_RESULT_OK);
  ASSERT_EQ(test::WriteRawMessage(a, "x"), MOJO_RESULT_OK);
  test::RunUntilIdle();
  // The message was never read, so a re-arm would have led to a second run.
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(watcher, nullptr);
  MojoClose(a);
  MojoClose(b);
}

}  // namespace
}  // namespace mojo
