#include "base/synchronization/waitable_event_watcher.h"

#include <windows.h>

#include <memory>
#include <thread>
#include <vector>

#include "base/functional/bind.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/single_thread_task_executor.h"
#include "base/test/run_loop_util.h"
#include "base/time/time.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using ResetPolicy = WaitableEvent::ResetPolicy;
using InitialState = WaitableEvent::InitialState;

// Long enough for a system wait thread to post a signal to the test's
// sequence, which runs no task meanwhile.
constexpr DWORD kPostingTimeMs = 200;
// Bounds every wait for a callback that is due.
constexpr TimeDelta kDue = Seconds(20);

// What the callbacks saw.
struct Record {
  std::vector<WaitableEvent*> events;
  std::vector<DWORD> threads;
};

WaitableEventWatcher::EventCallback Recording(Record* record) {
  return BindOnce(
      [](Record* record, WaitableEvent* event) {
        record->events.push_back(event);
        record->threads.push_back(::GetCurrentThreadId());
      },
      record);
}

class WaitableEventWatcherTest : public testing::Test {
 protected:
  // Runs the thread's tasks for a while, so that a signal wrongly delivered
  // would be seen.
  void Settle() {
    ::Sleep(kPostingTimeMs);
    test::RunFor(Milliseconds(50));
  }

  SingleThreadTaskExecutor executor_;
};

TEST_F(WaitableEventWatcherTest, FiresOnceOnTheWatchingSequence) {
  const struct {
    ResetPolicy policy;
    // Signalled before the watch starts, or from another thread during it.
    bool signalled_first;
  } kCases[] = {
      {ResetPolicy::kManual, false},
      {ResetPolicy::kAutomatic, false},
      {ResetPolicy::kManual, true},
      {ResetPolicy::kAutomatic, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << "policy " << static_cast<int>(c.policy)
                 << (c.signalled_first ? ", signalled first" : ""));
    WaitableEvent event(c.policy, c.signalled_first
                                      ? InitialState::kSignaled
                                      : InitialState::kNotSignaled);
    Record record;
    WaitableEventWatcher watcher;
    ASSERT_TRUE(watcher.StartWatching(&event, Recording(&record)));
    if (!c.signalled_first) {
      std::thread signaller([&] { event.Signal(); });
      signaller.join();
    }
    ASSERT_TRUE(test::RunUntil([&] { return !record.events.empty(); }, kDue))
        << "the signal never reached the watching sequence";
    Settle();
    ASSERT_EQ(record.events.size(), 1u);
    EXPECT_EQ(record.events[0], &event);
    EXPECT_EQ(record.threads[0], ::GetCurrentThreadId());
    // The watch took the signal as any waiter does: an automatic event is
    // reset by it, a manual one is left signalled (and is not reported
    // again).
    EXPECT_EQ(event.IsSignaled(), c.policy == ResetPolicy::kManual);
  }
}

TEST_F(WaitableEventWatcherTest, StoppedBeforeTheSignalNeverFires) {
  WaitableEvent event(ResetPolicy::kAutomatic, InitialState::kNotSignaled);
  Record record;
  WaitableEventWatcher watcher;
  ASSERT_TRUE(watcher.StartWatching(&event, Recording(&record)));
  watcher.StopWatching();
  event.Signal();
  Settle();
  EXPECT_TRUE(record.events.empty());
  // Nobody waits on it any more: the signal is still there.
  EXPECT_TRUE(event.IsSignaled());
  // Stopping an idle watcher is harmless.
  watcher.StopWatching();
}

TEST_F(WaitableEventWatcherTest, DestroyedWhileWatchingNeverFires) {
  const struct {
    const char* when;
    bool signal_first;
  } kCases[] = {
      {"before the signal", false},
      // The signal is already posted to this sequence, not yet run.
      {"after the signal was posted", true},
  };
  for (const auto& c : kCases) {
    WaitableEvent event(ResetPolicy::kManual, InitialState::kNotSignaled);
    Record record;
    auto watcher = std::make_unique<WaitableEventWatcher>();
    ASSERT_TRUE(watcher->StartWatching(&event, Recording(&record)));
    if (c.signal_first) {
      event.Signal();
      ::Sleep(kPostingTimeMs);
    }
    watcher.reset();
    event.Signal();
    Settle();
    EXPECT_TRUE(record.events.empty()) << c.when;
  }
}

TEST_F(WaitableEventWatcherTest, WatchingAgainReplacesTheWatch) {
  WaitableEvent first(ResetPolicy::kManual, InitialState::kNotSignaled);
  WaitableEvent second(ResetPolicy::kManual, InitialState::kNotSignaled);
  Record first_record;
  Record second_record;
  WaitableEventWatcher watcher;
  ASSERT_TRUE(watcher.StartWatching(&first, Recording(&first_record)));
  ASSERT_TRUE(watcher.StartWatching(&second, Recording(&second_record)));
  first.Signal();
  Settle();
  EXPECT_TRUE(first_record.events.empty());
  EXPECT_TRUE(second_record.events.empty());
  second.Signal();
  ASSERT_TRUE(
      test::RunUntil([&] { return !second_record.events.empty(); }, kDue))
      << "the replacing watch never fired";
  Settle();
  EXPECT_TRUE(first_record.events.empty());
  ASSERT_EQ(second_record.events.size(), 1u);
  EXPECT_EQ(second_record.events[0], &second);
}

// As the accept loops do: the callback resets its event and watches it
// again.
class Rewatcher {
 public:
  bool Watch(WaitableEvent* event) {
    return watcher_.StartWatching(
        event, BindOnce(&Rewatcher::OnSignal, Unretained(this)));
  }

  int calls = 0;
  bool restarted = false;

 private:
  void OnSignal(WaitableEvent* event) {
    if (++calls == 1) {
      event->Reset();
      restarted = Watch(event);
    }
  }

  WaitableEventWatcher watcher_;
};

TEST_F(WaitableEventWatcherTest, TheCallbackMayWatchAgain) {
  WaitableEvent event(ResetPolicy::kManual, InitialState::kSignaled);
  Rewatcher rewatcher;
  ASSERT_TRUE(rewatcher.Watch(&event));
  ASSERT_TRUE(test::RunUntil([&] { return rewatcher.calls == 1; }, kDue))
      << "the first signal was not reported";
  EXPECT_TRUE(rewatcher.restarted);
  Settle();
  EXPECT_EQ(rewatcher.calls, 1) << "the reset event was reported again";
  event.Signal();
  ASSERT_TRUE(test::RunUntil([&] { return rewatcher.calls == 2; }, kDue))
      << "the second watch never fired";
}

}  // namespace
}  // namespace base
