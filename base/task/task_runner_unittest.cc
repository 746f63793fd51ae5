/*
 * Tests the runner helpers on sequences that advance only when told to, so each step of a post, a
 * reply or a deletion can be checked separately. The fixture gives two such sequences sharing one
 * clock, plus a runner that refuses posts; runner scopes decide which sequence a reply returns to.
 * Destruction is tracked by objects that record the thread they die on. The last tests use a
 * recording runner instead, to check the default implementations in SequenceTaskRunner without any
 * real queue.
 */
#include "base/task/task_runner.h"

#include <memory>
#include <thread>
#include <vector>

#include "base/functional/bind.h"
#include "base/memory/ref_counted_delete_on_sequence.h"
#include "base/task/current_task_runner.h"
#include "base/task/sequence_manager/sequence_manager_test_support.h"
#include "base/test/check_death.h"
#include "base/threading/platform_thread.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using sequence_manager::QueueCreationSpec;
using sequence_manager::TaskQueueHandle;
using sequence_manager::test::ManualSequence;
using sequence_manager::test::TestTickClock;

// Records where it dies.
class DeathRecorder {
 public:
  explicit DeathRecorder(PlatformThreadId* died_on) : died_on_(died_on) {}
  ~DeathRecorder() { *died_on_ = PlatformThread::CurrentThreadId(); }

 private:
  PlatformThreadId* died_on_;
};

class TaskRunnerTest : public testing::Test {
 protected:
  // A runner whose queue is gone: it refuses every post.
  SharedRef<SingleThreadTaskRunner> RefusingRunner() {
    TaskQueueHandle queue =
        origin_.manager()->MakeTaskQueue(QueueCreationSpec(4));
    SharedRef<SingleThreadTaskRunner> runner = queue->DefaultRunner();
    // The runner stays referenced while its queue goes away, which is what makes it refuse.
    queue.reset();
    return runner;
  }

  TestTickClock clock_;
  // Both sequences are given the address of `clock_`, so the clock is declared first and destroyed
  // last.
  ManualSequence origin_{&clock_};
  ManualSequence target_{&clock_};
};

TEST_F(TaskRunnerTest, ReplyRunsOnThePostingSequenceAfterTheTask) {
  std::vector<std::string> events;
  {
    // The scope is needed only for the post itself: the relay stores the origin runner at that
    // moment, so the reply still finds its way back after the scope has ended.
    SingleThreadRunnerScope scope(origin_.runner());
    ASSERT_TRUE(target_.runner()->PostTaskAndReply(
        FROM_HERE,
        BindOnce([](std::vector<std::string>* e) { e->push_back("task"); },
                 &events),
        BindOnce([](std::vector<std::string>* e) { e->push_back("reply"); },
                 &events)));
  }
  // Nothing has reached the origin yet, because the reply is posted by the task and not together
  // with it. Hence the counts 0, then 1 on the target, then 1 on the origin.
  EXPECT_EQ(origin_.RunUntilIdle(), 0);
  EXPECT_EQ(target_.RunUntilIdle(), 1);
  EXPECT_EQ(events, (std::vector<std::string>{"task"}));
  EXPECT_EQ(origin_.RunUntilIdle(), 1);
  EXPECT_EQ(events, (std::vector<std::string>{"task", "reply"}));
  EXPECT_EQ(target_.RunUntilIdle() + origin_.RunUntilIdle(), 0);
}

TEST_F(TaskRunnerTest, ResultReachesTheReply) {
  int result = 0;
  {
    SingleThreadRunnerScope scope(origin_.runner());
    // The task writes 42 into a holder owned by the reply. Both callbacks sit in the same relay,
    // so the holder is alive while the task runs.
    target_.runner()->PostTaskAndReplyWithResult(
        FROM_HERE, BindOnce([] { return 42; }),
        BindOnce([](int* out, int value) { *out = value; }, &result));
  }
  target_.RunUntilIdle();
  origin_.RunUntilIdle();
  EXPECT_EQ(result, 42);
}

TEST_F(TaskRunnerTest, ReplyWithoutACurrentSequenceCrashesWhenAccepted) {
  // The post is accepted but there is no current runner to reply to, which trips the check made
  // after posting.
  EXPECT_CHECK_DEATH(target_.runner()->PostTaskAndReply(FROM_HERE, BindOnce([] {}),
                                                  BindOnce([] {})));
}

TEST_F(TaskRunnerTest, RefusedReplyPostWithoutASequenceReturnsFalse) {
  // Same missing reply sequence, but the refusal comes first and no reply is owed, so the call
  // reports false and does not crash.
  EXPECT_FALSE(RefusingRunner()->PostTaskAndReply(FROM_HERE, BindOnce([] {}),
                                                  BindOnce([] {})));
}

