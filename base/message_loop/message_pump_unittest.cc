// What every pump does alike: the default, the I/O completion-port and the
// UI pump run the same loop of work, idle work and waits.
#include "base/message_loop/message_pump.h"

#include <memory>
#include <thread>

#include "base/message_loop/message_pump_default.h"
#include "base/message_loop/message_pump_test_support.h"
#include "base/message_loop/message_pump_win.h"
#include "base/metrics/histogram.h"
#include "base/metrics/histogram_base.h"
#include "base/test/check_death.h"
#include "base/test/scoped_histogram_capture.h"
#include "base/time/time.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using test::ImmediateWork;
using test::NoWork;
using test::RecordingPumpDelegate;

// Each typed test gets a fresh pump and recording delegate. The base class depends on the template
// parameter, so the test bodies must reach these members through this.
template <typename Pump>
class MessagePumpKindTest : public testing::Test {
 protected:
  Pump pump_;
  RecordingPumpDelegate delegate_;
};

using PumpKinds = testing::
    Types<MessagePumpDefault, MessagePumpForCompletionPort, MessagePumpForUI>;
// Instantiates each TYPED_TEST below once for every pump in the list.
TYPED_TEST_SUITE(MessagePumpKindTest, PumpKinds);

TYPED_TEST(MessagePumpKindTest, QuitInsideDoWorkEndsRunWithoutIdleWork) {
  this->delegate_.on_do_work = [this](int) {
    // The three loops start differently: the UI pump looks for a window message before its first
    // DoWork, the others ask for work at once. All of them test for a quit right after DoWork, so
    // the counts agree.
    this->pump_.Quit();
    return NoWork();
  };
  this->pump_.Run(&this->delegate_);
  EXPECT_EQ(this->delegate_.do_work_calls, 1);
  EXPECT_EQ(this->delegate_.idle_work_calls, 0);
}

TYPED_TEST(MessagePumpKindTest, ImmediateWorkNeverReachesIdleWork) {
  this->delegate_.on_do_work = [this](int call) {
    // Fifty answers in a row are immediate. The Windows pumps also poll their queue between them,
    // yet an empty queue must not count as idle while the last answer was immediate.
    if (call == 50)
      this->pump_.Quit();
    return ImmediateWork();
  };
  this->pump_.Run(&this->delegate_);
  EXPECT_EQ(this->delegate_.do_work_calls, 50);
  EXPECT_EQ(this->delegate_.idle_work_calls, 0);
}

TYPED_TEST(MessagePumpKindTest, ScheduleWorkBeforeRunEndsTheFirstWait) {
  // The request outlives the gap before Run as a signalled event, a queued completion packet or a
  // posted window message, depending on the pump.
  this->pump_.ScheduleWork();
  // Nothing is ever scheduled by the answers; only the early request can
  // bring the second DoWork.
  this->delegate_.on_do_work = [this](int call) {
    if (call == 2)
      this->pump_.Quit();
    return NoWork();
  };
  // The number of idle calls differs by pump. The default pump goes idle once and its wait then
  // returns at once; the other two take the queued request while polling and reach the second
  // DoWork without going idle. So the test rejects just a second idle call.
  this->delegate_.on_idle_work = [this](int call) {
    if (call > 1)
      ADD_FAILURE() << "the pump went idle twice";
  };
  this->pump_.Run(&this->delegate_);
  EXPECT_EQ(this->delegate_.do_work_calls, 2);
}

TYPED_TEST(MessagePumpKindTest, ScheduleWorkFromOtherThreadEndsTheWait) {
  HistogramBase* sink = Histogram::FactoryGet("Test.MessagePump.WakeUps", 1, 2,
                                              3, HistogramBase::kNoFlags);
  base::test::ScopedHistogramCapture histograms;
  MessagePump::SetWakeUpSampleSinkForCurrentThread(sink);
  std::thread waker;
  this->delegate_.on_do_work = [this](int call) {
    if (call == 2)
      this->pump_.Quit();
    return NoWork();
  };
  this->delegate_.on_idle_work = [this, &waker](int call) {
    // Idle work comes right before the wait, so the request may land before or during it. In both
    // cases the wait ends as signalled and call 2 quits.
    if (call == 1)
      waker = std::thread([this] { this->pump_.ScheduleWork(); });
  };
  this->pump_.Run(&this->delegate_);
  // The thread uses the pump and must be joined before the fixture is destroyed.
  waker.join();
  MessagePump::SetWakeUpSampleSinkForCurrentThread(nullptr);
  EXPECT_EQ(this->delegate_.do_work_calls, 2);
  // The wait ended by the request is sampled once.
  EXPECT_EQ(histograms.GetBucketCount("Test.MessagePump.WakeUps", 1), 1);
}

