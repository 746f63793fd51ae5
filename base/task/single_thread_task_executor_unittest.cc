/*
 * Runs real executors, pumps and worker threads to check what SingleThreadTaskExecutor promises
 * its thread. Tests create an executor on the test's own thread, post through its runner or a
 * worker's, and drive the executor with a RunLoop whose quit closure is posted or run by the last
 * expected task. Others stop a worker thread instead, and then read what its tasks left behind.
 * Object lifetimes are observed through a Recorder, which stores the id of the thread that
 * destroys it.
 */
#include "base/task/single_thread_task_executor.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/functional/bind.h"
#include "base/message_loop/message_pump_win.h"
#include "base/run_loop.h"
#include "base/synchronization/lock.h"
#include "base/task/current_task_runner.h"
#include "base/task/sequence_manager/sequence_manager_impl.h"
#include "base/threading/platform_thread.h"
#include "base/threading/thread.h"
#include "base/time/time.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Records the thread it dies on.
struct Recorder {
  explicit Recorder(std::atomic<PlatformThreadId>* died_on)
      : died_on(died_on) {}
  ~Recorder() { *died_on = PlatformThread::CurrentThreadId(); }
  // Atomic because the destructor may store from a worker thread; the target must outlive the
  // recorder.
  std::atomic<PlatformThreadId>* died_on;
};

TEST(SingleThreadTaskExecutorTest, MakesItsRunnerCurrentAndRunsTasksInOrder) {
  EXPECT_EQ(CurrentSequenceManager(), nullptr);
  {
    SingleThreadTaskExecutor executor;
    EXPECT_EQ(CurrentSequenceManager(), executor.sequence_manager());
    EXPECT_FALSE(IsCurrentThreadUi());
    EXPECT_FALSE(IsCurrentThreadIo());
    EXPECT_EQ(CurrentSingleThreadTaskRunner().get(),
              executor.task_runner().get());
    std::vector<int> order;
    RunLoop run_loop;
    for (int i = 0; i < 3; ++i) {
      executor.task_runner()->PostTask(
          FROM_HERE,
          BindOnce([](std::vector<int>* order, int i) { order->push_back(i); },
                   &order, i));
    }
    // Posted after the three tasks, so it runs last: by the time the loop quits, `order` already
    // holds 0, 1, 2.
    executor.task_runner()->PostTask(FROM_HERE, run_loop.MakeQuitCallback());
    run_loop.Run();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  }
  // The executor's destruction must also take down the thread's current manager and runner, or a
  // later executor on this thread would find stale ones.
  EXPECT_EQ(CurrentSequenceManager(), nullptr);
  EXPECT_FALSE(HasCurrentSingleThreadTaskRunner());
}

// The pump learns which completion port serves its thread from the executor,
// and forgets it with the executor.
TEST(SingleThreadTaskExecutorTest, IoExecutorInstallsItsPumpWhileItLives) {
  ASSERT_EQ(MessagePumpForCompletionPort::GetCurrent(), nullptr);
  {
    SingleThreadTaskExecutor executor(MessagePumpType::kIo);
    EXPECT_NE(MessagePumpForCompletionPort::GetCurrent(), nullptr);
  }
  EXPECT_EQ(MessagePumpForCompletionPort::GetCurrent(), nullptr);
  {
    // The default pump type must leave the completion port pump unset, so the non-null result
    // above comes from kIo and not from having an executor at all.
    SingleThreadTaskExecutor executor(MessagePumpType::kDefault);
    EXPECT_EQ(MessagePumpForCompletionPort::GetCurrent(), nullptr);
  }
}

TEST(SingleThreadTaskExecutorTest, DelayedTaskWakesTheLoop) {
  SingleThreadTaskExecutor executor;
  RunLoop run_loop;
  // Taken before the post, so the 30 ms delay cannot begin earlier than `start` and the lower
  // bound below holds however slowly the post goes. No upper bound is checked, since a loaded
  // machine may run the task late.
  const TimeTicks start = TimeTicks::Now();
  TimeTicks ran_at;
  executor.task_runner()->PostDelayedTask(
      FROM_HERE,
      BindOnce(
          [](TimeTicks* ran_at, RepeatingClosure quit) {
            *ran_at = TimeTicks::Now();
            quit.Run();
          },
          &ran_at, run_loop.MakeQuitCallback()),
      Milliseconds(30));
  run_loop.Run();
  EXPECT_GE(ran_at - start, Milliseconds(30));
}

