/*
 * Watches real events from a thread whose tasks run only while a RunLoop runs. A test starts a
 * watch, sets the event and runs the loop, so that the signal posted by the wait thread reaches
 * the delegate. Tests that expect silence sleep to give the wait thread time, then run the loop
 * until it is idle. The two delegates record what they are told, and one also starts a second
 * watch.
 */
#include "base/win/object_watcher.h"

#include <windows.h>

#include <memory>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/run_loop.h"
#include "base/task/single_thread_task_executor.h"
#include "base/win/scoped_handle.h"
#include "gtest/gtest.h"

namespace base::win {
namespace {

// Manual reset keeps the event signalled after a wait has been satisfied.
ScopedHandle CreateManualResetEvent() {
  return ScopedHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
}

class RecordingDelegate : public ObjectWatcher::Delegate {
 public:
  // `run_loop` may be null for tests that expect no signal and run the tasks themselves.
  explicit RecordingDelegate(RunLoop* run_loop) : run_loop_(run_loop) {}

  void ObjectSignaled(HANDLE object) override {
    ++signals;
    signaled_object = object;
    if (watcher_to_check)
      watching_when_called = watcher_to_check->IsWatching();
    if (run_loop_)
      run_loop_->Quit();
  }

  int signals = 0;
  HANDLE signaled_object = nullptr;
  const ObjectWatcher* watcher_to_check = nullptr;
  // Starts as true, so only a call made after the watch has ended can turn it false.
  bool watching_when_called = true;

 private:
  RunLoop* const run_loop_;
};

class ObjectWatcherTest : public testing::Test {
 protected:
  // Runs the thread's tasks until none is left.
  void RunUntilIdle() {
    RunLoop run_loop;
    run_loop.QuitWhenIdle();
    run_loop.Run();
  }

  // Gives the thread the current task runner that StartWatching needs. As a fixture member it
  // outlives the watchers in the test bodies.
  SingleThreadTaskExecutor executor_;
};

TEST_F(ObjectWatcherTest, SignalReachesTheDelegateOnTheWatchingSequence) {
  ScopedHandle event = CreateManualResetEvent();
  RunLoop run_loop;
  RecordingDelegate delegate(&run_loop);
  // Declared after the event and the delegate, so it is destroyed, and its watch stopped, before
  // either of them goes.
  ObjectWatcher watcher;
  delegate.watcher_to_check = &watcher;
  ASSERT_TRUE(watcher.StartWatching(event.Get(), &delegate, FROM_HERE));
  EXPECT_TRUE(watcher.IsWatching());
  EXPECT_EQ(watcher.GetWatchedObject(), event.Get());
  ::SetEvent(event.Get());
  // Signal can run only in here, since the wait thread merely posts it; the delegate then quits
  // the loop.
  run_loop.Run();
  EXPECT_EQ(delegate.signals, 1);
  EXPECT_EQ(delegate.signaled_object, event.Get());
  // The watch ended before the delegate ran.
  EXPECT_FALSE(delegate.watching_when_called);
  EXPECT_FALSE(watcher.IsWatching());
  // Ending the watch also clears the watched handle.
  EXPECT_EQ(watcher.GetWatchedObject(), nullptr);
}

TEST_F(ObjectWatcherTest, AlreadySignaledObjectIsReported) {
  ScopedHandle event = CreateManualResetEvent();
  ::SetEvent(event.Get());
  RunLoop run_loop;
  RecordingDelegate delegate(&run_loop);
  ObjectWatcher watcher;
  // The event was set before registration, so the wait is satisfied at once and no later SetEvent
  // is needed.
  ASSERT_TRUE(watcher.StartWatching(event.Get(), &delegate, FROM_HERE));
  run_loop.Run();
  EXPECT_EQ(delegate.signals, 1);
}

TEST_F(ObjectWatcherTest, StopWatchingAnIdleWatcherIsFalse) {
  ObjectWatcher watcher;
  EXPECT_FALSE(watcher.StopWatching());
}

TEST_F(ObjectWatcherTest, StoppedWatchReportsNothing) {
  ScopedHandle event = CreateManualResetEvent();
  RecordingDelegate delegate(nullptr);
  ObjectWatcher watcher;
  ASSERT_TRUE(watcher.StartWatching(event.Get(), &delegate, FROM_HERE));
  // The event is not yet set, so this cancels a wait that is still pending.
  EXPECT_TRUE(watcher.StopWatching());
  EXPECT_FALSE(watcher.IsWatching());
  ::SetEvent(event.Get());
  ::Sleep(50);
  // Runs whatever might have been posted; without it a stray signal would stay queued and go
  // unnoticed.
  RunUntilIdle();
  EXPECT_EQ(delegate.signals, 0);
  // The first stop cleared the wait handle, so a second one finds nothing to cancel.
  EXPECT_FALSE(watcher.StopWatching());
}

TEST_F(ObjectWatcherTest, DestroyingTheWatcherDropsAQueuedSignal) {
  ScopedHandle event = CreateManualResetEvent();
  RecordingDelegate delegate(nullptr);
  auto watcher = std::make_unique<ObjectWatcher>();
  ASSERT_TRUE(watcher->StartWatching(event.Get(), &delegate, FROM_HERE));
  ::SetEvent(event.Get());
  // Long enough for the wait thread to post the signal to this sequence,
  // which is not running tasks meanwhile.
  ::Sleep(200);
  // Stopping invalidates the weak reference in the queued task, which then runs without calling
  // anything.
  watcher.reset();
  RunUntilIdle();
  EXPECT_EQ(delegate.signals, 0);
}

// Starts a new watch from inside the signal, as run-once watchers allow.
class RewatchingDelegate : public ObjectWatcher::Delegate {
 public:
  RewatchingDelegate(ObjectWatcher* watcher, HANDLE second, RunLoop* run_loop)
      : watcher_(watcher), second_(second), run_loop_(run_loop) {}

  void ObjectSignaled(HANDLE object) override {
    signaled.push_back(object);
    // The first signal starts the second watch and sets its event; the second signal ends the
    // loop.
    if (signaled.size() == 1) {
      // Allowed because Signal stopped the old watch before calling here, so the watcher is idle.
      restarted = watcher_->StartWatching(second_, this, FROM_HERE);
      ::SetEvent(second_);
    } else {
      run_loop_->Quit();
    }
  }

  // Handles in order of arrival; the size also tells which signal is being handled.
  std::vector<HANDLE> signaled;
  bool restarted = false;

 private:
  // Not owned: the watcher, the event and the loop must outlive the watch.
  ObjectWatcher* const watcher_;
  const HANDLE second_;
  RunLoop* const run_loop_;
};

TEST_F(ObjectWatcherTest, DelegateMayStartANewWatch) {
  ScopedHandle first = CreateManualResetEvent();
  ScopedHandle second = CreateManualResetEvent();
  RunLoop run_loop;
  ObjectWatcher watcher;
  RewatchingDelegate delegate(&watcher, second.Get(), &run_loop);
  ASSERT_TRUE(watcher.StartWatching(first.Get(), &delegate, FROM_HERE));
  ::SetEvent(first.Get());
  // One run covers both signals, since the delegate quits only at the second.
  run_loop.Run();
  EXPECT_TRUE(delegate.restarted);
  // Stops the test here when a signal is missing, before the elements are indexed.
  ASSERT_EQ(delegate.signaled.size(), 2u);
  EXPECT_EQ(delegate.signaled[0], first.Get());
  EXPECT_EQ(delegate.signaled[1], second.Get());
}

}  // namespace
}  // namespace base::win