TYPED_TEST(MessagePumpKindTest, DelayedWorkIsNotWokenEarly) {
  TimeTicks due;
  TimeTicks woke;
  this->delegate_.on_do_work = [&, this](int call) {
    if (call == 1) {
      NextWorkInfo info;
      info.recent_now = TimeTicks::Now();
      // The wait is counted from recent_now, so it is 25 ms; with the allowance below, a wake 24
      // ms after that time still passes.
      due = info.recent_now + Milliseconds(25);
      info.delayed_run_time = due;
      return info;
    }
    woke = TimeTicks::Now();
    this->pump_.Quit();
    return NoWork();
  };
  this->pump_.Run(&this->delegate_);
  // Waits are rounded up to whole milliseconds; the tick clock is allowed
  // its own millisecond of granularity.
  EXPECT_GE(woke, due - Milliseconds(1));
}

TYPED_TEST(MessagePumpKindTest, NestedRunReturningLetsTheOuterRunGoOn) {
  RecordingPumpDelegate inner;
  inner.on_do_work = [this](int) {
    this->pump_.Quit();
    return NoWork();
  };
  this->delegate_.on_do_work = [&, this](int call) {
    if (call == 1) {
      // The inner Quit must end this call alone. The Windows pumps mark the state of the innermost
      // Run, while the default pump restores its flag on return; in each case the outer loop asks
      // for work a second time.
      this->pump_.Run(&inner);
      return ImmediateWork();
    }
    this->pump_.Quit();
    return NoWork();
  };
  this->pump_.Run(&this->delegate_);
  EXPECT_EQ(inner.do_work_calls, 1);
  EXPECT_EQ(this->delegate_.do_work_calls, 2);
}

TEST(MessagePumpDefaultTest, RequestAfterAWakeEndsTheNextWait) {
  // Two early requests fold into one signal, which ends one wait; a request
  // made after that wake must signal again and end the next wait.
  MessagePumpDefault pump;
  // Expected course: the folded signal ends wait 1, call 2 finds no work, idle call 2 starts the
  // thread, its signal ends wait 2 and call 3 quits. That gives three DoWork calls and two idle
  // calls.
  RecordingPumpDelegate delegate;
  pump.ScheduleWork();
  pump.ScheduleWork();
  std::thread waker;
  delegate.on_do_work = [&](int call) {
    if (call == 3)
      pump.Quit();
    return NoWork();
  };
  delegate.on_idle_work = [&](int call) {
    if (call == 2)
      waker = std::thread([&] { pump.ScheduleWork(); });
  };
  pump.Run(&delegate);
  waker.join();
  EXPECT_EQ(delegate.do_work_calls, 3);
  EXPECT_EQ(delegate.idle_work_calls, 2);
}

TEST(CreateMessagePumpTest, MakesThePumpOfEachSupportedType) {
  // The temporary pump lives until the end of the full expression, long enough for the cast; the
  // pointer is just compared with null.
  EXPECT_NE(dynamic_cast<MessagePumpDefault*>(
                CreateMessagePump(MessagePumpType::kDefault).get()),
            nullptr);
  EXPECT_NE(dynamic_cast<MessagePumpForUI*>(
                CreateMessagePump(MessagePumpType::kUi).get()),
            nullptr);
  EXPECT_NE(dynamic_cast<MessagePumpForCompletionPort*>(
                CreateMessagePump(MessagePumpType::kIo).get()),
            nullptr);
}

TEST(CreateMessagePumpTest, CustomPumpTypeIsFatal) {
  EXPECT_CHECK_DEATH(CreateMessagePump(MessagePumpType::kCustom));
}

TEST(NextWorkInfoTest, RemainingDelayCountsFromTheRecentNow) {
  NextWorkInfo info;
  // With recent_now set the clock is not read, so the result is exactly 7 ms.
  info.recent_now = TimeTicks() + Seconds(10);
  info.delayed_run_time = info.recent_now + Milliseconds(7);
  EXPECT_EQ(info.remaining_delay(), Milliseconds(7));
  info.delayed_run_time = TimeTicks::Max();
  // The maximum stands for no delayed work and must come back as the maximum, not as a difference
  // from recent_now.
  EXPECT_TRUE(info.remaining_delay().is_max());
}

}  // namespace
}  // namespace base
