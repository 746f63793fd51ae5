/*
 * Exercises waits on one kernel event and on many: how each reset policy keeps or uses up a
 * signal, how timeouts and failures are answered, and what a wait reports to the blocking observer
 * and the trace. Tests that need a sleeping wait signal from a second thread and join it while the
 * event still exists. The simpler ones delay that signal by 20 ms, while the flow tests let the
 * wait's own blocking scope trigger it, so that their result does not depend on scheduling.
 * Multi-wait tests keep ownership in one vector and pass a parallel vector of raw pointers.
 */
#include "base/synchronization/waitable_event.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/test/check_death.h"
#include "base/test/scoped_trace_capture.h"
#include "base/threading/recording_blocking_observer_for_testing.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/time/time.h"
#include "base/win/scoped_handle.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using ResetPolicy = WaitableEvent::ResetPolicy;
using InitialState = WaitableEvent::InitialState;

// Bounds waits whose signal is due. A passing test returns as soon as the signal comes, and only a
// failing one takes the full ten seconds.
constexpr TimeDelta kGenerous = Seconds(10);

TEST(WaitableEventTest, ManualEventStaysSignaledUntilReset) {
  WaitableEvent event(ResetPolicy::kManual, InitialState::kNotSignaled);
  EXPECT_FALSE(event.IsSignaled());
  event.Signal();
  EXPECT_TRUE(event.IsSignaled());
  // Asked twice on purpose: the first test must not have used up a manual event's signal.
  EXPECT_TRUE(event.IsSignaled());
  EXPECT_TRUE(event.TimedWait(Milliseconds(10), FROM_HERE));
  event.Reset();
  EXPECT_FALSE(event.IsSignaled());
}

TEST(WaitableEventTest, AutomaticEventReleasesOneWait) {
  WaitableEvent event(ResetPolicy::kAutomatic, InitialState::kSignaled);
  EXPECT_TRUE(event.IsSignaled());
  // The test above took the initial signal, so a second one finds nothing.
  EXPECT_FALSE(event.IsSignaled());
  event.Signal();
  event.Wait(FROM_HERE);
  EXPECT_FALSE(event.IsSignaled());
}

TEST(WaitableEventTest, NonPositiveTimedWaitOnlyTestsTheEvent) {
  // Negative values matter because system timeouts are unsigned: -5 ms taken as a 32-bit count
  // would be 4,294,967,291 ms, a wait of about 49 days.
  for (TimeDelta delta : {TimeDelta(), Milliseconds(-5), TimeDelta::Min()}) {
    SCOPED_TRACE(delta.InMicroseconds());
    WaitableEvent event(ResetPolicy::kAutomatic, InitialState::kNotSignaled);
    EXPECT_FALSE(event.TimedWait(delta, FROM_HERE));
    event.Signal();
    EXPECT_TRUE(event.TimedWait(delta, FROM_HERE));
    // The test consumed the automatic event's signal.
    EXPECT_FALSE(event.IsSignaled());
  }
}

TEST(WaitableEventTest, TimedWaitTimesOutNoEarlierThanAsked) {
  WaitableEvent event;
  // 1500 microseconds is not a whole number of milliseconds. Cut down to 1 ms, the wait could end
  // before the 1.5 ms asked for.
  for (TimeDelta delta : {Microseconds(1500), Milliseconds(30)}) {
    const TimeTicks start = TimeTicks::Now();
    EXPECT_FALSE(event.TimedWait(delta, FROM_HERE));
    EXPECT_GE(TimeTicks::Now() - start, delta);
  }
}

TEST(WaitableEventTest, TimedWaitSeesASignalFromAnotherThread) {
  WaitableEvent event;
  // The sleep makes it likely, not certain, that the main thread is already waiting. The test
  // holds in either order, since this manual event stays signalled.
  std::thread signaller([&] {
    ::Sleep(20);
    event.Signal();
  });
  EXPECT_TRUE(event.TimedWait(kGenerous, FROM_HERE));
  // The thread uses `event` by reference, and destroying a joinable std::thread ends the process,
  // so the join has to come before the scope closes.
  signaller.join();
}

TEST(WaitableEventTest, WaitWithoutLimitSeesASignalFromAnotherThread) {
  WaitableEvent event(ResetPolicy::kAutomatic);
  std::thread signaller([&] {
    ::Sleep(20);
    event.Signal();
  });
  // This wait has no limit, so a lost signal shows up as a hanging test and not as a failed
  // expectation.
  event.Wait(FROM_HERE);
  signaller.join();
  EXPECT_FALSE(event.IsSignaled());
}

