/*
 * Runs worker threads against a delegate that hands out queued one-task sources, and checks the
 * delegate's idle wait without sleeping. A test queues sources, starts and wakes the worker, then
 * polls atomics that tasks and delegate callbacks set on the worker's thread. Queuing alone
 * signals nobody, so sources go in before the wake-up. Tasks hold raw pointers to the test's
 * locals, which therefore have to outlive the worker's last use of them. The wait tests start no
 * worker: they call WaitForWork() directly and compare the durations it asked for.
 */
#include "base/task/thread_pool/worker_thread.h"

#include <windows.h>

#include <atomic>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "allocator/partition_root.h"
#include "allocator/thread_cache.h"
#include "base/functional/bind.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/thread_pool/task_tracker.h"
#include "base/task/thread_pool/worker_thread_test_util.h"
#include "base/test/wine.h"
#include "gtest/gtest.h"

namespace base::internal {
namespace {

using test::MakeAdmittedTaskSource;
using test::WaitUntil;

// Hands out the sources it is given, one at a time, and records what the
// worker asks of it.
class TestWorkerDelegate : public WorkerDelegate {
 public:
  explicit TestWorkerDelegate(
      WorkerThreadLabel label = WorkerThreadLabel::kPooled)
      : label_(label) {}
  ~TestWorkerDelegate() override {
    if (destroyed_flag_) {
      destroyed_flag_->store(true);
    }
  }

  // For tests that let the worker destroy itself (and this delegate with
  // it): the flag outlives both, unlike the delegate's own state.
  void SetFlagsOutlivingTheWorker(std::atomic<bool>* exited,
                                  std::atomic<bool>* destroyed) {
    // Plain pointers that the worker's thread reads in OnMainExit and in the destructor, so set
    // them before Start() and keep both targets alive until the destructor has run.
    exited_flag_ = exited;
    destroyed_flag_ = destroyed;
  }

  void AddTaskSource(AdmittedTaskSource task_source) {
    AutoLock auto_lock(lock_);
    queue_.push_back(std::move(task_source));
  }

  WorkerThreadLabel GetThreadLabel() const override { return label_; }
  void OnMainEntry(WorkerThread* worker) override {
    // The plain id is written before the atomic flag, so a thread that has seen main_entered()
    // return true may read the id too.
    main_entry_thread_id_ = PlatformThread::CurrentThreadId();
    main_entered_.store(true);
  }
  AdmittedTaskSource FetchWork(WorkerThread* worker) override {
    AutoLock auto_lock(lock_);
    if (queue_.empty()) {
      return AdmittedTaskSource();
    }
    AdmittedTaskSource task_source = std::move(queue_.front());
    queue_.pop_front();
    return task_source;
  }
  AdmittedTaskSource ExchangeTaskSource(AdmittedTaskSource task_source,
                                        WorkerThread* worker) override {
    ++exchanges_;
    // A source that is not empty goes behind those already waiting. AddTaskSource and FetchWork
    // each take the lock themselves; holding it here across both would deadlock, as Lock is not
    // recursive.
    if (task_source) {
      AddTaskSource(std::move(task_source));
    }
    return FetchWork(worker);
  }
  TimeDelta GetSleepTimeout() override { return TimeDelta::Max(); }
  void OnMainExit(WorkerThread* worker) override {
    main_exited_.store(true);
    if (exited_flag_) {
      exited_flag_->store(true);
    }
  }
  void RecordUnnecessaryWakeup() override { ++unnecessary_wakeups_; }

  bool main_entered() const { return main_entered_.load(); }
  bool main_exited() const { return main_exited_.load(); }
  PlatformThreadId main_entry_thread_id() const {
    return main_entry_thread_id_;
  }
  int unnecessary_wakeups() const { return unnecessary_wakeups_.load(); }
  int exchanges() const { return exchanges_.load(); }

