/*
 * Drives a thread pool on Windows from start to teardown and checks which thread runs a task, in
 * what order, and what shutdown does with work that is queued, running or newly posted. A typical
 * test binds raw pointers to its own locals into a task, lets the task write through them and
 * signal an event, and reads the results only after waiting on that event. Fences keep work queued
 * so that a test can look at or alter it before it runs. A pool goes through Start, Shutdown,
 * JoinAll and destruction in that order, and the fixtures complete whatever part of this a test
 * leaves undone.
 */
#include "base/task/thread_pool/thread_pool_impl.h"

#include <objbase.h>
#include <windows.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/command_line.h"
#include "base/functional/bind.h"
#include "base/run_loop.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/current_task_runner.h"
#include "base/task/single_thread_task_executor.h"
#include "base/task/thread_pool.h"
#include "base/task/thread_pool/pooled_sequence_task_runner.h"
#include "base/task/thread_pool/thread_group.h"
#include "base/test/scoped_log_capture.h"
#include "base/threading/platform_thread.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/threading/thread_name_registry.h"
#include "base/threading/thread_restrictions.h"
#include "gtest/gtest.h"

namespace base::internal {
namespace {

// Blocks without a time limit, so a task that never signals hangs the test instead of failing it.
// The wait sits inside a scope that allows blocking primitives on the calling thread.
void Wait(WaitableEvent& event) {
  ScopedAllowBaseSyncPrimitives allow;
  event.Wait(FROM_HERE);
}

// Gives false when the timeout passes without a signal. Tests use that to show that a task is
// being held back, at the cost of sitting out the whole timeout.
bool WaitFor(WaitableEvent& event, TimeDelta timeout) {
  ScopedAllowBaseSyncPrimitives allow;
  return event.TimedWait(timeout, FROM_HERE);
}

// A handle of the calling thread that stays valid after it ends.
HANDLE DuplicateCurrentThreadHandle() {
  // GetCurrentThread returns a pseudo handle that means "whichever thread uses it", so it has to
  // be duplicated into a real handle before another thread can wait on it. SYNCHRONIZE is the one
  // right a wait needs. The caller owns the result and closes it.
  HANDLE handle = nullptr;
  CHECK(::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(),
                          ::GetCurrentProcess(), &handle, SYNCHRONIZE, FALSE,
                          0));
  return handle;
}

std::string CurrentThreadName() {
  const char* name = ThreadNameRegistry::GetNameForCurrentThread();
  // A thread without a registered name yields an empty string, because a std::string must not be
  // built from a null pointer.
  return name ? name : "";
}

ThreadPoolStartParams SmallParams() {
  // The argument sets how many foreground tasks may run at once; the restricted-tasks test passes
  // 8 and reads 8 back from the foreground group.
  ThreadPoolStartParams params(4);
  params.worker_environment = ThreadPoolStartParams::WorkerEnvironment::kComMta;
  return params;
}

// Owns one pool per test and leaves it unstarted, so that a test can post before StartPool or
// start it with other parameters. The destructor finishes the teardown from whatever state the
// test left behind.
class ThreadPoolImplTest : public testing::Test {
 protected:
  ThreadPoolImplTest() : pool_(std::make_unique<ThreadPoolImpl>("Test")) {}
  ~ThreadPoolImplTest() override { TearDownPool(); }

  void StartPool() { pool_->Start(SmallParams()); }
  // Handles three states. With no pool there is nothing to do; a pool the test has already shut
  // down and joined is just destroyed; any other pool goes through the full sequence first.
  void TearDownPool() {
    if (!pool_) {
      return;
    }
    if (!torn_down_) {
      // A pool that was never started is started here, so that Shutdown and JoinAll run on a
      // started pool. The stale-runner test depends on this twice, for the fixture's first pool
      // and for the replacement it leaves unstarted.
      if (!pool_->WasStarted()) {
        pool_->Start(SmallParams());
      }
      pool_->Shutdown();
      pool_->JoinAll();
    }
    pool_.reset();
  }
  // Keeps the pool object alive after its threads are gone, so a test can still look at the
  // outcome. The flag stops TearDownPool from shutting down and joining a second time.
  void ShutdownAndJoin() {
    pool_->Shutdown();
    pool_->JoinAll();
    torn_down_ = true;
  }

  // Posts with no delay. The result is the pool's verdict: false means that the task was refused.
  bool Post(const TaskAttributes& attributes, OnceClosure task) {
    return pool_->PostDelayedTask(FROM_HERE, attributes, std::move(task),
                                  TimeDelta());
  }

