/*
 * Drives a TaskTracker through posting, registration, running and shutdown without a thread pool:
 * the test itself plays both the poster and the worker. Most tests wrap one task in a Sequence,
 * obtain an AdmittedTaskSource for it from the tracker, start shutdown before or while the task
 * runs, and check whether the task ran and whether shutdown waited for it. Plain helper threads
 * are used only where something must block, such as a task held open on an event, CompleteShutdown
 * or FlushForTesting. The remaining tests cover admission, numbering, the can-run policy, the
 * thread state a task sees, and flushing.
 */
#include "base/task/thread_pool/task_tracker.h"

#include <atomic>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/block_shutdown_fizzle_scope.h"
#include "base/task/task_runner.h"
#include "base/threading/platform_thread.h"
#include "base/threading/sequence_token.h"
#include "base/threading/thread.h"
#include "base/threading/thread_restrictions.h"
#include "gtest/gtest.h"

namespace base::internal {
namespace {

// Used where a test expects something to stay blocked, so a passing check costs the full 150 ms.
// Waits that are expected to succeed have no limit, which keeps them independent of machine speed.
constexpr TimeDelta kShortWait = Milliseconds(150);

TaskAttributes WithBehaviour(TaskShutdownBehaviour behaviour) {
  return TaskAttributes().WithShutdownBehaviour(behaviour);
}

// The zero delay matters: delayed tasks are treated differently once shutdown has started, so
// tests about those call MakePoolTask with a delay themselves.
PoolTask ImmediateTask(OnceClosure callback) {
  return MakePoolTask(FROM_HERE, std::move(callback), TimeTicks::Now(),
                      TimeDelta());
}

// Flags its destruction.
struct Flag {
  explicit Flag(std::atomic<bool>* destroyed) : destroyed(destroyed) {}
  // Clears the source's pointer, so moving a Flag into and through a bound callback reports
  // nothing. Only the instance that still holds the pointer stores true when it dies.
  Flag(Flag&& other) noexcept
      : destroyed(std::exchange(other.destroyed, nullptr)) {}
  ~Flag() {
    if (destroyed) {
      destroyed->store(true);
    }
  }
  std::atomic<bool>* destroyed;
};

// A task that says it started, then waits for `release`.
OnceClosure SignalThenWait(WaitableEvent* started, WaitableEvent* release) {
  return BindOnce(
      [](WaitableEvent* started, WaitableEvent* release) {
        started->Signal();
        // Pool tasks with default traits run with sync primitives disallowed, as
        // TaskRunsWithItsPriorityTokenAndRestrictions shows, so the wait needs this exemption.
        ScopedAllowBaseSyncPrimitives allow;
        release->Wait(FROM_HERE);
      },
      Unretained(started), Unretained(release));
}

class TaskTrackerTest : public testing::Test {
 public:
  // Posts `callback` into a new sequence of `attributes` and registers it;
  // empty when the tracker refuses.
  AdmittedTaskSource PostAndRegister(const TaskAttributes& attributes,
                                     OnceClosure callback) {
    auto sequence = MakeSharedRef<Sequence>(
        attributes, nullptr, TaskSourceExecutionMode::kParallel, 2, false);
    PoolTask task = ImmediateTask(std::move(callback));
    // Passed by pointer because admission writes the sequence number into the task; it therefore
    // has to come before the task is moved into the sequence.
    if (!tracker_.WillPostTask(&task, attributes.shutdown_behaviour())) {
      LeakRefusedTask(std::move(task));
      return AdmittedTaskSource();
    }
    // Stays open over marking, registration and push, and ends on return, before the caller can
    // run the source. If registration is refused, the task is not pushed and is destroyed with
    // this function's locals.
    Sequence::Transaction transaction = sequence->BeginTransaction();
    transaction.MarkQueued();
    AdmittedTaskSource admitted = tracker_.RegisterTaskSource(sequence);
    if (admitted) {
      transaction.PushTask(std::move(task));
    }
    return admitted;
  }

  // Runs the source's task on `worker` and returns once it signalled
  // `started`.
  void StartRunning(Thread& worker,
                    AdmittedTaskSource source,
                    WaitableEvent& started) {
    ASSERT_TRUE(worker.Start());
    // Ownership of the source moves into the closure, so the worker thread is the one that gives
    // it up after the run.
    worker.task_runner()->PostTask(
        FROM_HERE,
        BindOnce(&TaskTrackerTest::Run, Unretained(this), std::move(source)));
    ScopedAllowBaseSyncPrimitives allow;
    // Once this returns, the task is past the tracker's may-it-run check. A StartShutdown that
    // follows therefore meets a running task and not a queued one.
    started.Wait(FROM_HERE);
  }