 private:
  const WorkerThreadLabel label_;
  Lock lock_;
  std::deque<AdmittedTaskSource> queue_;
  std::atomic<bool> main_entered_{false};
  std::atomic<bool> main_exited_{false};
  PlatformThreadId main_entry_thread_id_ = kInvalidThreadId;
  std::atomic<int> unnecessary_wakeups_{0};
  std::atomic<int> exchanges_{0};
  std::atomic<bool>* exited_flag_ = nullptr;
  std::atomic<bool>* destroyed_flag_ = nullptr;
};

class WorkerThreadTest : public testing::Test {
 protected:
  SharedRef<WorkerThread> MakeWorker(
      ThreadType thread_type = ThreadType::kDefault,
      WorkerThreadLabel label = WorkerThreadLabel::kPooled) {
    auto delegate = std::make_unique<TestWorkerDelegate>(label);
    // Kept as a raw pointer because the worker takes ownership of the delegate in the next
    // statement; it dangles once the worker is destroyed, so read it only while some reference to
    // the worker remains.
    delegate_ = delegate.get();
    return MakeSharedRef<WorkerThread>(thread_type, std::move(delegate),
                                       tracker_.GetTrackedRef(), 0);
  }

  // Outlives the workers, which refer to it: a test body's locals are gone before the fixture's
  // members are destroyed.
  TaskTracker tracker_;
  TestWorkerDelegate* delegate_ = nullptr;
};

// One wake-up serves all three sources: FetchWork gives the first, each finished task's exchange
// gives the next, and the third exchange returns an empty source.
TEST_F(WorkerThreadTest, RunsEveryTaskItIsGivenOnItsOwnThread) {
  SharedRef<WorkerThread> worker = MakeWorker();
  std::atomic<int> runs{0};
  std::atomic<PlatformThreadId> task_thread{kInvalidThreadId};
  for (int i = 0; i < 3; ++i) {
    delegate_->AddTaskSource(MakeAdmittedTaskSource(
        tracker_, TaskAttributes(),
        BindOnce(
            [](std::atomic<int>* runs, std::atomic<PlatformThreadId>* id) {
              id->store(PlatformThread::CurrentThreadId());
              ++*runs;
            },
            &runs, &task_thread)));
  }
  ASSERT_TRUE(worker->Start());
  worker->WakeUp();
  EXPECT_TRUE(WaitUntil([&] { return runs.load() == 3; }));
  worker->JoinForTesting();
  EXPECT_TRUE(delegate_->main_entered());
  EXPECT_TRUE(delegate_->main_exited());
  EXPECT_NE(task_thread.load(), PlatformThread::CurrentThreadId());
  EXPECT_EQ(task_thread.load(), delegate_->main_entry_thread_id());
  // One hand-back per task run.
  EXPECT_EQ(delegate_->exchanges(), 3);
}

TEST_F(WorkerThreadTest, JoinOfNeverStartedWorkerReturnsAtOnce) {
  SharedRef<WorkerThread> worker = MakeWorker();
  worker->JoinForTesting();
  EXPECT_FALSE(delegate_->main_entered());
}

TEST_F(WorkerThreadTest, StartAfterExitRequestCreatesNoThread) {
  SharedRef<WorkerThread> worker = MakeWorker();
  worker->Cleanup();
  EXPECT_TRUE(worker->ShouldExit());
  // The answer is true although no thread is made, so callers cannot take it as proof of a running
  // worker; main_entered() tells the two apart.
  EXPECT_TRUE(worker->Start());
  worker->JoinForTesting();
  EXPECT_FALSE(delegate_->main_entered());
}

TEST_F(WorkerThreadTest, WakeUpWithoutWorkIsUnnecessaryButExitWakeUpIsNot) {
  SharedRef<WorkerThread> worker = MakeWorker();
  ASSERT_TRUE(worker->Start());
  ASSERT_TRUE(WaitUntil([&] { return delegate_->main_entered(); }));
  worker->WakeUp();
  // Cleanup() wakes the worker too, so the first wake-up must be counted before it is called;
  // otherwise the two causes could not be told apart.
  EXPECT_TRUE(WaitUntil([&] { return delegate_->unnecessary_wakeups() == 1; }));
  worker->Cleanup();
  EXPECT_TRUE(WaitUntil([&] { return delegate_->main_exited(); }));
  worker->JoinForTesting();
  EXPECT_EQ(delegate_->unnecessary_wakeups(), 1);
}

TEST_F(WorkerThreadTest, WorkerOutlivesItsOwnersReferenceWhileRunning) {
  SharedRef<WorkerThread> worker = MakeWorker();
  TestWorkerDelegate* const delegate = delegate_;
  std::atomic<bool> exited{false};
  std::atomic<bool> destroyed{false};
  delegate->SetFlagsOutlivingTheWorker(&exited, &destroyed);
  ASSERT_TRUE(worker->Start());
  ASSERT_TRUE(WaitUntil([&] { return delegate->main_entered(); }));
  // Taken before reset() empties worker. It stays valid only through the reference held by the
  // running thread, which lasts until Cleanup() lets the loop end.
  WorkerThread* const raw = worker.get();
  worker.reset();
  // The running thread still holds its own reference.
  std::atomic<bool> ran{false};
  delegate->AddTaskSource(MakeAdmittedTaskSource(
      tracker_, TaskAttributes(),
      BindOnce([](std::atomic<bool>* ran) { ran->store(true); }, &ran)));
  raw->WakeUp();
  EXPECT_TRUE(WaitUntil([&] { return ran.load(); }));
  EXPECT_FALSE(destroyed.load());
  raw->Cleanup();
  // Once its main function ends the worker drops its own reference and is
  // destroyed with its delegate, so only the outliving flags may be read.
  EXPECT_TRUE(WaitUntil([&] { return exited.load(); }));
  // Also keeps this test's locals and the fixture's tracker alive until the worker is gone, since
  // the delegate's destructor stores into destroyed.
  EXPECT_TRUE(WaitUntil([&] { return destroyed.load(); }));
}

struct LabelCase {
  WorkerThreadLabel label;
  ThreadType thread_type;
};

class WorkerThreadLabelTest : public WorkerThreadTest,
                              public testing::WithParamInterface<LabelCase> {};

TEST_P(WorkerThreadLabelTest, EveryKindOfWorkerRunsTheLoop) {
  SharedRef<WorkerThread> worker =
      MakeWorker(GetParam().thread_type, GetParam().label);
  std::atomic<bool> ran{false};
  delegate_->AddTaskSource(MakeAdmittedTaskSource(
      tracker_, TaskAttributes(),
      BindOnce([](std::atomic<bool>* ran) { ran->store(true); }, &ran)));
  ASSERT_TRUE(worker->Start());
  worker->WakeUp();
  EXPECT_TRUE(WaitUntil([&] { return ran.load(); }));
  worker->JoinForTesting();
  EXPECT_TRUE(delegate_->main_exited());
}

// Five labels, each with the default and the background type: ten cases. A new label is not picked
// up by itself and needs its own two lines.
INSTANTIATE_TEST_SUITE_P(
    AllLabels,
    WorkerThreadLabelTest,
    testing::Values(
        LabelCase{WorkerThreadLabel::kPooled, ThreadType::kDefault},
        LabelCase{WorkerThreadLabel::kPooled, ThreadType::kBackground},
        LabelCase{WorkerThreadLabel::kShared, ThreadType::kDefault},
        LabelCase{WorkerThreadLabel::kShared, ThreadType::kBackground},
        LabelCase{WorkerThreadLabel::kDedicated, ThreadType::kDefault},
        LabelCase{WorkerThreadLabel::kDedicated, ThreadType::kBackground},
        LabelCase{WorkerThreadLabel::kSharedCom, ThreadType::kDefault},
        LabelCase{WorkerThreadLabel::kSharedCom, ThreadType::kBackground},
        LabelCase{WorkerThreadLabel::kDedicatedCom, ThreadType::kDefault},
        LabelCase{WorkerThreadLabel::kDedicatedCom, ThreadType::kBackground}));

TEST_F(WorkerThreadTest, BackgroundWorkerRunsAtDefaultTypeAfterShutdownStarts) {
  SharedRef<WorkerThread> worker = MakeWorker(ThreadType::kBackground);
  // GetThreadPriority returns this value only on failure, so it can mark a priority not recorded
  // yet. If the call did fail, the wait below would time out and fail the test.
  std::atomic<int> before{THREAD_PRIORITY_ERROR_RETURN};
  std::atomic<int> after{THREAD_PRIORITY_ERROR_RETURN};
  auto record = [](std::atomic<int>* priority) {
    priority->store(::GetThreadPriority(::GetCurrentThread()));
  };
  delegate_->AddTaskSource(MakeAdmittedTaskSource(tracker_, TaskAttributes(),
                                                  BindOnce(record, &before)));
  ASSERT_TRUE(worker->Start());
  worker->WakeUp();
  ASSERT_TRUE(
      WaitUntil([&] { return before.load() != THREAD_PRIORITY_ERROR_RETURN; }));
  EXPECT_LT(before.load(), THREAD_PRIORITY_NORMAL);

  // Admitted first, it keeps shutdown from completing (which would end the
  // worker's loop); handed to the worker only once shutdown has started,
  // for a worker still awake after the first task would otherwise take it
  // at once, at the background type.
  AdmittedTaskSource blocking =
      MakeAdmittedTaskSource(tracker_,
                             TaskAttributes().WithShutdownBehaviour(
                                 TaskShutdownBehaviour::kBlockShutdown),
                             BindOnce(record, &after));
  tracker_.StartShutdown();
  delegate_->AddTaskSource(std::move(blocking));
  worker->WakeUp();
  ASSERT_TRUE(
      WaitUntil([&] { return after.load() != THREAD_PRIORITY_ERROR_RETURN; }));
  EXPECT_EQ(after.load(), THREAD_PRIORITY_NORMAL);
  // Called only after the blocking task has run: shutdown cannot complete before such a task does,
  // and one that this thread had not yet queued would never finish.
  tracker_.CompleteShutdown();
  worker->JoinForTesting();
}

// The task itself calls the raise, so each priority is read on the thread it was meant for, right
// after the call. The order is started, StartShutdown(), shutdown_started, second raise.
TEST_F(WorkerThreadTest, BlockedBackgroundTaskIsRaisedOnceShutdownStarted) {
  SharedRef<WorkerThread> worker = MakeWorker(ThreadType::kBackground);
  WorkerThread* const raw = worker.get();
  std::atomic<bool> started{false};
  std::atomic<bool> shutdown_started{false};
  std::atomic<int> before{THREAD_PRIORITY_ERROR_RETURN};
  std::atomic<int> raised{THREAD_PRIORITY_ERROR_RETURN};
  delegate_->AddTaskSource(MakeAdmittedTaskSource(
      tracker_,
      TaskAttributes().WithShutdownBehaviour(
          TaskShutdownBehaviour::kBlockShutdown),
      BindOnce(
          [](WorkerThread* worker, std::atomic<bool>* started,
             std::atomic<bool>* shutdown_started, std::atomic<int>* before,
             std::atomic<int>* raised) {
            // Raising before shutdown does nothing.
            worker->RaiseForShutdownIfBlocked();
            before->store(::GetThreadPriority(::GetCurrentThread()));
            started->store(true);
            // Keeps the task, and with it the worker, busy across the start of shutdown; the
            // priority can then change only through the raise, not through the worker's loop
            // between tasks.
            while (!shutdown_started->load()) {
              PlatformThread::Sleep(Milliseconds(1));
            }
            worker->RaiseForShutdownIfBlocked();
            raised->store(::GetThreadPriority(::GetCurrentThread()));
          },
          raw, &started, &shutdown_started, &before, &raised)));
  ASSERT_TRUE(worker->Start());
  worker->WakeUp();
  ASSERT_TRUE(WaitUntil([&] { return started.load(); }));
  tracker_.StartShutdown();
  // Set after StartShutdown() has returned. Set earlier, the second raise could come before
  // shutdown and do nothing, and raised would hold the background priority.
  shutdown_started.store(true);
  ASSERT_TRUE(
      WaitUntil([&] { return raised.load() != THREAD_PRIORITY_ERROR_RETURN; }));
  EXPECT_LT(before.load(), THREAD_PRIORITY_NORMAL);
  EXPECT_EQ(raised.load(), THREAD_PRIORITY_NORMAL);
  tracker_.CompleteShutdown();
  worker->JoinForTesting();
}

// Waits are recorded instead of slept; the purge delay is fixed.
class RecordingWaitDelegate : public TestWorkerDelegate {
 public:
  RecordingWaitDelegate(TimeDelta sleep, TimeDelta purge, bool signalled)
      : sleep_(sleep), purge_(purge), signalled_(signalled) {}