TEST_F(TaskRunnerTest, RefusedTaskDiesOnTheReplySequence) {
  SharedRef<SingleThreadTaskRunner> refusing = RefusingRunner();
  PlatformThreadId task_died_on = kInvalidThreadId;
  PlatformThreadId reply_died_on = kInvalidThreadId;
  PlatformThreadId poster_id = kInvalidThreadId;
  bool posted = true;
  std::thread poster([&] {
    poster_id = PlatformThread::CurrentThreadId();
    // The posting thread runs in the origin sequence's name.
    SequencedRunnerScope scope(origin_.runner());
    // The refusal destroys the relay on the poster thread. Its reply runner belongs to the origin,
    // whose sequence does not run on that thread, so the relay is sent there with DeleteSoon and
    // nothing has died by the time of the join.
    posted = refusing->PostTaskAndReply(
        FROM_HERE,
        BindOnce([](std::unique_ptr<DeathRecorder>) {},
                 std::make_unique<DeathRecorder>(&task_died_on)),
        BindOnce([](std::unique_ptr<DeathRecorder>) {},
                 std::make_unique<DeathRecorder>(&reply_died_on)));
  });
  poster.join();
  EXPECT_FALSE(posted);
  EXPECT_EQ(task_died_on, kInvalidThreadId);
  EXPECT_EQ(reply_died_on, kInvalidThreadId);
  // The single task is the relay's deletion; it destroys both the task and the reply on this
  // thread.
  EXPECT_EQ(origin_.RunUntilIdle(), 1);
  EXPECT_EQ(task_died_on, PlatformThread::CurrentThreadId());
  EXPECT_EQ(reply_died_on, PlatformThread::CurrentThreadId());
  EXPECT_NE(poster_id, PlatformThread::CurrentThreadId());
}

TEST_F(TaskRunnerTest, DeleteSoonDeletesWhenTheSequenceRuns) {
  PlatformThreadId died_on = kInvalidThreadId;
  auto* object = new DeathRecorder(&died_on);
  EXPECT_TRUE(origin_.runner()->DeleteSoon(FROM_HERE, object));
  EXPECT_EQ(died_on, kInvalidThreadId);
  EXPECT_EQ(origin_.RunUntilIdle(), 1);
  EXPECT_EQ(died_on, PlatformThread::CurrentThreadId());
}

TEST_F(TaskRunnerTest, RefusedDeleteSoonLeavesTheObjectAlive) {
  PlatformThreadId died_on = kInvalidThreadId;
  auto object = std::make_unique<DeathRecorder>(&died_on);
  // Passes the raw pointer and keeps ownership: a refused post deletes nothing, so the unique_ptr
  // still has to free the object. `died_on` is declared earlier and outlives that final write.
  EXPECT_FALSE(RefusingRunner()->DeleteSoon(FROM_HERE, object.get()));
  EXPECT_EQ(died_on, kInvalidThreadId);
}

// Sets a flag on deletion. The destructor is private and the base a friend, so deletion has to go
// through the reference count and its choice of sequence.
class OnSequence : public RefCountedDeleteOnSequence<OnSequence> {
 public:
  OnSequence(SharedRef<SequenceTaskRunner> runner, bool* deleted)
      : RefCountedDeleteOnSequence<OnSequence>(std::move(runner)),
        deleted_(deleted) {}

 private:
  friend class RefCountedDeleteOnSequence<OnSequence>;
  ~OnSequence() { *deleted_ = true; }
  bool* deleted_;
};

TEST_F(TaskRunnerTest, LastReleaseOnItsSequenceDeletesAtOnce) {
  bool deleted = false;
  SharedRef<OnSequence> object(new OnSequence(origin_.runner(), &deleted));
  // This thread is the one that runs the origin sequence, so the deletion happens inside the reset
  // and no RunUntilIdle is needed.
  object.reset();
  EXPECT_TRUE(deleted);
}

TEST_F(TaskRunnerTest, LastReleaseElsewhereDeletesLaterOnItsSequence) {
  bool deleted = false;
  SharedRef<OnSequence> object(new OnSequence(origin_.runner(), &deleted));
  // The last reference is dropped on a foreign thread, so the deletion becomes one task on the
  // origin and the flag stays false until that sequence runs.
  std::thread releaser([&] { object.reset(); });
  releaser.join();
  EXPECT_FALSE(deleted);
  EXPECT_EQ(origin_.RunUntilIdle(), 1);
  EXPECT_TRUE(deleted);
}