  // Runs the source's next task; the source goes away when it is empty.
  void Run(AdmittedTaskSource source) {
    source->BeginRun();
    AdmittedTaskSource back = tracker_.RunAndPopNextTask(std::move(source));
    // Holds because the sources used here contain one task: whether that task ran or was cleared,
    // nothing is left to queue again. A source with a second runnable task would come back and
    // fail here.
    EXPECT_FALSE(back);
  }

  // Runs CompleteShutdown on a thread and says when it returned.
  class AsyncCompleteShutdown {
   public:
    // The call needs its own thread because it blocks while the test thread goes on to finish the
    // very work it waits for.
    explicit AsyncCompleteShutdown(TaskTracker* tracker)
        : thread_("CompleteShutdown") {
      CHECK(thread_.Start());
      thread_.task_runner()->PostTask(
          FROM_HERE, BindOnce(
                         [](TaskTracker* tracker, WaitableEvent* done) {
                           tracker->CompleteShutdown();
                           done->Signal();
                         },
                         Unretained(tracker), Unretained(&done_)));
    }
    // Joins the thread, so it blocks until CompleteShutdown has returned. A test must finish or
    // release the blocking task before this object leaves scope, or it hangs here. The join also
    // keeps `done_` alive for the posted closure.
    ~AsyncCompleteShutdown() { thread_.Stop(); }
    bool ReturnedWithin(TimeDelta wait) {
      ScopedAllowBaseSyncPrimitives allow;
      return done_.TimedWait(wait, FROM_HERE);
    }

   private:
    WaitableEvent done_;
    Thread thread_;
  };