  // Null once the pool has been destroyed, which TearDownPool takes as the sign that no work is
  // left.
  std::unique_ptr<ThreadPoolImpl> pool_;
  // Set by whichever test calls both Shutdown and JoinAll itself. It describes the pool currently
  // in pool_, so it has to be false again when that pool is replaced.
  bool torn_down_ = false;
};

TEST_F(ThreadPoolImplTest, PostedTaskRunsOnAGroupWorker) {
  StartPool();
  WaitableEvent done;
  std::string name;
  ASSERT_TRUE(
      Post(TaskAttributes(), BindOnce(
                                 [](std::string* name, WaitableEvent* done) {
                                   *name = CurrentThreadName();
                                   // Signalled after the name is written, so the test thread reads
                                   // the string only once it is complete.
                                   done->Signal();
                                 },
                                 Unretained(&name), Unretained(&done))));
  Wait(done);
  EXPECT_EQ("ThreadPoolForegroundWorker", name);
}

// Posts are accepted before Start and held until then, both with and without a delay.
TEST_F(ThreadPoolImplTest, TasksPostedBeforeStartRunAfterIt) {
  WaitableEvent immediate_done;
  WaitableEvent delayed_done;
  ASSERT_TRUE(Post(TaskAttributes(), BindOnce(&WaitableEvent::Signal,
                                              Unretained(&immediate_done))));
  ASSERT_TRUE(pool_->PostDelayedTask(
      FROM_HERE, TaskAttributes(),
      BindOnce(&WaitableEvent::Signal, Unretained(&delayed_done)),
      Milliseconds(10)));
  // This wait does two jobs. It shows that nothing runs in an unstarted pool, and its 100 ms
  // outlast the 10 ms delay, so the delayed task's time has already passed since its post when the
  // pool starts.
  EXPECT_FALSE(WaitFor(immediate_done, Milliseconds(100)));
  StartPool();
  Wait(immediate_done);
  Wait(delayed_done);
}

// One row of the table below: the attributes to post with and the name expected of the worker that
// runs the task.
struct GroupCase {
  TaskAttributes attributes;
  const char* thread_name;
};

TEST_F(ThreadPoolImplTest, PriorityAndThreadPolicyPickTheGroup) {
  StartPool();
  // The first two rows share a priority and differ only in thread policy, so the change from
  // background to foreground worker comes from kMustUseForeground alone.
  const GroupCase cases[] = {
      {TaskAttributes().WithPriority(TaskPriority::kBestEffort),
       "ThreadPoolBackgroundWorker"},
      {TaskAttributes()
           .WithPriority(TaskPriority::kBestEffort)
           .WithThreadPolicy(ThreadPolicy::kMustUseForeground),
       "ThreadPoolForegroundWorker"},
      // Without the utility group, user-visible work runs in the foreground.
      {TaskAttributes().WithPriority(TaskPriority::kUserVisible),
       "ThreadPoolForegroundWorker"},
  };
  for (const GroupCase& c : cases) {
    // A new event for each row, so a signal from an earlier row cannot end the wait for a later
    // one.
    WaitableEvent done;
    std::string name;
    ASSERT_TRUE(
        Post(c.attributes, BindOnce(
                               [](std::string* name, WaitableEvent* done) {
                                 *name = CurrentThreadName();
                                 done->Signal();
                               },
                               Unretained(&name), Unretained(&done))));
    Wait(done);
    EXPECT_EQ(c.thread_name, name);
  }
}

TEST_F(ThreadPoolImplTest, ShutdownRunsBlockingWorkAndDropsTheRest) {
  StartPool();
  // Nothing starts while the fence is up, so every task is still queued
  // when shutdown starts.
  pool_->BeginFence();
  // Atomic because the flags are set on worker threads while the test thread reads them without
  // any event in between.
  std::atomic<bool> block_ran{false};
  std::atomic<bool> skip_ran{false};
  std::atomic<bool> continue_ran{false};
  auto set = [](std::atomic<bool>* flag) { flag->store(true); };
  ASSERT_TRUE(Post(TaskAttributes().WithShutdownBehaviour(
                       TaskShutdownBehaviour::kBlockShutdown),
                   BindOnce(set, Unretained(&block_ran))));
  ASSERT_TRUE(Post(TaskAttributes().WithShutdownBehaviour(
                       TaskShutdownBehaviour::kSkipOnShutdown),
                   BindOnce(set, Unretained(&skip_ran))));
  ASSERT_TRUE(Post(TaskAttributes().WithShutdownBehaviour(
                       TaskShutdownBehaviour::kContinueOnShutdown),
                   BindOnce(set, Unretained(&continue_ran))));
  // Gives the workers time to pick something up. If the fence did not hold, the flag checked next
  // could already be true.
  PlatformThread::Sleep(Milliseconds(50));
  EXPECT_FALSE(block_ran.load());
  // The fence is still up here and is not lifted by the test, so shutdown itself has to get the
  // blocking task past it. The task must have run by the time this call returns.
  pool_->Shutdown();
  EXPECT_TRUE(block_ran.load());
  // Joining comes before the two negative checks: with the workers gone, neither flag can still be
  // set after it has been read.
  pool_->JoinAll();
  torn_down_ = true;
  EXPECT_FALSE(skip_ran.load());
  EXPECT_FALSE(continue_ran.load());
}

// Shows that Shutdown returns while a kContinueOnShutdown task is in the middle of its work. The
// task waits on an event, which is why its attributes include WithBaseSyncPrimitives.
TEST_F(ThreadPoolImplTest, RunningContinueOnShutdownTaskDoesNotHoldShutdown) {
  StartPool();
  WaitableEvent started;
  WaitableEvent release;
  ASSERT_TRUE(Post(
      TaskAttributes()
          .WithShutdownBehaviour(TaskShutdownBehaviour::kContinueOnShutdown)
          .WithBaseSyncPrimitives(),
      BindOnce(
          [](WaitableEvent* started, WaitableEvent* release) {
            started->Signal();
            release->Wait(FROM_HERE);
          },
          Unretained(&started), Unretained(&release))));
  // The task must be running before shutdown begins. A task of this kind that is still queued
  // would be dropped, and the test would prove nothing about running ones.
  Wait(started);
  // The task is still blocked on release at this point. If Shutdown waited for it, the call would
  // hang, since the signal comes only on the next line.
  pool_->Shutdown();
  release.Signal();
  // Joining does wait for the worker inside the task, so release has to be signalled first.
  pool_->JoinAll();
  torn_down_ = true;
}

TEST_F(ThreadPoolImplTest, RefusedPostsReportFalse) {
  StartPool();
  // Created while the pool still takes work, so that the refusal seen below comes from the post
  // and not from creating the runner.
  SharedRef<SequenceTaskRunner> runner =
      pool_->CreateSequenceTaskRunner(TaskAttributes());
  pool_->Shutdown();
  EXPECT_FALSE(Post(TaskAttributes(), BindOnce([] {})));
  // Even kBlockShutdown does not help a delayed post: with a 5 ms delay it is refused, while the
  // same attributes without a delay are accepted further down.
  EXPECT_FALSE(
      pool_->PostDelayedTask(FROM_HERE,
                             TaskAttributes().WithShutdownBehaviour(
                                 TaskShutdownBehaviour::kBlockShutdown),
                             BindOnce([] {}), Milliseconds(5)));
  EXPECT_FALSE(runner->PostTask(FROM_HERE, BindOnce([] {})));
  // An immediate shutdown-blocking post is still accepted.
  EXPECT_TRUE(Post(TaskAttributes().WithShutdownBehaviour(
                       TaskShutdownBehaviour::kBlockShutdown),
                   BindOnce([] {})));
  runner.reset();
  pool_->JoinAll();
  torn_down_ = true;
}

// Counts what became of posted tasks: run, or destroyed without running.
struct Outcomes {
  std::atomic<int> ran{0};
  std::atomic<int> destroyed_unrun{0};
};

// A token bound into a task that reports the task's fate once. Declaring the move constructor
// removes copying, so a single live token stands for each task, however often the closure is
// moved.
class Outcome {
 public:
  explicit Outcome(Outcomes* outcomes) : outcomes_(outcomes) {}
  // Taking the pointer out of the source leaves it null, so the destructor of a moved-from token
  // counts nothing. A token that passes from a temporary into the closure and on into the lambda's
  // parameter is three objects but yields one count.
  Outcome(Outcome&& other) noexcept
      : outcomes_(std::exchange(other.outcomes_, nullptr)), ran_(other.ran_) {}
  ~Outcome() {
    // Reached with both conditions true only when the last holder dies without MarkRan, that is,
    // when the closure was destroyed while still waiting to run.
    if (outcomes_ && !ran_) {
      outcomes_->destroyed_unrun.fetch_add(1);
    }
  }
  // Sets the flag so that the destructor which follows adds nothing to the other counter. It must
  // be called on the token that currently holds the pointer, since it is used without a null
  // check.
  void MarkRan() {
    ran_ = true;
    outcomes_->ran.fetch_add(1);
  }