  TimeDelta GetSleepTimeout() override { return sleep_; }
  TimeDelta GetSleepDurationBeforePurge(TimeTicks now) override {
    return purge_;
  }
  // True stands for a signal, false for a wait that ran its full time; one instance gives the same
  // answer to each wait.
  bool TimedWait(TimeDelta timeout) override {
    waits.push_back(timeout);
    return signalled_;
  }

  std::vector<TimeDelta> waits;

 private:
  const TimeDelta sleep_;
  const TimeDelta purge_;
  const bool signalled_;
};

// Of 33 s, the first 5 s lead up to the purge; as that wait times out, the remaining 33 - 5 = 28 s
// follow as a second wait.
TEST(WorkerDelegateTest, SleepIsSplitAtThePurgePoint) {
  RecordingWaitDelegate delegate(Seconds(33), Seconds(5), false);
  delegate.WaitForWork();
  EXPECT_EQ(delegate.waits, (std::vector<TimeDelta>{Seconds(5), Seconds(28)}));
}

// Taking the 60 s already slept from an unlimited sleep must leave it unlimited, so the second
// wait is Max() and not a long finite time.
TEST(WorkerDelegateTest, UnlimitedSleepGoesOnUnlimitedAfterThePurge) {
  RecordingWaitDelegate delegate(TimeDelta::Max(), Seconds(60), false);
  delegate.WaitForWork();
  EXPECT_EQ(delegate.waits,
            (std::vector<TimeDelta>{Seconds(60), TimeDelta::Max()}));
}

TEST(WorkerDelegateTest, WakeUpBeforeThePurgeEndsTheWait) {
  RecordingWaitDelegate delegate(TimeDelta::Max(), Seconds(60), true);
  delegate.WaitForWork();
  EXPECT_EQ(delegate.waits, (std::vector<TimeDelta>{Seconds(60)}));
}

TEST(WorkerDelegateTest, SleepingPastThePurgePointEmptiesTheAllocatorCache) {
  // A cache index holds one root for the whole process.
  static partition_alloc::PartitionRoot* const root = [] {
    partition_alloc::PartitionRootOptions options;
    options.thread_cache = true;
    options.thread_cache_index = 3;
    return new partition_alloc::PartitionRoot(options);
  }();
  // A thread cache belongs to one thread, so a fresh thread starts without blocks cached by other
  // tests.
  std::thread([] {
    for (bool signalled : {true, false}) {
      // The freed blocks land in this thread's cache. Checking below that it holds bytes before
      // the wait makes an empty cache afterwards evidence of the purge.
      partition_alloc::PartitionRoot::Free(root->Alloc(64));
      partition_alloc::PartitionRoot::Free(root->Alloc(64));
      partition_alloc::ThreadCache* cache =
          partition_alloc::ThreadCache::Get(3);
      ASSERT_NE(cache, nullptr);
      EXPECT_GT(cache->cached_bytes(), 0u);
      RecordingWaitDelegate delegate(Seconds(33), Seconds(5), signalled);
      delegate.WaitForWork();
      // A wake-up before the purge point keeps the cache.
      EXPECT_EQ(cache->cached_bytes() == 0, !signalled);
    }
  }).join();
}

TEST(WorkerDelegateTest, SleepShorterThanThePurgeDelayWaitsOnce) {
  RecordingWaitDelegate delegate(Seconds(1), Seconds(5), false);
  delegate.WaitForWork();
  EXPECT_EQ(delegate.waits, (std::vector<TimeDelta>{Seconds(1)}));
}

TEST(WorkerDelegateTest, PurgeWaitsAMinuteAtFirstThenASecondOnWholeSeconds) {
  // The time of the first sleep is shared by the process, not held by a delegate; a value left by
  // another test would shift the minute measured here.
  ResetFirstWorkerSleepForTesting();
  TestWorkerDelegate delegate;
  // This is 1000.3 s. Adding 60 s gives 1060.3, rounded up to 1061, hence a wait of 60.7 s. The
  // first call also fixes the start of the minute, so the order of the calls matters.
  const TimeTicks first = TimeTicks() + Milliseconds(1000300);
  // The first minute after the first sleep: the next whole second 60 s on.
  EXPECT_EQ(delegate.GetSleepDurationBeforePurge(first), Milliseconds(60700));
  EXPECT_EQ(delegate.GetSleepDurationBeforePurge(first + Seconds(59)),
            Milliseconds(60700));
  // At exactly 60 s the long delay still applies: 1060.3 + 60 rounds up to 1121, again 60.7 s on.
  // One second later the short one does: 1061.3 + 1 rounds up to 1063, 1.7 s on.
  EXPECT_EQ(delegate.GetSleepDurationBeforePurge(first + Seconds(60)),
            Milliseconds(60700));
  // Afterwards: the next whole second at least 1 s on.
  EXPECT_EQ(delegate.GetSleepDurationBeforePurge(first + Seconds(61)),
            Milliseconds(1700));
  // A time already on a whole second stays there.
  EXPECT_EQ(delegate.GetSleepDurationBeforePurge(TimeTicks() + Seconds(2000)),
            Seconds(1));
  ResetFirstWorkerSleepForTesting();
}

}  // namespace
}  // namespace base::internal
