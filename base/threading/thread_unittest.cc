/*
 * Tests the life of a Thread from start through stop to join: its state, id, system name, executor
 * calls, COM apartment and the Init and CleanUp hooks. CountingExecutor and RecordingThread note
 * what happens on the worker in atomics, which the test thread reads once WaitUntilThreadStarted
 * or Stop has returned. The last test covers moving Options and starts no thread.
 */
#include "base/threading/thread.h"

#include <objbase.h>
#include <windows.h>

#include <atomic>
#include <memory>
#include <string>

#include "base/synchronization/waitable_event.h"
#include "base/threading/system_thread_name_for_testing.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Counts what the thread asks of its executor and quits on request.
class CountingExecutor : public SequenceManagerThreadDelegate {
 public:
  // Kept apart from the executor, which the Thread owns and which is gone after Stop, so the test
  // can still read the numbers. They are atomic because the worker and the test thread both touch
  // them.
  struct Counts {
    std::atomic<int> binds{0};
    std::atomic<int> runs{0};
    std::atomic<int> quits{0};
    std::atomic<PlatformThreadId> bound_on{kInvalidThreadId};
  };

  explicit CountingExecutor(Counts* counts) : counts_(counts) {}

  void BindToCurrentThread() override {
    ++counts_->binds;
    counts_->bound_on = PlatformThread::CurrentThreadId();
  }
  void Run(const Location& from_here) override {
    ++counts_->runs;
    // Blocks the worker until PostQuitWhenIdle signals; without that quit request the thread would
    // not leave Run and Stop could not join it.
    quit_.Wait(from_here);
  }
  void PostQuitWhenIdle(const Location& from_here) override {
    ++counts_->quits;
    quit_.Signal();
  }

 private:
  Counts* const counts_;
  WaitableEvent quit_;
};

TEST(ThreadTest, StartsNamedThreadAndJoinsItOnStop) {
  Thread thread("ThreadTestWorker");
  EXPECT_EQ(thread.state(), Thread::ThreadState::kNotStarted);
  ASSERT_TRUE(thread.Start());
  EXPECT_TRUE(thread.WaitUntilThreadStarted());
  EXPECT_TRUE(thread.IsRunning());

  const PlatformThreadId id = thread.GetThreadId();
  EXPECT_NE(id, kInvalidThreadId);
  EXPECT_NE(id, PlatformThread::CurrentThreadId());
  // Asks the system for the name, so this checks that the name reached Windows and not just the
  // Thread object.
  EXPECT_EQ(test::SystemThreadName(id), L"ThreadTestWorker");

  thread.Stop();
  EXPECT_EQ(thread.state(), Thread::ThreadState::kJoined);
  EXPECT_FALSE(thread.IsRunning());
  // The executor ended with the thread.
  EXPECT_EQ(thread.executor(), nullptr);
  // Once the thread is joined, the wait reports false instead of the earlier success.
  EXPECT_FALSE(thread.WaitUntilThreadStarted());
}

TEST(ThreadTest, StopSoonTwicePostsOneQuit) {
  CountingExecutor::Counts counts;
  Thread thread("StopSoonTwice", std::make_unique<CountingExecutor>(&counts));
  ASSERT_TRUE(thread.Start());
  ASSERT_TRUE(thread.WaitUntilThreadStarted());
  thread.StopSoon();
  EXPECT_EQ(thread.state(), Thread::ThreadState::kStopRequested);
  // The state is already kStopRequested, so neither this call nor Stop may post another quit; the
  // count must stay at 1.
  thread.StopSoon();
  thread.Stop();
  EXPECT_EQ(counts.quits, 1);
  EXPECT_EQ(counts.binds, 1);
  EXPECT_EQ(counts.runs, 1);
  // The id must still be readable after the join.
  EXPECT_EQ(counts.bound_on, thread.GetThreadId());
}

TEST(ThreadTest, StopOnANeverStartedThreadDoesNothing) {
  CountingExecutor::Counts counts;
  Thread thread("NeverStarted", std::make_unique<CountingExecutor>(&counts));
  thread.Stop();
  EXPECT_EQ(thread.state(), Thread::ThreadState::kNotStarted);
  EXPECT_EQ(counts.quits, 0);
}

class RecordingThread : public Thread {
 public:
  RecordingThread() : Thread("RecordingThread") {}
  // Stops here and not in the base destructor, because by then the CleanUp override and the
  // atomics below would be gone.
  ~RecordingThread() override { Stop(); }

  std::atomic<PlatformThreadId> init_on{kInvalidThreadId};
  std::atomic<PlatformThreadId> clean_up_on{kInvalidThreadId};
  // -1 is none of the apartment types the tests expect, so a failed query in Init shows up as a
  // mismatch.
  std::atomic<int> apartment{-1};
  std::atomic<ThreadType> type_in_init{ThreadType::kDefault};

 protected:
  void Init() override {
    init_on = PlatformThread::CurrentThreadId();
    APTTYPE type;
    APTTYPEQUALIFIER qualifier;
    // The query fails on a thread that belongs to no apartment, so a good result shows that COM
    // was set up before Init ran.
    if (SUCCEEDED(::CoGetApartmentType(&type, &qualifier)))
      apartment = type;
    // Read inside Init to show that the requested type was applied before the hook, not after it.
    type_in_init = internal::GetAppliedThreadTypeForTesting().value_or(
        ThreadType::kDefault);
  }
  void CleanUp() override { clean_up_on = PlatformThread::CurrentThreadId(); }
};

TEST(ThreadTest, InitAndCleanUpRunOnTheThreadInsideItsApartment) {
  RecordingThread thread;
  thread.init_com_with_mta();
  Thread::Options options;
  options.thread_type = ThreadType::kAboveNormal;
  ASSERT_TRUE(thread.StartWithOptions(std::move(options)));
  // The checks below read what Init stored, so they rely on Init being finished when this wait
  // returns.
  ASSERT_TRUE(thread.WaitUntilThreadStarted());
  const PlatformThreadId id = thread.GetThreadId();
  EXPECT_EQ(thread.init_on, id);
  EXPECT_EQ(thread.apartment, APTTYPE_MTA);
  EXPECT_EQ(thread.type_in_init, ThreadType::kAboveNormal);
  thread.Stop();
  // Read only after Stop, since CleanUp runs on the worker as it ends.
  EXPECT_EQ(thread.clean_up_on, id);
}

TEST(ThreadTest, SingleThreadedApartmentThreadRunsInAnSta) {
  RecordingThread thread;
  thread.init_com_with_sta();
  ASSERT_TRUE(thread.Start());
  ASSERT_TRUE(thread.WaitUntilThreadStarted());
  // The first single-threaded apartment of a process is its main one.
  EXPECT_TRUE(thread.apartment == APTTYPE_STA ||
              thread.apartment == APTTYPE_MAINSTA)
      << thread.apartment;
}

TEST(ThreadTest, MovedOptionsAreMarkedMoved) {
  Thread::Options options(MessagePumpType::kIo, 65536);
  Thread::Options moved(std::move(options));
  // Reading the source after the move is intended: the move has to leave its mark there while the
  // target stays unmarked.
  EXPECT_TRUE(options.moved_from);
  EXPECT_FALSE(moved.moved_from);
  EXPECT_EQ(moved.message_pump_type, MessagePumpType::kIo);
  EXPECT_EQ(moved.stack_size, 65536u);
}

}  // namespace
}  // namespace base