 private:
  Outcomes* outcomes_;
  bool ran_ = false;
};

// Lets four threads post without pause across the start of shutdown, then balances the books:
// every post that returned true must appear either as run or as destroyed.
TEST_F(ThreadPoolImplTest, EveryAcceptedPostRunsOrDiesAndEveryRefusedOneStays) {
  StartPool();
  Outcomes outcomes;
  std::atomic<int> accepted{0};
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<Thread>> posters;
  for (int i = 0; i < 4; ++i) {
    posters.push_back(std::make_unique<Thread>("Poster"));
    ASSERT_TRUE(posters.back()->Start());
    posters.back()->task_runner()->PostTask(
        FROM_HERE,
        BindOnce(
            [](ThreadPoolImpl* pool, Outcomes* outcomes,
               std::atomic<int>* accepted, std::atomic<bool>* stop) {
              // The loop does not stop at a refusal. After shutdown it goes on posting and being
              // refused until the test sets the flag.
              while (!stop->load()) {
                const bool posted = pool->PostDelayedTask(
                    FROM_HERE, TaskAttributes(),
                    BindOnce([](Outcome outcome) { outcome.MarkRan(); },
                             Outcome(outcomes)),
                    TimeDelta());
                // Only accepted posts are counted, as the final sum covers accepted tasks and
                // leaves refused ones out.
                if (posted) {
                  accepted->fetch_add(1);
                }
              }
            },
            Unretained(pool_.get()), Unretained(&outcomes),
            Unretained(&accepted), Unretained(&stop)));
  }
  PlatformThread::Sleep(Milliseconds(100));
  // Shutdown starts while posts are under way.
  pool_->Shutdown();
  // Keeps the posters going for a while after Shutdown has returned, so that posts against a pool
  // that is already shut down are covered too.
  PlatformThread::Sleep(Milliseconds(20));
  // Must precede Stop, which waits for the poster's thread: the task on that thread returns only
  // once it sees this flag.
  stop.store(true);
  // The posters use a raw pointer to the pool, so they have to be finished before the pool is
  // destroyed below.
  for (auto& poster : posters) {
    poster->Stop();
  }
  pool_->JoinAll();
  // Destroying the pool also destroys what is left in its queues, and the counters are complete
  // only after that. With 1000 accepted and 990 run, the other 10 would be counted here.
  // TearDownPool later finds a null pool and returns.
  pool_.reset();
  // Without this check the comparison below could pass as 0 == 0 when no post got through.
  EXPECT_GT(accepted.load(), 0);
  // A refused task is never destroyed, so accepted ones are exactly those
  // that ran or died with their queue.
  EXPECT_EQ(accepted.load(),
            outcomes.ran.load() + outcomes.destroyed_unrun.load());
}

// Each task raises in_flight on entry and lowers it on exit, so an overlap shows as a nonzero old
// value. The order is checked separately, from the list of indices the tasks append.
TEST_F(ThreadPoolImplTest, SequencedRunnerRunsOneTaskAtATimeInOrder) {
  StartPool();
  SharedRef<SequenceTaskRunner> runner =
      pool_->CreateSequenceTaskRunner(TaskAttributes().MayBlock());
  std::atomic<int> in_flight{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> wrong_sequence{0};
  Lock order_lock;
  std::vector<int> order;
  // Being constexpr, it can be read inside the lambda without a capture.
  constexpr int kTasks = 200;
  WaitableEvent done;
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(runner->PostTask(
        FROM_HERE,
        BindOnce(
            [](int i, SequenceTaskRunner* runner, std::atomic<int>* in_flight,
               std::atomic<int>* overlaps, std::atomic<int>* wrong_sequence,
               Lock* order_lock, std::vector<int>* order, WaitableEvent* done) {
              // fetch_add returns the value from before the addition, so anything but 0 means that
              // another task of the sequence has entered and not yet left.
              if (in_flight->fetch_add(1) != 0) {
                overlaps->fetch_add(1);
              }
              if (!runner->RunsTasksInCurrentSequence()) {
                wrong_sequence->fetch_add(1);
              }
              // Tasks 0, 20, 40 and so on up to 180 block, ten in all. Declaring the block gives
              // the pool a reason to adjust its workers while the sequence is in the middle of a
              // task, which is when a second task might wrongly start.
              if (i % 20 == 0) {
                ScopedBlockingCall blocking(FROM_HERE,
                                            BlockingType::kWillBlock);
                PlatformThread::Sleep(Milliseconds(5));
              }
              {
                // Tasks that run one at a time would not need the lock, but it keeps the vector
                // intact if they do overlap, so the test then fails on its counters and not
                // through a corrupted list.
                AutoLock lock(*order_lock);
                order->push_back(i);
              }
              in_flight->fetch_sub(1);
              // Index 199 is posted last. If the order were broken and it ran early, the size or
              // order check after the wait would show it.
              if (i == kTasks - 1) {
                done->Signal();
              }
            },
            i, Unretained(runner.get()), Unretained(&in_flight),
            Unretained(&overlaps), Unretained(&wrong_sequence),
            Unretained(&order_lock), Unretained(&order), Unretained(&done))));
  }
  Wait(done);
  EXPECT_EQ(0, overlaps.load());
  EXPECT_EQ(0, wrong_sequence.load());
  EXPECT_FALSE(runner->RunsTasksInCurrentSequence());
  AutoLock lock(order_lock);
  // An ASSERT, because the loop below indexes the vector up to kTasks and must not run on a
  // shorter one.
  ASSERT_EQ(static_cast<size_t>(kTasks), order.size());
  for (int i = 0; i < kTasks; ++i) {
    EXPECT_EQ(i, order[i]);
  }
}

// The priority of a runner can change while its work is already queued, and the queued sequence
// then moves to the group that fits the new priority.
TEST_F(ThreadPoolImplTest, RaisingAQueuedBestEffortSequenceMovesItForward) {
  StartPool();
  pool_->BeginBestEffortFence();
  SharedRef<SequenceTaskRunner> runner = pool_->CreateSequenceTaskRunner(
      TaskAttributes().WithPriority(TaskPriority::kBestEffort));
  WaitableEvent ran;
  std::string name;
  ASSERT_TRUE(runner->PostTask(FROM_HERE,
                               BindOnce(
                                   [](std::string* name, WaitableEvent* ran) {
                                     *name = CurrentThreadName();
                                     ran->Signal();
                                   },
                                   Unretained(&name), Unretained(&ran))));
  // Confirms that the task is still held by the fence. Had it run already, raising the priority
  // afterwards would show nothing.
  EXPECT_FALSE(WaitFor(ran, Milliseconds(100)));
  // UpdatePriority is called through the concrete type. The cast is valid only as long as
  // CreateSequenceTaskRunner returns a PooledSequenceTaskRunner.
  static_cast<PooledSequenceTaskRunner*>(runner.get())
      ->UpdatePriority(TaskPriority::kUserBlocking);
  // The fence is still up, so the task can run only because it no longer counts as best-effort.
  // The worker name then confirms the change of group.
  Wait(ran);
  EXPECT_EQ("ThreadPoolForegroundWorker", name);
  pool_->EndBestEffortFence();
}

TEST_F(ThreadPoolImplTest, FlushRunsQueuedBestEffortWorkUnderAFence) {
  StartPool();
  pool_->BeginBestEffortFence();
  std::atomic<bool> ran{false};
  ASSERT_TRUE(Post(TaskAttributes().WithPriority(TaskPriority::kBestEffort),
                   BindOnce([](std::atomic<bool>* ran) { ran->store(true); },
                            Unretained(&ran))));
  // Flushing runs the held task although the fence has not been lifted. It returns only when the
  // queue is drained, so no event is needed.
  pool_->FlushForTesting();
  EXPECT_TRUE(ran.load());
  // The flush must not leave its wider policy behind: the fence is still in force afterwards and
  // ends only with the matching call below.
  EXPECT_EQ(CanRunPolicy::kForegroundOnly, pool_->can_run_policy_for_testing());
  pool_->EndBestEffortFence();
  EXPECT_EQ(CanRunPolicy::kAll, pool_->can_run_policy_for_testing());
}

// Two runners created with equal attributes in shared mode must end up on the same thread, for
// delayed and immediate tasks alike.
TEST_F(ThreadPoolImplTest, SingleThreadRunnerRunsEverythingOnOneNamedThread) {
  StartPool();
  SharedRef<SingleThreadTaskRunner> runner =
      pool_->CreateSingleThreadTaskRunner(
          TaskAttributes(), SingleThreadTaskRunnerThreadMode::kShared);
  SharedRef<SingleThreadTaskRunner> same = pool_->CreateSingleThreadTaskRunner(
      TaskAttributes(), SingleThreadTaskRunnerThreadMode::kShared);
  // One slot per task, so no two tasks write to the same element and no lock is needed.
  std::vector<PlatformThreadId> ids(3);
  std::string name;
  WaitableEvent done;
  runner->PostTask(
      FROM_HERE,
      BindOnce(
          [](PlatformThreadId* id, std::string* name,
             SingleThreadTaskRunner* runner) {
            *id = PlatformThread::CurrentThreadId();
            *name = CurrentThreadName();
            EXPECT_TRUE(runner->BelongsToCurrentThread());
          },
          Unretained(&ids[0]), Unretained(&name), Unretained(runner.get())));
  runner->PostDelayedTask(
      FROM_HERE,
      BindOnce(
          [](PlatformThreadId* id) { *id = PlatformThread::CurrentThreadId(); },
          Unretained(&ids[1])),
      Milliseconds(10));
  // The longest delay of the three posts, 20 ms against 10 ms and none, makes this the last task
  // on the shared thread. That is why one event is enough for all three slots.
  same->PostDelayedTask(FROM_HERE,
                        BindOnce(
                            [](PlatformThreadId* id, WaitableEvent* done) {
                              *id = PlatformThread::CurrentThreadId();
                              done->Signal();
                            },
                            Unretained(&ids[2]), Unretained(&done)),
                        Milliseconds(20));
  Wait(done);
  EXPECT_EQ("ThreadPoolSingleThreadSharedForeground", name);
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_EQ(ids[0], ids[2]);
  // The test thread is not the runner's thread, so the answer here is the opposite of the one seen
  // inside the task.
  EXPECT_FALSE(runner->RunsTasksInCurrentSequence());
}

TEST_F(ThreadPoolImplTest, ShutdownColumnsGetDifferentSharedThreads) {
  StartPool();
  // Runs a task on the given runner and returns the id of the thread that executed it. It waits
  // before returning, because the task writes into this call's locals.
  auto id_of = [](SingleThreadTaskRunner* runner) {
    PlatformThreadId id = kInvalidThreadId;
    WaitableEvent done;
    runner->PostTask(FROM_HERE,
                     BindOnce(
                         [](PlatformThreadId* id, WaitableEvent* done) {
                           *id = PlatformThread::CurrentThreadId();
                           done->Signal();
                         },
                         Unretained(&id), Unretained(&done)));
    Wait(done);
    return id;
  };
  auto skip = pool_->CreateSingleThreadTaskRunner(
      TaskAttributes(), SingleThreadTaskRunnerThreadMode::kShared);
  auto cont = pool_->CreateSingleThreadTaskRunner(
      TaskAttributes().WithShutdownBehaviour(
          TaskShutdownBehaviour::kContinueOnShutdown),
      SingleThreadTaskRunnerThreadMode::kShared);
  // Same attributes as the first runner, so only the kDedicated mode can account for a different
  // thread.
  auto dedicated = pool_->CreateSingleThreadTaskRunner(
      TaskAttributes(), SingleThreadTaskRunnerThreadMode::kDedicated);
  // All three runners stay alive during the comparisons, so their threads do too, and Windows
  // cannot hand the id of an ended thread to a new one.
  const PlatformThreadId skip_id = id_of(skip.get());
  EXPECT_NE(skip_id, id_of(cont.get()));
  EXPECT_NE(skip_id, id_of(dedicated.get()));
}

TEST_F(ThreadPoolImplTest, DedicatedRunnerThreadEndsWithTheRunner) {
  StartPool();
  auto runner = pool_->CreateSingleThreadTaskRunner(
      TaskAttributes(), SingleThreadTaskRunnerThreadMode::kDedicated);
  // Filled by the task with a duplicated handle, which can still be waited on when the thread has
  // gone.
  HANDLE thread = nullptr;
  WaitableEvent done;
  runner->PostTask(FROM_HERE, BindOnce(
                                  [](HANDLE* thread, WaitableEvent* done) {
                                    *thread = DuplicateCurrentThreadHandle();
                                    done->Signal();
                                  },
                                  Unretained(&thread), Unretained(&done)));
  Wait(done);
  // Gives up the test's reference to the runner, and with it the thread's reason to exist. The
  // pool itself keeps running, so the exit seen below is not caused by shutdown.
  runner.reset();
  // A thread handle becomes signalled when the thread ends. The limit of 10000 ms turns a thread
  // that lives on into a failed check instead of a hang.
  EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(thread, 10000));
  ::CloseHandle(thread);
}

