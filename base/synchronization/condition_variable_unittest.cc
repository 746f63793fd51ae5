#include "base/synchronization/condition_variable.h"

#include <string>
#include <thread>
#include <vector>

#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/threading/recording_blocking_observer_for_testing.h"
#include "base/time/time.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Long enough that a waiter that should have woken has, short enough to keep
// the test quick when one that should stay asleep does.
constexpr TimeDelta kSettle = Milliseconds(200);
constexpr TimeDelta kGenerous = Seconds(10);

class ConditionVariableTest : public testing::Test {
 protected:
  // Each waiter takes one ticket once it is woken and signals `done`.
  void StartTicketWaiter(WaitableEvent* done) {
    threads_.emplace_back([this, done] {
      AutoLock hold(lock_);
      ++waiting_;
      waiting_cv_.Signal();
      while (tickets_ == 0)
        cv_.Wait(FROM_HERE);
      --tickets_;
      done->Signal();
    });
  }

  void WaitForWaiters(int count) {
    AutoLock hold(lock_);
    while (waiting_ < count)
      waiting_cv_.Wait(FROM_HERE);
  }

  void JoinAll() {
    for (auto& thread : threads_)
      thread.join();
  }

  Lock lock_;
  ConditionVariable cv_{&lock_};
  ConditionVariable waiting_cv_{&lock_};
  int waiting_ = 0;
  int tickets_ = 0;
  std::vector<std::thread> threads_;
};

TEST_F(ConditionVariableTest, SignalWakesOneWaiter) {
  WaitableEvent first_done(WaitableEvent::ResetPolicy::kAutomatic);
  WaitableEvent second_done(WaitableEvent::ResetPolicy::kAutomatic);
  StartTicketWaiter(&first_done);
  StartTicketWaiter(&second_done);
  WaitForWaiters(2);

  {
    AutoLock hold(lock_);
    tickets_ = 1;
    cv_.Signal();
  }
  WaitableEvent* both[] = {&first_done, &second_done};
  ASSERT_TRUE(WaitableEvent::WaitMany(both).has_value());
  // The other waiter stays asleep: there is no ticket for it.
  EXPECT_FALSE(first_done.TimedWait(kSettle, FROM_HERE) ||
               second_done.TimedWait(kSettle, FROM_HERE));

  {
    AutoLock hold(lock_);
    tickets_ = 1;
    cv_.Signal();
  }
  ASSERT_TRUE(WaitableEvent::WaitMany(both).has_value());
  JoinAll();
  EXPECT_EQ(tickets_, 0);
}

TEST_F(ConditionVariableTest, BroadcastWakesEveryWaiter) {
  constexpr int kWaiters = 5;
  std::vector<std::unique_ptr<WaitableEvent>> done;
  for (int i = 0; i < kWaiters; ++i) {
    done.push_back(std::make_unique<WaitableEvent>());
    StartTicketWaiter(done.back().get());
  }
  WaitForWaiters(kWaiters);
  {
    AutoLock hold(lock_);
    tickets_ = kWaiters;
    cv_.Broadcast();
  }
  for (auto& event : done)
    EXPECT_TRUE(event->TimedWait(kGenerous, FROM_HERE));
  JoinAll();
  EXPECT_EQ(tickets_, 0);
}

TEST_F(ConditionVariableTest, WaitReleasesTheLockWhileAsleep) {
  WaitableEvent done;
  StartTicketWaiter(&done);
  WaitForWaiters(1);
  // The waiter holds the lock except while it sleeps, so taking the lock
  // here proves it was released.
  {
    AutoLock hold(lock_);
    EXPECT_FALSE(done.IsSignaled());
    tickets_ = 1;
    cv_.Signal();
  }
  EXPECT_TRUE(done.TimedWait(kGenerous, FROM_HERE));
  JoinAll();
}

// Runs one wait on `cv` in a thread that has an observer and returns what
// the observer saw.
std::vector<std::string> ObserveOneWait(ConditionVariable& cv,
                                        Lock& lock,
                                        bool& ready) {
  std::vector<std::string> calls;
  WaitableEvent holding_lock;
  std::thread waiter([&] {
    test::RecordingBlockingObserver observer;
    {
      AutoLock hold(lock);
      holding_lock.Signal();
      while (!ready)
        cv.Wait(FROM_HERE);
    }
    calls = observer.calls;
  });
  holding_lock.Wait(FROM_HERE);
  {
    // Only granted once the waiter sleeps in its first wait.
    AutoLock hold(lock);
    ready = true;
    cv.Broadcast();
  }
  waiter.join();
  return calls;
}

TEST(ConditionVariableBlockingTest, WaitIsAMayBlockCall) {
  Lock lock;
  ConditionVariable cv(&lock);
  bool ready = false;
  std::vector<std::string> calls = ObserveOneWait(cv, lock, ready);
  // At least one wait happened; each is one may-block region.
  ASSERT_GE(calls.size(), 2u);
  for (size_t i = 0; i + 1 < calls.size(); i += 2) {
    EXPECT_EQ(calls[i], "may-block");
    EXPECT_EQ(calls[i + 1], "ended");
  }
}

TEST(ConditionVariableBlockingTest, IdleOnlyVariableOpensNoBlockingScope) {
  Lock lock;
  ConditionVariable cv(&lock);
  cv.declare_only_used_while_idle();
  bool ready = false;
  EXPECT_TRUE(ObserveOneWait(cv, lock, ready).empty());
}

}  // namespace
}  // namespace base