  // The framework builds a new fixture for each test, so a shutdown started in one test does not
  // carry over into the next.
  TaskTracker tracker_;
};

TEST_F(TaskTrackerTest, ShutdownWithNothingBlockingCompletesAtOnce) {
  // With no blocking item counted, starting shutdown is enough to complete it, so CompleteShutdown
  // can be called on the test thread without hanging.
  tracker_.StartShutdown();
  EXPECT_TRUE(tracker_.IsShutdownComplete());
  tracker_.CompleteShutdown();
  EXPECT_TRUE(tracker_.HasShutdownStarted());
}

// In the tracker's state word a blocking item counts 2 and the start of shutdown sets bit 0: the
// value is 2 after registration, 3 after StartShutdown, and 1 once the task is done, which signals
// the shutdown event.
TEST_F(TaskTrackerTest, QueuedBlockShutdownTaskRunsAndHoldsShutdownUntilDone) {
  std::atomic<bool> ran{false};
  AdmittedTaskSource source =
      PostAndRegister(WithBehaviour(TaskShutdownBehaviour::kBlockShutdown),
                      BindOnce([](std::atomic<bool>* ran) { ran->store(true); },
                               Unretained(&ran)));
  ASSERT_TRUE(source);
  tracker_.StartShutdown();
  EXPECT_FALSE(tracker_.IsShutdownComplete());
  AsyncCompleteShutdown complete(&tracker_);
  EXPECT_FALSE(complete.ReturnedWithin(kShortWait));
  Run(std::move(source));
  EXPECT_TRUE(ran.load());
  EXPECT_TRUE(complete.ReturnedWithin(TimeDelta::Max()));
}

// The Flag bound into the callback separates discarding from merely not running: `destroyed` turns
// true only when the closure itself is destroyed.
TEST_F(TaskTrackerTest, QueuedSkipOnShutdownTaskIsDiscardedAndNeverBlocks) {
  std::atomic<bool> ran{false};
  std::atomic<bool> destroyed{false};
  AdmittedTaskSource source = PostAndRegister(
      WithBehaviour(TaskShutdownBehaviour::kSkipOnShutdown),
      BindOnce([](std::atomic<bool>* ran, Flag) { ran->store(true); },
               Unretained(&ran), Flag(&destroyed)));
  ASSERT_TRUE(source);
  tracker_.StartShutdown();
  // Not started: shutdown does not wait for it.
  EXPECT_TRUE(tracker_.IsShutdownComplete());
  // The discard happens here, when a worker would take the source, and not in StartShutdown.
  Run(std::move(source));
  EXPECT_FALSE(ran.load());
  EXPECT_TRUE(destroyed.load());
}

// Counterpart of the queued case above: a skip-on-shutdown task that has already started holds
// shutdown back just like a blocking one.
TEST_F(TaskTrackerTest, RunningSkipOnShutdownTaskDelaysShutdownUntilItReturns) {
  WaitableEvent started;
  WaitableEvent release;
  AdmittedTaskSource source =
      PostAndRegister(WithBehaviour(TaskShutdownBehaviour::kSkipOnShutdown),
                      SignalThenWait(&started, &release));
  ASSERT_TRUE(source);
  Thread worker("SkipWorker");
  StartRunning(worker, std::move(source), started);
  tracker_.StartShutdown();
  AsyncCompleteShutdown complete(&tracker_);
  EXPECT_FALSE(complete.ReturnedWithin(kShortWait));
  // Has to come before `complete` is destroyed, since its destructor joins a thread that is
  // waiting for this task.
  release.Signal();
  EXPECT_TRUE(complete.ReturnedWithin(TimeDelta::Max()));
  worker.Stop();
}

TEST_F(TaskTrackerTest, ContinueOnShutdownTaskIsDiscardedOrNotWaitedFor) {
  std::atomic<bool> queued_ran{false};
  AdmittedTaskSource queued =
      PostAndRegister(WithBehaviour(TaskShutdownBehaviour::kContinueOnShutdown),
                      BindOnce([](std::atomic<bool>* ran) { ran->store(true); },
                               Unretained(&queued_ran)));
  WaitableEvent started;
  WaitableEvent release;
  AdmittedTaskSource running =
      PostAndRegister(WithBehaviour(TaskShutdownBehaviour::kContinueOnShutdown),
                      SignalThenWait(&started, &release));
  ASSERT_TRUE(queued);
  ASSERT_TRUE(running);
  Thread worker("ContinueWorker");
  // Only one of the two sources is started; the other stays queued, so a single shutdown covers
  // both states.
  StartRunning(worker, std::move(running), started);
  tracker_.StartShutdown();
  // Nobody waits for the running one.
  tracker_.CompleteShutdown();
  // Taken after shutdown has completed, so the task is dropped without being run.
  Run(std::move(queued));
  EXPECT_FALSE(queued_ran.load());
  // Signalled only now, so the CompleteShutdown above returned while the task was still waiting;
  // had it waited for the task, the test would hang there.
  release.Signal();
  worker.Stop();
}

struct PostAfterShutdownCase {
  TaskShutdownBehaviour behaviour;
  bool delayed;
  bool accepted;
};

// Only an immediate block-shutdown task still gets in. A delay is enough to have the same
// behaviour refused, as the last two rows show.
TEST_F(TaskTrackerTest, PostsAfterShutdownStartedFollowTheirBehaviour) {
  const PostAfterShutdownCase cases[] = {
      {TaskShutdownBehaviour::kContinueOnShutdown, false, false},
      {TaskShutdownBehaviour::kSkipOnShutdown, false, false},
      {TaskShutdownBehaviour::kBlockShutdown, false, true},
      {TaskShutdownBehaviour::kBlockShutdown, true, false},
  };
  tracker_.StartShutdown();
  for (const PostAfterShutdownCase& c : cases) {
    // The one-second delay is not waited out: the tasks are only offered for admission and do not
    // enter a source.
    PoolTask task = MakePoolTask(FROM_HERE, BindOnce([] {}), TimeTicks::Now(),
                                 c.delayed ? Seconds(1) : TimeDelta());
    EXPECT_EQ(c.accepted, tracker_.WillPostTask(&task, c.behaviour))
        << TaskShutdownBehaviourToString(c.behaviour) << " " << c.delayed;
    LeakRefusedTask(std::move(task));
  }
}

// The same task is offered twice after shutdown has started, first inside the scope and then
// outside it, so the scope alone accounts for the different answers.
TEST_F(TaskTrackerTest, BlockShutdownPostInsideFizzleScopeIsRefused) {
  SetBlockShutdownFizzleEnabled(true);
  tracker_.StartShutdown();
  PoolTask task = ImmediateTask(BindOnce([] {}));
  {
    BlockShutdownFizzleScope fizzle;
    EXPECT_FALSE(
        tracker_.WillPostTask(&task, TaskShutdownBehaviour::kBlockShutdown));
  }
  EXPECT_TRUE(
      tracker_.WillPostTask(&task, TaskShutdownBehaviour::kBlockShutdown));
  // The switch is not part of the fixture, so a test that turns it on has to turn it off again for
  // the tests that follow.
  SetBlockShutdownFizzleEnabled(false);
}

TEST_F(TaskTrackerTest, ContinueOnShutdownTaskRunsInsideAFizzleScope) {
  SetBlockShutdownFizzleEnabled(true);
  // Starts at -1 so that a task that did not run cannot be mistaken for one that ran with some
  // scope count.
  std::atomic<int32_t> fizzle_count{-1};
  AdmittedTaskSource source =
      PostAndRegister(WithBehaviour(TaskShutdownBehaviour::kContinueOnShutdown),
                      BindOnce(
                          [](std::atomic<int32_t>* count) {
                            count->store(BlockShutdownFizzleCount());
                          },
                          Unretained(&fizzle_count)));
  Run(std::move(source));
  EXPECT_EQ(1, fizzle_count.load());
  SetBlockShutdownFizzleEnabled(false);
}

// Registration is a gate of its own, separate from WillPostTask: the sequences here are empty and
// no task was offered, so the decision rests on the source's shutdown behaviour.
TEST_F(TaskTrackerTest, NonBlockingSourcesAreRefusedRegistrationAfterShutdown) {
  tracker_.StartShutdown();
  auto skip = MakeSharedRef<Sequence>(
      WithBehaviour(TaskShutdownBehaviour::kSkipOnShutdown), nullptr,
      TaskSourceExecutionMode::kParallel, 2, false);
  EXPECT_FALSE(tracker_.RegisterTaskSource(skip));
  auto block = MakeSharedRef<Sequence>(
      WithBehaviour(TaskShutdownBehaviour::kBlockShutdown), nullptr,
      TaskSourceExecutionMode::kParallel, 2, false);
  AdmittedTaskSource admitted = tracker_.RegisterTaskSource(block);
  EXPECT_TRUE(admitted);
  // One and not two: the refused skip-on-shutdown source left nothing behind in the count.
  EXPECT_EQ(1, tracker_.num_incomplete_task_sources_for_testing());
  // Dropping the admission unregisters the source even though it was not run, which brings the
  // count from 1 back to 0.
  admitted.Reset();
  EXPECT_EQ(0, tracker_.num_incomplete_task_sources_for_testing());
}

TEST_F(TaskTrackerTest, PostedTasksAreNumberedInPostingOrder) {
  // Starting below zero makes the first comparison demand a number of at least 0. The checks ask
  // for increasing numbers, not consecutive ones.
  int32_t previous = -1;
  for (int i = 0; i < 5; ++i) {
    PoolTask task = ImmediateTask(BindOnce([] {}));
    ASSERT_TRUE(
        tracker_.WillPostTask(&task, TaskShutdownBehaviour::kSkipOnShutdown));
    EXPECT_GT(task.sequence_num, previous);
    previous = task.sequence_num;
  }
}

// Probes the edges of each policy: the default admits even best-effort, foreground-only stops
// best-effort but not user-visible, and none stops even user-blocking.
TEST_F(TaskTrackerTest, CanRunPolicyDecidesWhichPrioritiesRun) {
  EXPECT_TRUE(tracker_.CanRunPriority(TaskPriority::kBestEffort));
  tracker_.SetCanRunPolicy(CanRunPolicy::kForegroundOnly);
  EXPECT_FALSE(tracker_.CanRunPriority(TaskPriority::kBestEffort));
  EXPECT_TRUE(tracker_.CanRunPriority(TaskPriority::kUserVisible));
  tracker_.SetCanRunPolicy(CanRunPolicy::kNone);
  EXPECT_FALSE(tracker_.CanRunPriority(TaskPriority::kUserBlocking));
}

TEST_F(TaskTrackerTest, DelayedTaskTakenAfterShutdownStartedDoesNotRun) {
  std::atomic<bool> ran{false};
  std::atomic<bool> destroyed{false};
  auto sequence = MakeSharedRef<Sequence>(
      WithBehaviour(TaskShutdownBehaviour::kBlockShutdown), nullptr,
      TaskSourceExecutionMode::kParallel, 2, false);
  // Built by hand because PostAndRegister makes immediate tasks only. The 1 ms merely marks the
  // task as delayed; it is pushed straight into the sequence and the test does not wait for it to
  // fall due.
  PoolTask task = MakePoolTask(
      FROM_HERE,
      BindOnce([](std::atomic<bool>* ran, Flag) { ran->store(true); },
               Unretained(&ran), Flag(&destroyed)),
      TimeTicks::Now(), Milliseconds(1));
  // Accepted because shutdown has not started yet; the same post would be refused afterwards. The
  // tracker must therefore decide again when the task is taken.
  ASSERT_TRUE(
      tracker_.WillPostTask(&task, TaskShutdownBehaviour::kBlockShutdown));
  AdmittedTaskSource admitted = tracker_.RegisterTaskSource(sequence);
  {
    Sequence::Transaction transaction = sequence->BeginTransaction();
    transaction.MarkQueued();
    transaction.PushTask(std::move(task));
  }
  tracker_.StartShutdown();
  Run(std::move(admitted));
  EXPECT_FALSE(ran.load());
  EXPECT_TRUE(destroyed.load());
  // The source was registered as shutdown-blocking, so discarding its task must also release its
  // hold on shutdown.
  EXPECT_TRUE(tracker_.IsShutdownComplete());
}

TEST_F(TaskTrackerTest, TaskRunsWithItsPriorityTokenAndRestrictions) {
  struct Seen {
    // The initial values differ from the expected ones, so the checks fail if the task does not
    // run.
    TaskPriority priority = TaskPriority::kUserBlocking;
    bool blocking_disallowed = false;
    bool sync_disallowed = false;
    SequenceToken token;
  } seen;
  auto sequence = MakeSharedRef<Sequence>(
      TaskAttributes().WithPriority(TaskPriority::kUserVisible), nullptr,
      TaskSourceExecutionMode::kParallel, 2, false);
  PoolTask task = ImmediateTask(BindOnce(
      [](Seen* seen) {
        seen->priority = CurrentTaskPriority();
        seen->blocking_disallowed = IsBlockingDisallowedForCurrentThread();
        seen->sync_disallowed =
            AreBaseSyncPrimitivesDisallowedForCurrentThread();
        seen->token = CurrentSequenceToken();
      },
      Unretained(&seen)));
  ASSERT_TRUE(
      tracker_.WillPostTask(&task, TaskShutdownBehaviour::kSkipOnShutdown));
  AdmittedTaskSource admitted = tracker_.RegisterTaskSource(sequence);
  {
    Sequence::Transaction transaction = sequence->BeginTransaction();
    transaction.MarkQueued();
    transaction.PushTask(std::move(task));
  }
  Run(std::move(admitted));
  EXPECT_EQ(TaskPriority::kUserVisible, seen.priority);
  EXPECT_TRUE(seen.blocking_disallowed);
  EXPECT_TRUE(seen.sync_disallowed);
  // The test keeps its own reference to the sequence, so the token can still be read after the
  // admitted source has been consumed.
  EXPECT_TRUE(seen.token == sequence->token());
  // Outside pool tasks the thread reads user-blocking.
  EXPECT_EQ(TaskPriority::kUserBlocking, CurrentTaskPriority());
}

TEST_F(TaskTrackerTest, AsyncFlushWithNothingPendingRunsAtOnce) {
  bool flushed = false;
  // The callback runs inside this call, so the result can be checked on the next line without any
  // waiting.
  tracker_.FlushAsyncForTesting(
      BindOnce([](bool* flushed) { *flushed = true; }, Unretained(&flushed)));
  EXPECT_TRUE(flushed);
}

TEST_F(TaskTrackerTest, FlushesWaitForTheLastSourceToGo) {
  AdmittedTaskSource source =
      PostAndRegister(TaskAttributes(), BindOnce([] {}));
  bool flushed = false;
  tracker_.FlushAsyncForTesting(
      BindOnce([](bool* flushed) { *flushed = true; }, Unretained(&flushed)));
  EXPECT_FALSE(flushed);
  // FlushForTesting blocks its caller, so it needs a second thread while the test thread holds the
  // source and later runs it.
  Thread flusher("Flusher");
  ASSERT_TRUE(flusher.Start());
  WaitableEvent flush_returned;
  flusher.task_runner()->PostTask(
      FROM_HERE, BindOnce(
                     [](TaskTracker* tracker, WaitableEvent* done) {
                       tracker->FlushForTesting();
                       done->Signal();
                     },
                     Unretained(&tracker_), Unretained(&flush_returned)));
  {
    ScopedAllowBaseSyncPrimitives allow;
    EXPECT_FALSE(flush_returned.TimedWait(kShortWait, FROM_HERE));
  }
  // Drops the last registered source, which satisfies both flushes: the async callback has run by
  // the time this returns, and the flusher thread is released.
  Run(std::move(source));
  EXPECT_TRUE(flushed);
  {
    ScopedAllowBaseSyncPrimitives allow;
    flush_returned.Wait(FROM_HERE);
  }
  // `flush_returned` is declared after `flusher` and so is destroyed first; stopping here joins
  // the thread while the event it signals still exists.
  flusher.Stop();
}

}  // namespace
}  // namespace base::internal