LRESULT CALLBACK CountingWindowProc(HWND window,
                                    UINT message,
                                    WPARAM wparam,
                                    LPARAM lparam) {
  // The posted message carries the address of the flag in lparam, so the flag must outlive the
  // message. All other messages, including those sent while the window is created, go to the
  // default handler.
  if (message == WM_USER + 1) {
    reinterpret_cast<std::atomic<bool>*>(lparam)->store(true);
    return 0;
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

// Reposts itself until the message was dispatched (or it gave up).
void SpinUntilDispatched(SingleThreadTaskRunner* runner,
                         std::atomic<bool>* dispatched,
                         int remaining,
                         WaitableEvent* done) {
  // Signals on both ways out, so a message that is never dispatched ends in a failed check and not
  // in an endless wait. Starting from 1000, the function runs at most 1001 times.
  if (dispatched->load() || remaining == 0) {
    done->Signal();
    return;
  }
  // The successor is posted before the current task returns, so the runner always has a task
  // waiting until the chain ends. That is the load under which the window message must still get
  // through.
  runner->PostTask(FROM_HERE, BindOnce(&SpinUntilDispatched, Unretained(runner),
                                       Unretained(dispatched), remaining - 1,
                                       Unretained(done)));
}

TEST_F(ThreadPoolImplTest, ComStaRunnerRunsTasksInAnApartmentAndPumpsMessages) {
  StartPool();
  auto runner = pool_->CreateComStaTaskRunner(
      TaskAttributes(), SingleThreadTaskRunnerThreadMode::kShared);
  std::atomic<bool> dispatched{false};
  // Starts with a value the later check rejects, so a query that writes nothing cannot pass for
  // success.
  APTTYPE apartment = APTTYPE_MTA;
  std::string name;
  HWND window = nullptr;
  WaitableEvent done;
  runner->PostTask(
      FROM_HERE, BindOnce(
                     [](SingleThreadTaskRunner* runner,
                        std::atomic<bool>* dispatched, APTTYPE* apartment,
                        std::string* name, HWND* window, WaitableEvent* done) {
                       APTTYPEQUALIFIER qualifier;
                       ::CoGetApartmentType(apartment, &qualifier);
                       *name = CurrentThreadName();
                       // The window has to be created on the runner's thread, because Windows
                       // delivers a window's messages to the thread that created it. HWND_MESSAGE
                       // as the parent makes it a message-only window that is never shown.
                       WNDCLASSW window_class = {};
                       window_class.lpfnWndProc = &CountingWindowProc;
                       window_class.hInstance = ::GetModuleHandleW(nullptr);
                       window_class.lpszClassName = L"PoolComStaTestWindow";
                       ::RegisterClassW(&window_class);
                       *window =
                           ::CreateWindowW(L"PoolComStaTestWindow", L"", 0, 0,
                                           0, 0, 0, HWND_MESSAGE, nullptr,
                                           window_class.hInstance, nullptr);
                       ::PostMessageW(*window, WM_USER + 1, 0,
                                      reinterpret_cast<LPARAM>(dispatched));
                       // Tasks keep coming; the message still gets its turn.
                       SpinUntilDispatched(runner, dispatched, 1000, done);
                     },
                     Unretained(runner.get()), Unretained(&dispatched),
                     Unretained(&apartment), Unretained(&name),
                     Unretained(&window), Unretained(&done)));
  Wait(done);
  // The first single-threaded apartment of a process is its main one.
  EXPECT_TRUE(apartment == APTTYPE_STA || apartment == APTTYPE_MAINSTA)
      << apartment;
  EXPECT_EQ("ThreadPoolSingleThreadCOMSTASharedForeground", name);
  // A window that could not be created is reported here by itself, apart from the check that its
  // message arrived.
  EXPECT_NE(nullptr, window);
  EXPECT_TRUE(dispatched.load());
  WaitableEvent destroyed;
  // DestroyWindow works only on the thread that created the window, so the cleanup goes through
  // the same runner. The class is unregistered after the window, since a class with live windows
  // cannot be.
  runner->PostTask(FROM_HERE, BindOnce(
                                  [](HWND window, WaitableEvent* destroyed) {
                                    ::DestroyWindow(window);
                                    ::UnregisterClassW(
                                        L"PoolComStaTestWindow",
                                        ::GetModuleHandleW(nullptr));
                                    destroyed->Signal();
                                  },
                                  window, Unretained(&destroyed)));
  Wait(destroyed);
}

// Collects a handle from one thread of each kind, a foreground worker, a background worker, a
// shared single thread and a COM STA thread, and then checks that all of them have ended once
// JoinAll returns.
TEST_F(ThreadPoolImplTest, JoinAllEndsEveryPoolThread) {
  StartPool();
  auto single = pool_->CreateSingleThreadTaskRunner(
      TaskAttributes(), SingleThreadTaskRunnerThreadMode::kShared);
  auto com = pool_->CreateComStaTaskRunner(
      TaskAttributes(), SingleThreadTaskRunnerThreadMode::kShared);
  Lock lock;
  std::vector<HANDLE> threads;
  // The inner block releases the lock before the event is signalled, so a thread woken by the
  // event does not find the lock still held.
  auto record = [](Lock* lock, std::vector<HANDLE>* threads,
                   WaitableEvent* done) {
    {
      AutoLock hold(*lock);
      threads->push_back(DuplicateCurrentThreadHandle());
    }
    done->Signal();
  };
  // One event per task: the four run on different threads and may finish in any order.
  WaitableEvent a, b, c, d;
  ASSERT_TRUE(
      Post(TaskAttributes(), BindOnce(record, Unretained(&lock),
                                      Unretained(&threads), Unretained(&a))));
  ASSERT_TRUE(Post(TaskAttributes().WithPriority(TaskPriority::kBestEffort),
                   BindOnce(record, Unretained(&lock), Unretained(&threads),
                            Unretained(&b))));
  single->PostTask(FROM_HERE, BindOnce(record, Unretained(&lock),
                                       Unretained(&threads), Unretained(&c)));
  com->PostTask(FROM_HERE, BindOnce(record, Unretained(&lock),
                                    Unretained(&threads), Unretained(&d)));
  Wait(a);
  Wait(b);
  Wait(c);
  Wait(d);
  // The runners are let go before the pool is shut down, so the threads end with no runner left
  // that refers to them.
  single.reset();
  com.reset();
  ShutdownAndJoin();
  AutoLock hold(lock);
  // Four tasks, four handles. A smaller number would mean that the loop checks fewer threads than
  // intended.
  ASSERT_EQ(4u, threads.size());
  for (HANDLE thread : threads) {
    // A timeout of 0 only asks for the current state. The threads must have ended already, not
    // merely be about to.
    EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(thread, 0));
    ::CloseHandle(thread);
  }
}

TEST_F(ThreadPoolImplTest, RunnerOfAReplacedOrDestroyedPoolRefusesPosts) {
  // The fixture's own pool goes first, so that the pool created below is the only one in existence
  // during its lifetime.
  TearDownPool();
  // Its storage outlives it, so the next pool cannot take its address.
  std::optional<ThreadPoolImpl> first;
  first.emplace("Test");
  first->Start(SmallParams());
  // This runner is kept beyond the life of its pool on purpose; the posts below go through it when
  // that pool is gone.
  SharedRef<SequenceTaskRunner> stale =
      first->CreateSequenceTaskRunner(TaskAttributes());
  first->Shutdown();
  first->JoinAll();
  first.reset();
  {
    // With no pool in place the post is refused without a word. The second capture below differs
    // only in that another pool exists by then.
    test::ScopedLogCapture log;
    EXPECT_FALSE(stale->PostTask(FROM_HERE, BindOnce([] {})));
    EXPECT_TRUE(log.lines.empty());
  }
  pool_ = std::make_unique<ThreadPoolImpl>("Test");
  // States that the new pool still needs the full teardown, which the fixture's destructor carries
  // out, starting the pool first.
  torn_down_ = false;
  {
    test::ScopedLogCapture log;
    EXPECT_FALSE(stale->PostTask(FROM_HERE, BindOnce([] {})));
    // Exactly one line is expected, and the ASSERT also protects the access to its first element.
    ASSERT_EQ(1u, log.lines.size());
    EXPECT_NE(std::string::npos,
              log.lines[0].second.find(
                  "Stale pooled_task_runner_delegate_ - task not posted."));
  }
}

// Thousands of tasks from many threads, some delayed, some blocking, some
// sequenced or on a single thread: every one runs, sequences never overlap,
// and the whole load drains within a bounded time.
TEST_F(ThreadPoolImplTest, StressOfMixedPostsFromManyThreadsIsFullyAccounted) {
  StartPool();
  constexpr int kPosters = 8;
  constexpr int kTasksPerPoster = 500;
  // 8 posters with 500 tasks each make 4000, the count at which the last task reports completion.
  constexpr int kTotal = kPosters * kTasksPerPoster;
  constexpr int kSequences = 4;

  // The tallies every task reports to through a raw pointer. The members are atomics because
  // posters and workers update them at the same time.
  struct State {
    std::atomic<int> ran{0};
    std::atomic<int> refused{0};
    std::atomic<int> overlaps{0};
    // One counter per sequence, as different sequences may well run side by side; only two tasks
    // of the same one count as an overlap.
    std::atomic<int> in_flight[kSequences] = {};
    WaitableEvent all_done;
  } state;

  std::vector<SharedRef<SequenceTaskRunner>> sequences;
  for (int i = 0; i < kSequences; ++i) {
    // Sequences 0 and 2 are user-visible, 1 and 3 best-effort, so sequencing is tested at both
    // priorities.
    sequences.push_back(pool_->CreateSequenceTaskRunner(
        TaskAttributes().MayBlock().WithPriority(
            i % 2 ? TaskPriority::kBestEffort : TaskPriority::kUserVisible)));
  }
  SharedRef<SingleThreadTaskRunner> single =
      pool_->CreateSingleThreadTaskRunner(
          TaskAttributes(), SingleThreadTaskRunnerThreadMode::kShared);

  auto finish = [](State* state) {
    // fetch_add returns the old value, so adding 1 gives the count including this task. Exactly
    // one task sees 4000, whatever the order in which they finish, and so the event is signalled
    // once.
    if (state->ran.fetch_add(1) + 1 == kTotal) {
      state->all_done.Signal();
    }
  };
  // Takes finish as a parameter because the lambda has no captures and can be bound like a plain
  // function.
  auto in_sequence = [](State* state, int index, bool block,
                        decltype(finish) finish) {
    if (state->in_flight[index].fetch_add(1) != 0) {
      state->overlaps.fetch_add(1);
    }
    if (block) {
      ScopedBlockingCall blocking(FROM_HERE, BlockingType::kWillBlock);
      PlatformThread::Sleep(Milliseconds(1));
    }
    // Lowered before finish is called, so by the time all_done is signalled every sequence has
    // also recorded its exit.
    state->in_flight[index].fetch_sub(1);
    finish(state);
  };
  auto plain = [](State* state, bool block, decltype(finish) finish) {
    if (block) {
      ScopedBlockingCall blocking(FROM_HERE, BlockingType::kMayBlock);
      PlatformThread::Sleep(Milliseconds(2));
    }
    finish(state);
  };

  std::vector<std::unique_ptr<Thread>> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.push_back(std::make_unique<Thread>("StressPoster"));
    ASSERT_TRUE(posters.back()->Start());
    posters.back()->task_runner()->PostTask(
        FROM_HERE,
        BindOnce(
            [](ThreadPoolImpl* pool, State* state,
               std::vector<SharedRef<SequenceTaskRunner>>* sequences,
               SingleThreadTaskRunner* single, int p, decltype(finish) finish,
               decltype(in_sequence) in_sequence, decltype(plain) plain) {
              for (int i = 0; i < kTasksPerPoster; ++i) {
                // The periods 7, 5, 3 and 4 used in this loop have no common factor, so blocking,
                // delay, priority and target occur in many combinations.
                const bool block = i % 7 == 0;
                // Every fifth task is delayed by 1 to 20 ms. For i = 10 and p = 3 that is 1 + 13 %
                // 20 = 14 ms.
                const TimeDelta delay =
                    i % 5 == 0 ? Milliseconds(1 + (i + p) % 20) : TimeDelta();
                bool posted = false;
                // Adding p shifts the pattern, so the posters do not all hit the same target at
                // once. Over 500 rounds each poster sends 250 one-off tasks, 125 to the sequences
                // and 125 to the single thread.
                switch ((i + p) % 4) {
                  case 0:
                  case 1: {
                    TaskAttributes attributes = TaskAttributes().MayBlock();
                    if (i % 3 == 0) {
                      // The return value is not used, so this counts on WithPriority changing the
                      // object it is called on.
                      attributes.WithPriority(TaskPriority::kBestEffort);
                    }
                    posted = pool->PostDelayedTask(
                        FROM_HERE, attributes,
                        BindOnce(plain, Unretained(state), block, finish),
                        delay);
                    break;
                  }
                  case 2: {
                    // In this case i advances in steps of 4, so i % 4 would stay on one sequence;
                    // dividing first makes the index move. For p = 1 the values i = 1, 5, 9, 13
                    // give the sequences 1, 2, 3, 0.
                    const int index = (i / 4 + p) % kSequences;
                    posted = (*sequences)[index]->PostDelayedTask(
                        FROM_HERE,
                        BindOnce(in_sequence, Unretained(state), index, block,
                                 finish),
                        delay);
                    break;
                  }
                  case 3:
                    posted = single->PostDelayedTask(
                        FROM_HERE, BindOnce(finish, Unretained(state)), delay);
                    break;
                }
                // A refused task would never reach finish, so the total of 4000 could not be met.
                // Counting refusals separately tells that cause apart from tasks that got lost.
                if (!posted) {
                  state->refused.fetch_add(1);
                }
              }
            },
            Unretained(pool_.get()), Unretained(&state), Unretained(&sequences),
            Unretained(single.get()), p, finish, in_sequence, plain));
  }
  // Bounds the whole load at 120 seconds, so a lost task shows up as a failure.
  EXPECT_TRUE(WaitFor(state.all_done, Seconds(120)));
  for (auto& poster : posters) {
    poster->Stop();
  }
  EXPECT_EQ(0, state.refused.load());
  EXPECT_EQ(kTotal, state.ran.load());
  EXPECT_EQ(0, state.overlaps.load());
  // The last task signals from inside its own run, before its worker has retired the task source.
  // Flushing waits for that, so the count of 0 below does not depend on timing.
  pool_->FlushForTesting();
  EXPECT_EQ(0, pool_->task_tracker_for_testing()
                   ->num_incomplete_task_sources_for_testing());
  single.reset();
}