// The multi-wait tests own their events through this.
std::vector<std::unique_ptr<WaitableEvent>> MakeEvents(size_t count,
                                                       ResetPolicy policy) {
  // Events are held by pointer because they can be neither copied nor moved; their addresses also
  // stay the same while the vector grows. All start unsignalled.
  std::vector<std::unique_ptr<WaitableEvent>> events;
  for (size_t i = 0; i < count; ++i)
    events.push_back(std::make_unique<WaitableEvent>(policy));
  return events;
}

// The pointers are borrowed and valid only while `events` keeps its elements. The order is kept,
// so index i from `WaitMany` means `events[i]`.
std::vector<WaitableEvent*> Pointers(
    const std::vector<std::unique_ptr<WaitableEvent>>& events) {
  std::vector<WaitableEvent*> pointers;
  for (const auto& event : events)
    pointers.push_back(event.get());
  return pointers;
}

TEST(WaitableEventTest, WaitManyReturnsTheIndexOfTheSignaledEvent) {
  auto events = MakeEvents(5, ResetPolicy::kManual);
  std::vector<WaitableEvent*> pointers = Pointers(events);
  for (size_t i = 0; i < events.size(); ++i) {
    events[i]->Signal();
    EXPECT_EQ(WaitableEvent::WaitMany(pointers), i);
    // Without the reset the lower event would win the next round: with i = 1, event 0 would still
    // be signalled and the answer would be 0.
    events[i]->Reset();
  }
}

TEST(WaitableEventTest, WaitManyWakesForALaterSignal) {
  auto events = MakeEvents(4, ResetPolicy::kAutomatic);
  std::vector<WaitableEvent*> pointers = Pointers(events);
  std::thread signaller([&] {
    ::Sleep(20);
    events[2]->Signal();
  });
  EXPECT_EQ(WaitableEvent::WaitMany(pointers), 2u);
  signaller.join();
  // Being released by the event also reset it, just as a wait on a single automatic event does.
  EXPECT_FALSE(events[2]->IsSignaled());
}

TEST(WaitableEventTest, WaitManyTakesTheLowerOfTwoAutomaticEvents) {
  auto events = MakeEvents(3, ResetPolicy::kAutomatic);
  events[1]->Signal();
  events[2]->Signal();
  std::vector<WaitableEvent*> pointers = Pointers(events);
  EXPECT_EQ(WaitableEvent::WaitMany(pointers), 1u);
  // Only the event whose index was returned loses its signal. Event 2 was signalled too but must
  // stay so, or its signal would be lost without anyone being told.
  EXPECT_FALSE(events[1]->IsSignaled());
  EXPECT_TRUE(events[2]->IsSignaled());
}

TEST(WaitableEventTest, WaitManyHandlesTheSystemLimitOf64) {
  auto events = MakeEvents(64, ResetPolicy::kManual);
  std::vector<WaitableEvent*> pointers = Pointers(events);
  std::thread signaller([&] {
    ::Sleep(20);
    // The last valid index, 63, is used so that the whole array has to reach the system wait.
    events[63]->Signal();
  });
  EXPECT_EQ(WaitableEvent::WaitMany(pointers), 63u);
  signaller.join();
}

// The suite name ends in DeathTest so that googletest runs it ahead of the ordinary suites, some
// of which start threads.
TEST(WaitableEventDeathTest, WaitManyOnMoreThan64EventsCrashes) {
  auto events = MakeEvents(65, ResetPolicy::kManual);
  std::vector<WaitableEvent*> pointers = Pointers(events);
  EXPECT_CHECK_DEATH(WaitableEvent::WaitMany(pointers));
}

// An event whose handle lacks the right to be waited on, so that a system
// wait on it fails.
class UnwaitableEvent : public WaitableEvent {
 public:
  // The base class takes over the duplicate, so `source` keeps its own handle and both objects
  // refer to the same kernel event.
  explicit UnwaitableEvent(const WaitableEvent& source)
      : WaitableEvent(DuplicateWithoutSynchronize(source.handle())) {}

 private:
  static win::ScopedHandle DuplicateWithoutSynchronize(HANDLE handle) {
    HANDLE duplicate = nullptr;
    // The options argument is 0, so the rights named here apply in place of the source's.
    // EVENT_MODIFY_STATE permits setting and resetting but does not include SYNCHRONIZE, which a
    // wait needs.
    EXPECT_TRUE(::DuplicateHandle(::GetCurrentProcess(), handle,
                                  ::GetCurrentProcess(), &duplicate,
                                  EVENT_MODIFY_STATE, FALSE, 0));
    return win::ScopedHandle(duplicate);
  }
};