TEST(SingleThreadTaskExecutorTest, ReplyComesBackFromAnotherThread) {
  SingleThreadTaskExecutor executor;
  Thread worker("replytest");
  ASSERT_TRUE(worker.Start());
  ASSERT_TRUE(worker.WaitUntilThreadStarted());
  RunLoop run_loop;
  PlatformThreadId task_thread = kInvalidThreadId;
  PlatformThreadId reply_thread = kInvalidThreadId;
  // The executor's runner is current on this thread, so the call picks it as the reply's
  // destination. The reply runs after the task and quits the loop, which is why both plain ids can
  // be read once Run returns.
  ASSERT_TRUE(worker.task_runner()->PostTaskAndReply(
      FROM_HERE,
      BindOnce(
          [](PlatformThreadId* id) { *id = PlatformThread::CurrentThreadId(); },
          &task_thread),
      BindOnce(
          [](PlatformThreadId* id, RepeatingClosure quit) {
            *id = PlatformThread::CurrentThreadId();
            quit.Run();
          },
          &reply_thread, run_loop.MakeQuitCallback())));
  run_loop.Run();
  EXPECT_EQ(task_thread, worker.GetThreadId());
  EXPECT_EQ(reply_thread, PlatformThread::CurrentThreadId());
  worker.Stop();
}

TEST(SingleThreadTaskExecutorTest, RefusedReplyDiesWhereItWasRefused) {
  SingleThreadTaskExecutor executor;
  // A runner of a queue that is already gone refuses the reply.
  sequence_manager::TaskQueueHandle queue =
      executor.sequence_manager()->MakeTaskQueue(
          sequence_manager::QueueCreationSpec(4));
  // The runner reference outlives its queue, and from the reset on the runner refuses posts.
  SharedRef<SingleThreadTaskRunner> gone = queue->DefaultRunner();
  queue.reset();
  Thread worker("refusedreply");
  ASSERT_TRUE(worker.Start());
  ASSERT_TRUE(worker.WaitUntilThreadStarted());
  std::atomic<PlatformThreadId> reply_died_on{kInvalidThreadId};
  const PlatformThreadId worker_id = worker.GetThreadId();
  {
    // The executor already made its own runner current here, so replacing it with another one
    // needs kOverride. The scope only has to last through the post, because the runner is captured
    // then.
    SequencedRunnerScope reply_sequence(
        gone, SequencedRunnerScope::Override::kOverride);
    ASSERT_TRUE(worker.task_runner()->PostTaskAndReply(
        FROM_HERE, BindOnce([] {}),
        BindOnce([](std::unique_ptr<Recorder>) {},
                 std::make_unique<Recorder>(&reply_died_on))));
  }
  // The worker runs the task, has the reply post refused, then has the relay's DeleteSoon refused
  // too, so the relay is deleted on the worker. Stopping first makes sure all of this is over
  // before the id is read.
  worker.Stop();
  EXPECT_EQ(reply_died_on.load(), worker_id);
}

TEST(SingleThreadTaskExecutorTest, ManyThreadsPostIntoOneSequence) {
  SingleThreadTaskExecutor executor;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 1000;
  // One list per poster, sized up front so that the pointers bound into tasks stay valid. Only the
  // executor's thread appends, so the lists need no lock.
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> remaining{kThreads * kPerThread};
  RunLoop run_loop;
  RepeatingClosure quit = run_loop.MakeQuitCallback();
  SharedRef<SingleThreadTaskRunner> runner = executor.task_runner();
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while earlier threads still run; the
    // rest is shared by reference and must outlive the joins below.
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        runner->PostTask(FROM_HERE, BindOnce(
                                        [](std::vector<int>* seen, int i,
                                           std::atomic<int>* remaining,
                                           RepeatingClosure quit) {
                                          seen->push_back(i);
                                          // Counts down from 4 * 1000 = 4000, so just the last
                                          // task to run sees zero and quits the loop.
                                          if (--*remaining == 0) {
                                            quit.Run();
                                          }
                                        },
                                        &seen[t], i, &remaining, quit));
      }
    });
  }
  run_loop.Run();
  for (std::thread& poster : posters) {
    // The last task can run before its poster has returned from PostTask, so the threads are
    // joined before the locals they refer to go away.
    poster.join();
  }
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kPerThread));
    for (int i = 0; i < kPerThread; ++i) {
      // Posts from different threads may interleave, but each thread's own posts must keep their
      // order, so list `t` reads 0 to 999.
      ASSERT_EQ(seen[t][i], i);
    }
  }
}

TEST(SingleThreadTaskExecutorTest, DeleteSoonDeletesOnTheRunnersThread) {
  SingleThreadTaskExecutor executor;
  Thread worker("deletesoon");
  ASSERT_TRUE(worker.Start());
  ASSERT_TRUE(worker.WaitUntilThreadStarted());
  std::atomic<PlatformThreadId> died_on{kInvalidThreadId};
  const PlatformThreadId worker_id = worker.GetThreadId();
  ASSERT_TRUE(
      worker.task_runner()->DeleteSoon(FROM_HERE, new Recorder(&died_on)));
  // Stopping runs the worker's pending tasks first.
  worker.Stop();
  // The id was saved before Stop, so the comparison does not depend on what a stopped thread
  // reports.
  EXPECT_EQ(died_on.load(), worker_id);
}

}  // namespace
}  // namespace base