TEST_F(TaskRunnerTest, NestedScopesRestoreTheOuterRunner) {
  EXPECT_FALSE(HasCurrentSequencedTaskRunner());
  {
    SingleThreadRunnerScope outer(origin_.runner());
    EXPECT_EQ(CurrentSingleThreadTaskRunner().get(), origin_.runner().get());
    EXPECT_EQ(CurrentSequencedTaskRunner().get(), origin_.runner().get());
    {
      // Replaces the sequenced runner alone: inside, the two lookups disagree, the single-thread
      // one still naming the origin. Leaving the scope must bring the outer runner back.
      SequencedRunnerScope inner(target_.runner(),
                                 SequencedRunnerScope::Override::kOverride);
      EXPECT_EQ(CurrentSequencedTaskRunner().get(), target_.runner().get());
      EXPECT_EQ(CurrentSingleThreadTaskRunner().get(), origin_.runner().get());
    }
    EXPECT_EQ(CurrentSequencedTaskRunner().get(), origin_.runner().get());
  }
  EXPECT_FALSE(HasCurrentSequencedTaskRunner());
  EXPECT_FALSE(HasCurrentSingleThreadTaskRunner());
}

TEST_F(TaskRunnerTest, CheckedScopeOverAnotherRunnerCrashes) {
  SequencedRunnerScope outer(origin_.runner());
  // Without kOverride, a scope may not replace a different current runner.
  EXPECT_CHECK_DEATH(SequencedRunnerScope inner(target_.runner()));
}

TEST_F(TaskRunnerTest, CurrentRunnerWithoutAScopeCrashes) {
  EXPECT_CHECK_DEATH(CurrentSequencedTaskRunner());
  EXPECT_CHECK_DEATH(CurrentSingleThreadTaskRunner());
}

// Takes every post with its delay; runs them on request.
class RecordingRunner : public SequenceTaskRunner {
 public:
  // Keeps the task even when `accept` is false, so a refused task stays alive until the test
  // clears the list.
  bool PostDelayedTask(const Location&,
                       OnceClosure task,
                       TimeDelta delay) override {
    delays.push_back(delay);
    tasks.push_back(std::move(task));
    return accept;
  }
  bool PostNonNestableDelayedTask(const Location& from_here,
                                  OnceClosure task,
                                  TimeDelta delay) override {
    return PostDelayedTask(from_here, std::move(task), delay);
  }
  // Claims the calling thread as its own sequence, whichever thread that is.
  bool RunsTasksInCurrentSequence() const override { return true; }

  std::vector<TimeDelta> delays;
  std::vector<OnceClosure> tasks;
  bool accept = true;

 private:
  ~RecordingRunner() override = default;
};

TEST(SequenceTaskRunnerDefaultsTest, PostAtTurnsTheRunTimeIntoADelay) {
  SharedRef<RecordingRunner> runner(new RecordingRunner);
  // A null run time stands for now and must arrive as exactly zero, not as the distance from the
  // clock's origin.
  runner->PostDelayedTaskAt(FROM_HERE, BindOnce([] {}), TimeTicks(),
                            RunTimePolicy::kPrecise);
  runner->PostDelayedTaskAt(FROM_HERE, BindOnce([] {}),
                            TimeTicks::Now() - Seconds(5),
                            RunTimePolicy::kFlexibleLate);
  ASSERT_EQ(runner->delays.size(), 2u);
  EXPECT_TRUE(runner->delays[0].is_zero());
  // The elapsed time is passed on as a negative delay of roughly -5 s, without clamping.
  EXPECT_TRUE(runner->delays[1].is_negative());
}

TEST(SequenceTaskRunnerDefaultsTest, CancelledHandleKeepsTheTaskFromRunning) {
  SharedRef<RecordingRunner> runner(new RecordingRunner);
  int runs = 0;
  DelayedTaskHandle cancelled = runner->PostCancelableDelayedTask(
      FROM_HERE, BindOnce([](int* runs) { ++*runs; }, &runs), Seconds(1));
  DelayedTaskHandle kept = runner->PostCancelableDelayedTask(
      FROM_HERE, BindOnce([](int* runs) { ++*runs; }, &runs), Seconds(1));
  EXPECT_TRUE(cancelled.IsValid());
  cancelled.CancelTask();
  EXPECT_FALSE(cancelled.IsValid());
  for (OnceClosure& task : runner->tasks) {
    // Both wrapped closures are run, the cancelled one too. It finds its weak reference
    // invalidated and returns, so `runs` ends at 1; the other invalidates its handle just before
    // running its task.
    std::move(task).Run();
  }
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(kept.IsValid());
}

TEST(SequenceTaskRunnerDefaultsTest,
     RefusedCancelablePostGivesAnInvalidHandle) {
  SharedRef<RecordingRunner> runner(new RecordingRunner);
  runner->accept = false;
  DelayedTaskHandle handle =
      runner->PostCancelableDelayedTask(FROM_HERE, BindOnce([] {}), Seconds(1));
  // The refusing runner drops what it was given.
  runner->tasks.clear();
  // Clearing the list destroyed the closure with the last weak reference to the delegate, and that
  // alone makes the handle invalid.
  EXPECT_FALSE(handle.IsValid());
}

}  // namespace
}  // namespace base
