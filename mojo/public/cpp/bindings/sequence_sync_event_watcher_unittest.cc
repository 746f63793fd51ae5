/*
 * Exercises the shared hub through the watchers' public calls. Most signals are raised before the
 * wait starts, which works because the event stays set until it is drained. A wait ends when a
 * callback sets the stop flag or, in one case, destroys the watcher being waited on. One test
 * signals from a second thread instead.
 */
#include "mojo/public/cpp/bindings/sequence_sync_event_watcher.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "base/functional/bind.h"
#include "base/threading/thread.h"
#include "gtest/gtest.h"
#include "mojo/public/cpp/bindings/test/bindings_test_base.h"

namespace mojo {
namespace {

using SequenceSyncEventWatcherTest = test::BindingsTest;

TEST_F(SequenceSyncEventWatcherTest, ASignalRunsTheWatchingCallback) {
  bool stop = false;
  int runs = 0;
  SequenceSyncEventWatcher watcher(base::BindRepeating(
      [](int* runs, bool* stop) {
        ++*runs;
        *stop = true;
      },
      &runs, &stop));
  // The event is still set when SyncWatch starts, so the callback runs without a further signal
  // and sets stop.
  watcher.SignalEvent();
  EXPECT_TRUE(watcher.SyncWatch(&stop));
  EXPECT_EQ(runs, 1);
}

TEST_F(SequenceSyncEventWatcherTest, AResetSignalRunsNothing) {
  bool stop = false;
  int runs = 0;
  SequenceSyncEventWatcher watcher(
      base::BindRepeating([](int* runs) { ++*runs; }, &runs));
  // The reset takes the watcher out of the ready set again, leaving the wait below nothing to run
  // for it.
  watcher.SignalEvent();
  watcher.ResetEvent();
  // A second watcher ends the wait, so the first one's reset is what
  // is being checked.
  SequenceSyncEventWatcher stopper(
      base::BindRepeating([](bool* stop) { *stop = true; }, &stop));
  stopper.AllowWakeups();
  stopper.SignalEvent();
  EXPECT_TRUE(watcher.SyncWatch(&stop));
  EXPECT_EQ(runs, 0);
}

TEST_F(SequenceSyncEventWatcherTest, OthersRunOnlyWhenTheyAllowWakeups) {
  bool stop = false;
  std::vector<int> order;
  auto record = [](std::vector<int>* order, int id) { order->push_back(id); };
  SequenceSyncEventWatcher sleeper(base::BindRepeating(record, &order, 1));
  SequenceSyncEventWatcher waker(base::BindRepeating(record, &order, 2));
  waker.AllowWakeups();
  SequenceSyncEventWatcher waiting(base::BindRepeating(
      [](std::vector<int>* order, bool* stop) {
        order->push_back(3);
        *stop = true;
      },
      &order, &stop));
  // All three are ready at once. The sleeper is neither the one waited on nor allowed wakeups, so
  // the drain skips it.
  sleeper.SignalEvent();
  waker.SignalEvent();
  waiting.SignalEvent();
  EXPECT_TRUE(waiting.SyncWatch(&stop));
  // One drain: the waker and the watching one, never the sleeper.
  std::sort(order.begin(), order.end());
  // Sorted first, because the ready set is ordered by address, not by the order of the signals.
  EXPECT_EQ(order, (std::vector<int>{2, 3}));
}

TEST_F(SequenceSyncEventWatcherTest, DestroyingTheWatcherEndsItsWatch) {
  bool never = false;
  std::unique_ptr<SequenceSyncEventWatcher> watcher;
  watcher = std::make_unique<SequenceSyncEventWatcher>(base::BindRepeating(
      [](std::unique_ptr<SequenceSyncEventWatcher>* owner) { owner->reset(); },
      &watcher));
  watcher->SignalEvent();
  // The last watcher takes the hub with it.
  EXPECT_FALSE(watcher->SyncWatch(&never));
  // The callback cleared this pointer while the wait was still on the stack.
  EXPECT_EQ(watcher, nullptr);

  // A new hub serves later watchers.
  bool stop = false;
  SequenceSyncEventWatcher next(
      base::BindRepeating([](bool* stop) { *stop = true; }, &stop));
  next.SignalEvent();
  EXPECT_TRUE(next.SyncWatch(&stop));
}

TEST_F(SequenceSyncEventWatcherTest, ASignalFromAnotherThreadWakesTheWait) {
  bool stop = false;
  SequenceSyncEventWatcher watcher(
      base::BindRepeating([](bool* stop) { *stop = true; }, &stop));
  base::Thread signaller("signaller");
  ASSERT_TRUE(signaller.Start());
  signaller.task_runner()->PostTask(
      FROM_HERE, base::BindOnce(&SequenceSyncEventWatcher::SignalEvent,
                                base::Unretained(&watcher)));
  // The signal may land before or during the wait; either way the wait ends.
  EXPECT_TRUE(watcher.SyncWatch(&stop));
  // Joins the thread while the watcher still lives, since SignalEvent may not have returned there
  // yet.
  signaller.Stop();
}

}  // namespace
}  // namespace mojo