TEST_F(ThreadPoolImplTest, OneOffPostsMakeASourceEachASequenceMakesOne) {
  StartPool();
  // The fence keeps all sources incomplete, which makes the counts below exact; otherwise workers
  // could finish some of them between posting and counting.
  pool_->BeginFence();
  TaskTracker* tracker = pool_->task_tracker_for_testing();
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(Post(TaskAttributes(), BindOnce([] {})));
  }
  EXPECT_EQ(10, tracker->num_incomplete_task_sources_for_testing());
  SharedRef<SequenceTaskRunner> runner =
      pool_->CreateSequenceTaskRunner(TaskAttributes());
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(runner->PostTask(FROM_HERE, BindOnce([] {})));
  }
  // The ten one-off posts account for 10 and the runner's ten tasks share a single source, which
  // gives 11 and not 20.
  EXPECT_EQ(11, tracker->num_incomplete_task_sources_for_testing());
  pool_->EndFence();
  pool_->FlushForTesting();
  EXPECT_EQ(0, tracker->num_incomplete_task_sources_for_testing());
}

// A single-thread runner obeys the best-effort fence as well, even though it has a thread of its
// own that is free to run the task.
TEST_F(ThreadPoolImplTest, BestEffortSingleThreadWorkWaitsForThePolicy) {
  StartPool();
  pool_->BeginBestEffortFence();
  auto runner = pool_->CreateSingleThreadTaskRunner(
      TaskAttributes().WithPriority(TaskPriority::kBestEffort),
      SingleThreadTaskRunnerThreadMode::kDedicated);
  WaitableEvent ran;
  ASSERT_TRUE(runner->PostTask(
      FROM_HERE, BindOnce(&WaitableEvent::Signal, Unretained(&ran))));
  EXPECT_FALSE(WaitFor(ran, Milliseconds(100)));
  // The policy change wakes the worker.
  pool_->EndBestEffortFence();
  Wait(ran);
}