TEST(WaitableEventTest, FailedWaitManyIsReportedAsFailureNotAsIndexZero) {
  WaitableEvent first;
  WaitableEvent source;
  UnwaitableEvent unwaitable(source);
  // Neither event is signalled, so only the system wait can answer, and it
  // refuses the handle without the right to wait.
  WaitableEvent* events[] = {&first, &unwaitable};
  EXPECT_EQ(WaitableEvent::WaitMany(events), std::nullopt);
  // Confirms that index 0 would have been a false answer: the first event never had a signal.
  EXPECT_FALSE(first.IsSignaled());
}

// googletest builds a new fixture for each test, so every test begins with its own observer and
// record.
class WaitableEventBlockingTest : public testing::Test {
 protected:
  test::RecordingBlockingObserver observer_;
};

TEST_F(WaitableEventBlockingTest, WaitOnSignaledEventOpensNoBlockingScope) {
  // A manual event lets one signal serve all three waits below. An automatic one would be used up
  // by the first, and `TimedWait` would then sleep and open a scope.
  WaitableEvent event(ResetPolicy::kManual, InitialState::kSignaled);
  event.Wait(FROM_HERE);
  EXPECT_TRUE(event.TimedWait(Seconds(1), FROM_HERE));
  WaitableEvent* one[] = {&event};
  EXPECT_EQ(WaitableEvent::WaitMany(one), 0u);
  EXPECT_TRUE(observer_.calls.empty());
}

TEST_F(WaitableEventBlockingTest, SleepingWaitIsAWillBlockCall) {
  WaitableEvent event;
  EXPECT_FALSE(event.TimedWait(Milliseconds(5), FROM_HERE));
  // Nothing signals the event, so the wait must sleep for its 5 ms. The scope is opened once as
  // will-block and is closed again by the time the wait returns.
  EXPECT_EQ(observer_.calls, (std::vector<std::string>{"will-block", "ended"}));
}

TEST_F(WaitableEventBlockingTest, IdleOnlyEventWaitsWithoutBlockingScope) {
  WaitableEvent event;
  // The wait below is the same 5 ms timeout as in the test before; only this declaration makes the
  // record stay empty.
  event.declare_only_used_while_idle();
  EXPECT_FALSE(event.TimedWait(Milliseconds(5), FROM_HERE));
  EXPECT_TRUE(observer_.calls.empty());
}

// Signals an event from another thread once the calling thread's wait has
// opened its blocking scope, which it does only after its test of the events
// found none signalled: the signal then reaches the blocking wait, whatever
// the scheduling, and never the test before it.
class SignalWhenTheWaitBlocks : public internal::BlockingObserver {
 public:
  // Must be constructed on the thread that will wait, because the observer is set for the current
  // thread only. `event` is kept by reference in the signaller and has to outlive this object.
  explicit SignalWhenTheWaitBlocks(WaitableEvent& event)
      : previous_(internal::GetBlockingObserverForCurrentThread()),
        blocked_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    internal::SetBlockingObserverForCurrentThread(this);
    // Started last, when the members the thread uses are initialised and the observer is in place.
    signaller_ = std::thread([this, &event] {
      // A wait that never blocks fails the case in seconds; the signal
      // still comes so that the wait ends.
      blocked_in_time_ =
          ::WaitForSingleObject(blocked_.Get(), 10000) == WAIT_OBJECT_0;
      event.Signal();
    });
  }
  // The thread and the observer registration both hold this object's address, so it must not be
  // copied.
  SignalWhenTheWaitBlocks(const SignalWhenTheWaitBlocks&) = delete;
  SignalWhenTheWaitBlocks& operator=(const SignalWhenTheWaitBlocks&) = delete;
  ~SignalWhenTheWaitBlocks() override {
    // The earlier observer goes back first, then the signaller is released so that it need not sit
    // out its 10 seconds, and the join keeps the members alive until the thread has finished with
    // them.
    internal::SetBlockingObserverForCurrentThread(previous_);
    ::SetEvent(blocked_.Get());
    if (signaller_.joinable())
      signaller_.join();
  }

  // Joins the signaller; false when the wait had not blocked within 10 s.
  bool SignalledTheBlockedWait() {
    if (signaller_.joinable())
      signaller_.join();
    // The thread writes this flag, and the join above makes reading it here free of a race.
    return blocked_in_time_;
  }

  // Runs on the waiting thread as its scope opens. The event behind `blocked_` is manual, so
  // setting it again in the destructor changes nothing.
  void BlockingStarted(BlockingType) override { ::SetEvent(blocked_.Get()); }
  void BlockingTypeUpgraded() override {}
  void BlockingEnded() override {}

 private:
  internal::BlockingObserver* const previous_;
  win::ScopedHandle blocked_;
  bool blocked_in_time_ = false;
  std::thread signaller_;
};