TEST_F(ThreadPoolImplTest, RestrictedTasksCapEveryGroupAndLiftRestoresThem) {
  // Uses 8 instead of the usual 4, so that the full limits and the restricted ones are clearly
  // apart.
  ThreadPoolStartParams params(8);
  pool_->Start(params);
  ThreadGroup* foreground = pool_->foreground_group_for_testing();
  ThreadGroup* background = pool_->background_group_for_testing();
  // The limits go from 8 to 2 in the foreground and from 2 to 1 in the background while the
  // restriction lasts, and come back to 8 and 2 once it is lifted.
  EXPECT_EQ(8u, foreground->GetMaxTasksForTesting());
  EXPECT_EQ(2u, background->GetMaxTasksForTesting());
  pool_->BeginRestrictedTasks();
  EXPECT_EQ(2u, foreground->GetMaxTasksForTesting());
  EXPECT_EQ(1u, background->GetMaxTasksForTesting());
  pool_->EndRestrictedTasks();
  EXPECT_EQ(8u, foreground->GetMaxTasksForTesting());
  EXPECT_EQ(2u, background->GetMaxTasksForTesting());
  EXPECT_EQ(8u, pool_->GetMaxConcurrentForegroundTasks());
}

// The runner can be created and posted to before Start. The post is accepted at once, but its task
// is held until the pool starts.
TEST_F(ThreadPoolImplTest, SingleThreadPostsBeforeStartRunOnceThePoolStarts) {
  auto runner = pool_->CreateSingleThreadTaskRunner(
      TaskAttributes(), SingleThreadTaskRunnerThreadMode::kDedicated);
  WaitableEvent ran;
  ASSERT_TRUE(runner->PostTask(
      FROM_HERE, BindOnce(&WaitableEvent::Signal, Unretained(&ran))));
  EXPECT_FALSE(WaitFor(ran, Milliseconds(100)));
  StartPool();
  Wait(ran);
}