TEST(WaitableEventTraceTest, SignalBeginsAFlowThatTheWaitEnds) {
  test::ScopedTraceCapture trace({"wakeup.flow", "wakeup.flow,toplevel.flow"});
  WaitableEvent event(ResetPolicy::kAutomatic);
  {
    // The inner block joins the signaller before the trace is read. The event is declared outside
    // it and so outlives the thread.
    SignalWhenTheWaitBlocks signaller(event);
    EXPECT_TRUE(event.TimedWait(kGenerous, FROM_HERE));
    EXPECT_TRUE(signaller.SignalledTheBlockedWait());
  }
  EXPECT_EQ(trace.Names(),
            (std::vector<std::string>{"WaitableEvent::Signal",
                                      "WaitableEvent::Wait Complete"}));
}

TEST(WaitableEventTraceTest, WaitManyEndsTheFlowOfTheEventItTook) {
  test::ScopedTraceCapture trace({"wakeup.flow", "wakeup.flow,toplevel.flow"});
  auto events = MakeEvents(2, ResetPolicy::kAutomatic);
  std::vector<WaitableEvent*> pointers = Pointers(events);
  {
    // Signalling index 1 and not 0 shows that the flow ended belongs to the event taken, not
    // simply to the first in the list.
    SignalWhenTheWaitBlocks signaller(*events[1]);
    EXPECT_EQ(WaitableEvent::WaitMany(pointers), 1u);
    EXPECT_TRUE(signaller.SignalledTheBlockedWait());
  }
  EXPECT_EQ(trace.Names(),
            (std::vector<std::string>{"WaitableEvent::Signal",
                                      "WaitableEvent::WaitMany Complete"}));
}

// A signal that comes before the wait is taken by the wait's first test of
// the events, which ends no flow: the flow stays open until the event goes.
TEST(WaitableEventTraceTest, SignalTakenBeforeBlockingEndsNoFlow) {
  test::ScopedTraceCapture trace({"wakeup.flow", "wakeup.flow,toplevel.flow"});
  {
    // Manual, so that the timed wait and the multi-wait can both take the one signal, and the
    // event is still signalled when it is destroyed.
    WaitableEvent event(ResetPolicy::kManual);
    event.Signal();
    EXPECT_TRUE(event.TimedWait(kGenerous, FROM_HERE));
    WaitableEvent* one[] = {&event};
    EXPECT_EQ(WaitableEvent::WaitMany(one), 0u);
  }
  EXPECT_EQ(trace.Names(),
            (std::vector<std::string>{"WaitableEvent::Signal",
                                      "~WaitableEvent while Signaled"}));
}

TEST(WaitableEventTraceTest, IdleOnlyEventWritesNoFlow) {
  test::ScopedTraceCapture trace({"wakeup.flow", "wakeup.flow,toplevel.flow"});
  {
    WaitableEvent event;
    // Comes before `Signal`, which would otherwise begin a flow. The event is also still signalled
    // at the end of the block, so the destructor is covered as well.
    event.declare_only_used_while_idle();
    event.Signal();
    EXPECT_TRUE(event.TimedWait(kGenerous, FROM_HERE));
  }
  EXPECT_TRUE(trace.Names().empty());
}

// A second handle of an automatic event shows whether the destructor tested
// (and so reset) it.
HANDLE DuplicateOf(const WaitableEvent& event) {
  // The kernel object lives until its last handle is closed, so its state can be read after the
  // WaitableEvent has gone. The caller must close the duplicate.
  HANDLE duplicate = nullptr;
  EXPECT_TRUE(::DuplicateHandle(::GetCurrentProcess(), event.handle(),
                                ::GetCurrentProcess(), &duplicate, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
  return duplicate;
}

TEST(WaitableEventTraceTest, DestroyingASignaledEventClosesItsFlow) {
  test::ScopedTraceCapture trace({"wakeup.flow", "wakeup.flow,toplevel.flow"});
  HANDLE duplicate;
  {
    WaitableEvent event(ResetPolicy::kAutomatic);
    event.Signal();
    duplicate = DuplicateOf(event);
  }
  EXPECT_EQ(trace.Names(),
            (std::vector<std::string>{"WaitableEvent::Signal",
                                      "~WaitableEvent while Signaled"}));
  ::CloseHandle(duplicate);
}

// No trace capture is set up here. Had the destructor tested the automatic event, that would have
// reset it, and the zero-length wait below would time out.
TEST(WaitableEventTraceTest, WithTracingOffDestructionDoesNotTestTheEvent) {
  HANDLE duplicate;
  {
    WaitableEvent event(ResetPolicy::kAutomatic);
    event.Signal();
    duplicate = DuplicateOf(event);
  }
  // Still signalled: nothing waited on it.
  EXPECT_EQ(::WaitForSingleObject(duplicate, 0), WAIT_OBJECT_0);
  ::CloseHandle(duplicate);
}

}  // namespace
}  // namespace base