struct SharedThreadCase {
  TaskAttributes attributes;
  // Selects the factory function used for this row: true for a COM STA runner, false for a plain
  // single-thread one.
  bool com_sta;
  const char* thread_name;
};

TEST_F(ThreadPoolImplTest, SharedThreadsAreNamedAfterTheirEnvironment) {
  StartPool();
  // The rows show how the name is put together: best-effort priority gives Background and the
  // others Foreground, MayBlock or WithBaseSyncPrimitives adds Blocking at the end, and a COM STA
  // runner adds COMSTA.
  const SharedThreadCase cases[] = {
      {TaskAttributes().MayBlock(), true,
       "ThreadPoolSingleThreadCOMSTASharedForegroundBlocking"},
      {TaskAttributes().WithPriority(TaskPriority::kBestEffort), false,
       "ThreadPoolSingleThreadSharedBackground"},
      {TaskAttributes()
           .WithPriority(TaskPriority::kBestEffort)
           .WithBaseSyncPrimitives(),
       false, "ThreadPoolSingleThreadSharedBackgroundBlocking"},
      {TaskAttributes().WithPriority(TaskPriority::kUserVisible), false,
       "ThreadPoolSingleThreadSharedForeground"},
  };
  for (const SharedThreadCase& c : cases) {
    auto runner =
        c.com_sta
            ? pool_->CreateComStaTaskRunner(
                  c.attributes, SingleThreadTaskRunnerThreadMode::kShared)
            : pool_->CreateSingleThreadTaskRunner(
                  c.attributes, SingleThreadTaskRunnerThreadMode::kShared);
    std::string name;
    WaitableEvent done;
    runner->PostTask(FROM_HERE, BindOnce(
                                    [](std::string* name, WaitableEvent* done) {
                                      *name = CurrentThreadName();
                                      done->Signal();
                                    },
                                    Unretained(&name), Unretained(&done)));
    Wait(done);
    EXPECT_EQ(c.thread_name, name);
  }
}

TEST(ThreadPoolSwitchesTest,
     DisableBestEffortTasksAcceptsButHoldsThemUntilShutdown) {
  // Makes sure that a current command line exists before a switch is added to it.
  CommandLine::Init(0, nullptr);
  CommandLine::Current()->AppendSwitch("disable-best-effort-tasks");
  auto pool = std::make_unique<ThreadPoolImpl>("Test");
  // The switch is present only while the pool is constructed, and it still takes effect after
  // Start, so the constructor is what reads it. Removing it right away keeps it from reaching
  // pools built by later tests.
  CommandLine::Current()->RemoveSwitch("disable-best-effort-tasks");
  pool->Start(SmallParams());
  EXPECT_EQ(CanRunPolicy::kForegroundOnly, pool->can_run_policy_for_testing());
  std::atomic<bool> best_effort_ran{false};
  WaitableEvent foreground_ran;
  // The post itself succeeds; the switch holds the task back but does not refuse it.
  // kBlockShutdown matters here, because shutdown drops queued tasks that do not block it.
  EXPECT_TRUE(pool->PostDelayedTask(
      FROM_HERE,
      TaskAttributes()
          .WithPriority(TaskPriority::kBestEffort)
          .WithShutdownBehaviour(TaskShutdownBehaviour::kBlockShutdown),
      BindOnce([](std::atomic<bool>* ran) { ran->store(true); },
               Unretained(&best_effort_ran)),
      TimeDelta()));
  EXPECT_TRUE(pool->PostDelayedTask(
      FROM_HERE, TaskAttributes(),
      BindOnce(&WaitableEvent::Signal, Unretained(&foreground_ran)),
      TimeDelta()));
  // Shows that the pool is working, so the best-effort task is held by policy and not by a pool
  // that has yet to get going. The extra 50 ms give it a chance to run by mistake.
  Wait(foreground_ran);
  PlatformThread::Sleep(Milliseconds(50));
  EXPECT_FALSE(best_effort_ran.load());
  // Shutdown lets everything run again: the shutdown-blocking best-effort
  // task runs before Shutdown returns.
  pool->Shutdown();
  EXPECT_EQ(CanRunPolicy::kAll, pool->can_run_policy_for_testing());
  EXPECT_TRUE(best_effort_ran.load());
  pool->JoinAll();
}

TEST(ThreadPoolSwitchesTest, LogBestEffortTasksWritesOneLinePerBestEffortPost) {
  CommandLine::Init(0, nullptr);
  CommandLine::Current()->AppendSwitch("log-best-effort-tasks");
  // As with the other switch, the pool has to be constructed between adding and removing it.
  auto pool = std::make_unique<ThreadPoolImpl>("Test");
  CommandLine::Current()->RemoveSwitch("log-best-effort-tasks");
  pool->Start(SmallParams());
  {
    test::ScopedLogCapture log;
    // Stored in a variable because FROM_HERE records the place where it is written; the log line
    // can be compared only with the very location that was passed to the post.
    const Location best_effort_location = FROM_HERE;
    EXPECT_TRUE(pool->PostDelayedTask(
        best_effort_location,
        TaskAttributes().WithPriority(TaskPriority::kBestEffort),
        BindOnce([] {}), TimeDelta()));
    EXPECT_TRUE(pool->PostDelayedTask(
        FROM_HERE, TaskAttributes().WithPriority(TaskPriority::kUserVisible),
        BindOnce([] {}), TimeDelta()));
    // Both posts fall within the capture, so a single line means that the user-visible one was not
    // logged.
    ASSERT_EQ(1u, log.lines.size());
    EXPECT_EQ(logging::LOGGING_INFO, log.lines[0].first);
    EXPECT_NE(std::string::npos,
              log.lines[0].second.find(best_effort_location.ToString()));
  }
  pool->Shutdown();
  pool->JoinAll();
}

TEST(ThreadPoolLimitsTest, ForegroundMaximumFollowsTheProcessorCount) {
  // The pairs fit "one less than the processor count, but at least 3": 1 and 4 processors both
  // give 3, 5 gives 4 and 8 gives 7.
  const std::pair<int, size_t> cases[] = {{1, 3}, {4, 3}, {5, 4}, {8, 7}};
  for (const auto& [processors, expected] : cases) {
    EXPECT_EQ(expected, ForegroundMaxTasksFor(processors)) << processors;
  }
  // The utility limit does not drop below 2, even when the foreground limit passed in is only 1.
  EXPECT_GE(ThreadPoolStartParams(3).max_utility, 2u);
  EXPECT_GE(ThreadPoolStartParams(1).max_utility, 2u);
}

// Posting through the process-wide pool from a thread with its own
// sequence.
class GlobalThreadPoolTest : public testing::Test {
 protected:
  // Installs the pool as the process-wide one, which the free posting functions used in these
  // tests reach without being handed a pool.
  GlobalThreadPoolTest() {
    ThreadPool::Create("Test");
    ThreadPool::Get()->Start(SmallParams());
  }
  // The pool is shut down and joined while it is still reachable through Get, and the global slot
  // is cleared last, so the next test starts without a pool.
  ~GlobalThreadPoolTest() override {
    ThreadPool::Get()->Shutdown();
    ThreadPool::Get()->JoinAll();
    ThreadPool::Set(nullptr);
  }
};

TEST_F(GlobalThreadPoolTest,
       BlockingWorkRunsOnThePoolAndRepliesOnTheMainSequence) {
  // Gives the test thread a task runner of its own. The reply needs one to come back to, so it has
  // to exist before the post.
  SingleThreadTaskExecutor executor;
  RunLoop run_loop;
  const PlatformThreadId main_thread = PlatformThread::CurrentThreadId();
  PlatformThreadId task_thread = kInvalidThreadId;
  PlatformThreadId reply_thread = kInvalidThreadId;
  ASSERT_TRUE(PostTaskAndReplyOnPool(
      FROM_HERE, TaskAttributes().MayBlock(),
      BindOnce(
          [](PlatformThreadId* id) {
            ScopedBlockingCall blocking(FROM_HERE, BlockingType::kMayBlock);
            PlatformThread::Sleep(Milliseconds(20));
            *id = PlatformThread::CurrentThreadId();
          },
          Unretained(&task_thread)),
      BindOnce(
          [](PlatformThreadId* id, RepeatingClosure quit) {
            *id = PlatformThread::CurrentThreadId();
            // Ends run_loop.Run on the main thread. The reply is posted only after the pool task
            // has finished, so both ids are written by the time Run returns.
            quit.Run();
          },
          Unretained(&reply_thread), run_loop.MakeQuitCallback())));
  run_loop.Run();
  EXPECT_NE(main_thread, task_thread);
  // Without this, a task that never ran would pass the check above, since the initial invalid id
  // also differs from the main thread's.
  EXPECT_NE(kInvalidThreadId, task_thread);
  EXPECT_EQ(main_thread, reply_thread);
}

TEST_F(GlobalThreadPoolTest, ResultOfAPoolTaskReachesTheReply) {
  SingleThreadTaskExecutor executor;
  RunLoop run_loop;
  int result = 0;
  // The value returned by the task arrives as the reply's last parameter, after the bound ones: 42
  // goes into value and from there into the test's local.
  ASSERT_TRUE(PostTaskAndReplyWithResultOnPool(
      FROM_HERE, BindOnce([] { return 42; }),
      BindOnce(
          [](int* result, RepeatingClosure quit, int value) {
            *result = value;
            quit.Run();
          },
          Unretained(&result), run_loop.MakeQuitCallback())));
  run_loop.Run();
  EXPECT_EQ(42, result);
}

}  // namespace
}  // namespace base::internal
