/*
 * Drives real thread groups with real workers and judges them from outside, by how many tasks run
 * at once, how many workers exist and which thread ran a task. The fixture makes the groups,
 * starts them on one shared service thread and joins them at the end. Many tests pin workers
 * inside tasks with a `release` flag, read the group's counters meanwhile, then set the flag and
 * wait for the counters to settle. Tasks hold raw pointers to flags, meters and locks on the
 * test's stack, so a test must see its tasks end before it returns.
 */
#include "base/task/thread_pool/thread_group_impl.h"

#include <objbase.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/functional/bind.h"
#include "base/synchronization/lock.h"
#include "base/task/thread_pool/task_tracker.h"
#include "base/task/thread_pool/thread_group_delegate.h"
#include "base/task/thread_pool/worker_thread_test_util.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/threading/system_thread_name_for_testing.h"
#include "base/threading/thread.h"
#include "base/threading/thread_name_registry.h"
#include "gtest/gtest.h"

namespace base::internal {
namespace {

using test::MakeAdmittedSequence;
using test::WaitUntil;

// Far longer than the few seconds these tests sleep, so reclaim does not change worker counts
// while a test looks at them.
constexpr TimeDelta kLongReclaimTime = Seconds(30);

// Spins (without a blocking scope of its own) until `flag` is set.
void SpinUntil(const std::atomic<bool>& flag) {
  // The spin also ends at the deadline, as if the flag were set, so a flag that stays unset delays
  // the join of the workers instead of hanging it.
  const TimeTicks deadline = TimeTicks::Now() + Seconds(60);
  while (!flag.load() && TimeTicks::Now() < deadline) {
    PlatformThread::Sleep(Milliseconds(1));
  }
}

// Counts tasks running at once and the most seen.
class ConcurrencyMeter {
 public:
  // Uses the result of the increment itself, not a later read, so two tasks entering together get
  // different counts, such as 3 and 4, and the peak is not missed.
  void Enter() {
    const int now = ++running_;
    int seen = max_seen_.load();
    // A failed exchange reloads `seen`. With `now` 3 and `seen` 2, if another thread stores 4
    // first, the exchange fails, `seen` becomes 4 and the loop ends with the 4 kept.
    while (now > seen && !max_seen_.compare_exchange_weak(seen, now)) {
    }
  }
  // Lowers `running_` before it raises `finished_`: a task counted as finished no longer counts as
  // running and does not touch the meter again, so a test that waits for `finished()` may then
  // drop the meter.
  void Leave() {
    --running_;
    ++finished_;
  }
  int running() const { return running_.load(); }
  int max_seen() const { return max_seen_.load(); }
  int finished() const { return finished_.load(); }

 private:
  std::atomic<int> running_{0};
  std::atomic<int> max_seen_{0};
  std::atomic<int> finished_{0};
};

// Names the same group for any priority and policy. `CreateGroup` sets it to the first group made,
// and one test changes it later to send a source elsewhere.
class TestGroupDelegate : public ThreadGroupDelegate {
 public:
  ThreadGroup* GetThreadGroupForAttributes(
      int32_t effective_priority,
      ThreadPolicy thread_policy) override {
    return group.load();
  }
  TrackedRef<ThreadGroupDelegate> GetTrackedRef() {
    return factory_.GetTrackedRef();
  }

  // Changed by a task in one test while workers read it.
  std::atomic<ThreadGroup*> group{nullptr};

 private:
  // The last member, so it is destroyed before `group`, which workers may read through their
  // references.
  TrackedRefFactory<ThreadGroupDelegate> factory_{this};
};

class ThreadGroupImplTest : public testing::Test {
 protected:
  // The thread has to run before `StartGroup` hands its task runner to a group.
  void SetUp() override { ASSERT_TRUE(service_thread_.Start()); }

  // The order matters: workers are joined while the service thread they may post to still runs,
  // then that thread stops so nothing posted there can reach a group, and the groups are destroyed
  // last. A test that has already cleared `groups_` leaves the loop nothing to do.
  void TearDown() override {
    for (auto& group : groups_) {
      group->JoinForTesting();
    }
    service_thread_.Stop();
    groups_.clear();
  }

  // Makes a group without starting it, so a test can queue work first. `groups_` owns it, and the
  // returned pointer stays valid when the vector grows because the elements are `unique_ptr`s. The
  // label "Foreground" leads to workers named "ThreadPoolForegroundWorker".
  ThreadGroupImpl* CreateGroup(std::string_view label = "Foreground",
                               ThreadType thread_type = ThreadType::kDefault) {
    groups_.push_back(std::make_unique<ThreadGroupImpl>(
        std::string("Test.") + std::string(label), label, thread_type,
        tracker_.GetTrackedRef(), group_delegate_.GetTrackedRef()));
    // Later groups do not replace the first; a test that wants another one picked must store it
    // itself.
    if (!group_delegate_.group.load()) {
      group_delegate_.group.store(groups_.back().get());
    }
    return groups_.back().get();
  }

  // The default best-effort limit of 100 is above any `max_tasks` used here, so it holds nothing
  // back unless a test lowers it. Without a threshold the group picks its own.
  void StartGroup(ThreadGroupImpl* group,
                  size_t max_tasks,
                  size_t max_best_effort_tasks = 100,
                  TimeDelta reclaim_time = kLongReclaimTime,
                  WorkerEnvironment environment = WorkerEnvironment::kNone,
                  std::optional<TimeDelta> may_block_threshold = std::nullopt) {
    group->Start(max_tasks, max_best_effort_tasks, reclaim_time,
                 service_thread_.task_runner(), nullptr, environment, false,
                 may_block_threshold);
  }

  void Post(ThreadGroupImpl* group,
            const TaskAttributes& attributes,
            OnceClosure task) {
    test::PostTaskToGroup(tracker_, *group, attributes, std::move(task));
  }

  // A task that enters the meter, spins until `release`, and leaves.
  OnceClosure MeteredTask(ConcurrencyMeter* meter,
                          const std::atomic<bool>* release) {
    // The spin is outside any blocking scope, so the group counts the worker as busy and gives no
    // extra room for it. That lets a test fill the limit exactly.
    return BindOnce(
        [](ConcurrencyMeter* meter, const std::atomic<bool>* release) {
          meter->Enter();
          SpinUntil(*release);
          meter->Leave();
        },
        meter, release);
  }

  // A task that blocks in a scope of `type` until `release`.
  OnceClosure BlockedTask(BlockingType type,
                          ConcurrencyMeter* meter,
                          const std::atomic<bool>* release) {
    // `Enter` comes before the scope opens, so `running()` may count the task a moment before the
    // group knows it blocks; tests therefore wait for the limit to rise. The scope closes before
    // `Leave`, so a finished task has no open scope.
    return BindOnce(
        [](BlockingType type, ConcurrencyMeter* meter,
           const std::atomic<bool>* release) {
          meter->Enter();
          {
            ScopedBlockingCall blocking(FROM_HERE, type);
            SpinUntil(*release);
          }
          meter->Leave();
        },
        type, meter, release);
  }

  ThreadGroupImpl* StartGroupRunningOneTask(TaskShutdownBehaviour behaviour,
                                            ConcurrencyMeter* meter,
                                            const std::atomic<bool>* release);

  static OnceClosure SetFlag(std::atomic<bool>* flag) {
    return BindOnce([](std::atomic<bool>* flag) { flag->store(true); }, flag);
  }

  // The groups keep references to the tracker and the delegate, so both are declared before
  // `groups_` and outlive it.
  TaskTracker tracker_;
  TestGroupDelegate group_delegate_;
  Thread service_thread_{"TestServiceThread"};
  std::vector<std::unique_ptr<ThreadGroupImpl>> groups_;
};

const TaskAttributes kMayBlock = TaskAttributes().MayBlock();

// The worker count needs no wait because nothing makes a worker before `Start`. The task then has
// to run without a second post, so `Start` must act on what is already queued.
TEST_F(ThreadGroupImplTest, NotStartedGroupQueuesWorkButMakesNoWorker) {
  ThreadGroupImpl* group = CreateGroup();
  std::atomic<bool> ran{false};
  Post(group, TaskAttributes(), SetFlag(&ran));
  EXPECT_EQ(group->NumberOfWorkersForTesting(), 0u);
  StartGroup(group, 4);
  EXPECT_TRUE(WaitUntil([&] { return ran.load(); }));
}

TEST_F(ThreadGroupImplTest, StartedGroupKeepsOneIdleWorkerReady) {
  ThreadGroupImpl* group = CreateGroup();
  StartGroup(group, 4);
  // Read without waiting: the ready worker is registered by the time `Start` returns.
  EXPECT_EQ(group->NumberOfWorkersForTesting(), 1u);
  EXPECT_EQ(group->NumberOfIdleWorkersForTesting(), 1u);

  // The idle worker takes the task; a new one is made to stay idle.
  ConcurrencyMeter meter;
  std::atomic<bool> release{false};
  Post(group, TaskAttributes(), MeteredTask(&meter, &release));
  // The three facts come true at different moments, so they are polled together: one busy worker
  // plus one idle spare makes two.
  EXPECT_TRUE(WaitUntil([&] {
    return meter.running() == 1 && group->NumberOfWorkersForTesting() == 2 &&
           group->NumberOfIdleWorkersForTesting() == 1;
  }));
  release.store(true);
  // The released worker joins the spare in the idle set, and the total stays at 2 because no
  // worker has to be made or removed.
  EXPECT_TRUE(
      WaitUntil([&] { return group->NumberOfIdleWorkersForTesting() == 2; }));
  EXPECT_EQ(group->NumberOfWorkersForTesting(), 2u);
}

TEST_F(ThreadGroupImplTest, NeverRunsMoreThanMaxTasksAtOnce) {
  ThreadGroupImpl* group = CreateGroup();
  StartGroup(group, 4);
  ConcurrencyMeter meter;
  std::atomic<bool> release{false};
  // Sixteen tasks against a limit of 4 leave twelve queued, so the limit is tested again each time
  // a running task ends.
  for (int i = 0; i < 16; ++i) {
    Post(group, TaskAttributes(), MeteredTask(&meter, &release));
  }
  EXPECT_TRUE(WaitUntil([&] { return meter.running() == 4; }));
  release.store(true);
  EXPECT_TRUE(WaitUntil([&] { return meter.finished() == 16; }));
  // Read once all sixteen have finished, so the peak also covers the tasks that started after the
  // release.
  EXPECT_EQ(meter.max_seen(), 4);
  // Four workers run, no fifth is kept idle beyond the limit.
  EXPECT_LE(group->NumberOfWorkersForTesting(), 4u);
}

TEST_F(ThreadGroupImplTest, BestEffortTasksStayWithinTheirLimit) {
  ThreadGroupImpl* group = CreateGroup();
  // Room for 8 tasks, at most 2 of them best-effort. Six best-effort and three foreground tasks
  // give 2 + 3 = 5 running and four best-effort ones waiting, though three places are free.
  StartGroup(group, 8, 2);
  ConcurrencyMeter best_effort;
  ConcurrencyMeter foreground;
  std::atomic<bool> release{false};
  const TaskAttributes background =
      TaskAttributes().WithPriority(TaskPriority::kBestEffort);
  for (int i = 0; i < 6; ++i) {
    Post(group, background, MeteredTask(&best_effort, &release));
  }
  // Foreground work is not held back by queued best-effort work.
  for (int i = 0; i < 3; ++i) {
    Post(group, TaskAttributes(), MeteredTask(&foreground, &release));
  }
  EXPECT_TRUE(WaitUntil(
      [&] { return best_effort.running() == 2 && foreground.running() == 3; }));
  release.store(true);
  EXPECT_TRUE(WaitUntil([&] {
    return best_effort.finished() == 6 && foreground.finished() == 3;
  }));
  EXPECT_EQ(best_effort.max_seen(), 2);
}

TEST_F(ThreadGroupImplTest, BestEffortWorkWaitsWhileThePolicyRefusesIt) {
  ThreadGroupImpl* group = CreateGroup();
  StartGroup(group, 4);
  // The tracker holds the policy and the group is told afterwards, so that it decides about its
  // workers with the new value.
  tracker_.SetCanRunPolicy(CanRunPolicy::kForegroundOnly);
  group->DidUpdateCanRunPolicy();
  std::atomic<bool> best_effort_ran{false};
  std::atomic<bool> foreground_ran{false};
  // Posted first and with room for four tasks, so neither its place in the queue nor the limit
  // explains why it waits.
  Post(group, TaskAttributes().WithPriority(TaskPriority::kBestEffort),
       SetFlag(&best_effort_ran));
  Post(group, TaskAttributes(), SetFlag(&foreground_ran));
  EXPECT_TRUE(WaitUntil([&] { return foreground_ran.load(); }));
  EXPECT_FALSE(best_effort_ran.load());

  tracker_.SetCanRunPolicy(CanRunPolicy::kAll);
  // No post follows, so this call is what gets a worker to take the source left in the queue.
  group->DidUpdateCanRunPolicy();
  EXPECT_TRUE(WaitUntil([&] { return best_effort_ran.load(); }));
}

// Runs one test body for both kinds of scope, which must end with the same limits although they
// raise it at different times.
class ThreadGroupImplBlockingTest
    : public ThreadGroupImplTest,
      public testing::WithParamInterface<BlockingType> {};

// A will-block scope counts at once; a may-block scope once the blocked-
// worker poll finds it older than the threshold (about a second).
TEST_P(ThreadGroupImplBlockingTest, BlockedWorkersGetExtraRoomAndGiveItBack) {
  ThreadGroupImpl* group = CreateGroup();
  StartGroup(group, 2);
  ConcurrencyMeter blocked;
  std::atomic<bool> release{false};
  for (int i = 0; i < 2; ++i) {
    Post(group, kMayBlock, BlockedTask(GetParam(), &blocked, &release));
  }
  EXPECT_TRUE(WaitUntil([&] { return blocked.running() == 2; }));
  // Two baseline places plus one for each of the two blocked workers give 4. A may-block scope is
  // not counted yet at this point, so the check is left out for it.
  if (GetParam() == BlockingType::kWillBlock) {
    EXPECT_TRUE(WaitUntil([&] { return group->GetMaxTasksForTesting() == 4; }));
  }

  // Work posted while every worker blocks still runs.
  std::atomic<bool> ran{false};
  // With two places and two blocked workers, this task can run only after a raise. One counted
  // may-block scope is enough, making the limit 3, so the check below asks for more than 2 and not
  // for 4.
  Post(group, TaskAttributes(), SetFlag(&ran));
  EXPECT_TRUE(WaitUntil([&] { return ran.load(); }));
  EXPECT_GT(group->GetMaxTasksForTesting(), 2u);

  release.store(true);
  EXPECT_TRUE(WaitUntil([&] { return blocked.finished() == 2; }));
  // Each closed scope gives back the place it was granted: 4 - 1 - 1 = 2.
  EXPECT_TRUE(WaitUntil([&] { return group->GetMaxTasksForTesting() == 2; }));
}

INSTANTIATE_TEST_SUITE_P(BothKinds,
                         ThreadGroupImplBlockingTest,
                         testing::Values(BlockingType::kWillBlock,
                                         BlockingType::kMayBlock));

TEST_F(ThreadGroupImplTest, UpgradedMayBlockScopeRaisesTheLimitOnce) {
  ThreadGroupImpl* group = CreateGroup();
  // A tiny threshold: every poll would count the scope if it could.
  StartGroup(group, 1, 100, kLongReclaimTime, WorkerEnvironment::kNone,
             Milliseconds(1));
  std::atomic<bool> upgraded{false};
  std::atomic<bool> release{false};
  Post(group, kMayBlock,
       BindOnce(
           [](std::atomic<bool>* upgraded, const std::atomic<bool>* release) {
             // The inner scope turns the open may-block scope into a will-block one, which raises
             // the limit at once from 1 to 2. If a later poll counted the outer scope too, the
             // limit would reach 3.
             ScopedBlockingCall may_block(FROM_HERE, BlockingType::kMayBlock);
             ScopedBlockingCall will_block(FROM_HERE, BlockingType::kWillBlock);
             upgraded->store(true);
             SpinUntil(*release);
           },
           &upgraded, &release));
  EXPECT_TRUE(WaitUntil([&] { return upgraded.load(); }));
  // No wait is needed: `upgraded` is stored after both scopes have opened.
  EXPECT_EQ(group->GetMaxTasksForTesting(), 2u);
  // Longer than two poll periods.
  PlatformThread::Sleep(Seconds(3));
  EXPECT_EQ(group->GetMaxTasksForTesting(), 2u);
  release.store(true);
  EXPECT_TRUE(WaitUntil([&] { return group->GetMaxTasksForTesting() == 1; }));
}

// The groups are started because `Start` sets these values. The poll period is a fifth longer than
// the threshold in both default cases: 1 s gives 1.2 s and 10 s gives 12 s. A threshold passed to
// `Start` replaces the default.
TEST_F(ThreadGroupImplTest, BlockingThresholdsDependOnTheGroup) {
  ThreadGroupImpl* foreground = CreateGroup("Foreground");
  ThreadGroupImpl* background =
      CreateGroup("Background", ThreadType::kBackground);
  ThreadGroupImpl* custom = CreateGroup("Utility", ThreadType::kUtility);
  StartGroup(foreground, 2);
  StartGroup(background, 2);
  StartGroup(custom, 2, 100, kLongReclaimTime, WorkerEnvironment::kNone,
             Milliseconds(250));
  EXPECT_EQ(foreground->may_block_threshold_for_testing(), Seconds(1));
  EXPECT_EQ(foreground->blocked_workers_poll_period_for_testing(),
            Milliseconds(1200));
  EXPECT_EQ(background->may_block_threshold_for_testing(), Seconds(10));
  EXPECT_EQ(background->blocked_workers_poll_period_for_testing(), Seconds(12));
  EXPECT_EQ(custom->may_block_threshold_for_testing(), Milliseconds(250));
}

TEST_F(ThreadGroupImplTest, RestrictionKeepsTheRaisesOfBlockedWorkers) {
  ThreadGroupImpl* group = CreateGroup();
  StartGroup(group, 8);
  ConcurrencyMeter blocked;
  std::atomic<bool> release{false};
  for (int i = 0; i < 3; ++i) {
    Post(group, kMayBlock,
         BlockedTask(BlockingType::kWillBlock, &blocked, &release));
  }
  // 8 places plus 3 blocked workers.
  EXPECT_TRUE(WaitUntil([&] { return group->GetMaxTasksForTesting() == 11; }));
  // The restriction replaces the baseline and keeps the raises: 2 + 3 = 5, and after lifting 8 + 3
  // = 11. If the raises were dropped, the three closing scopes would later take the limit down to
  // 8 - 3 = 5.
  group->RestrictMaxTasks(2);
  EXPECT_EQ(group->GetMaxTasksForTesting(), 5u);
  group->LiftMaxTasksRestriction();
  EXPECT_EQ(group->GetMaxTasksForTesting(), 11u);
  release.store(true);
  EXPECT_TRUE(WaitUntil([&] { return group->GetMaxTasksForTesting() == 8; }));
  EXPECT_EQ(group->GetMaxConcurrentNonBlockedTasks(), 8u);
}

// A group with room for one task, running one of `behaviour` until
// `release`.
ThreadGroupImpl* ThreadGroupImplTest::StartGroupRunningOneTask(
    TaskShutdownBehaviour behaviour,
    ConcurrencyMeter* meter,
    const std::atomic<bool>* release) {
  // Returns once the task runs and holds the single place, so whatever the caller posts next has
  // to wait for it or for a higher limit.
  ThreadGroupImpl* group = CreateGroup();
  StartGroup(group, 1);
  Post(group, TaskAttributes().WithShutdownBehaviour(behaviour),
       MeteredTask(meter, release));
  // `EXPECT` and not `ASSERT`, which needs a function that returns void.
  EXPECT_TRUE(WaitUntil([&] { return meter->running() == 1; }));
  return group;
}

TEST_F(ThreadGroupImplTest, RunningContinueOnShutdownTaskStopsCounting) {
  ConcurrencyMeter meter;
  std::atomic<bool> release{false};
  ThreadGroupImpl* group = StartGroupRunningOneTask(
      TaskShutdownBehaviour::kContinueOnShutdown, &meter, &release);
  std::atomic<bool> blocking_ran{false};
  // Queued before shutdown starts and stuck behind the running task, since the limit is 1.
  Post(group,
       TaskAttributes().WithShutdownBehaviour(
           TaskShutdownBehaviour::kBlockShutdown),
       SetFlag(&blocking_ran));

  tracker_.StartShutdown();
  group->OnShutdownStarted();
  // The running task stops counting against the limit, which shows as one extra place: 1 + 1 = 2.
  // It is given back when the task ends.
  EXPECT_EQ(group->GetMaxTasksForTesting(), 2u);
  // Shutdown-blocking work is not held up by the task shutdown ignores.
  EXPECT_TRUE(WaitUntil([&] { return blocking_ran.load(); }));
  // The first task is still running, so the blocking one ran beside it and not after it.
  EXPECT_EQ(meter.running(), 1);
  release.store(true);
  EXPECT_TRUE(WaitUntil([&] { return group->GetMaxTasksForTesting() == 1; }));
  tracker_.CompleteShutdown();
}

TEST_F(ThreadGroupImplTest, RunningSkipOnShutdownTaskStillCounts) {
  ConcurrencyMeter meter;
  std::atomic<bool> release{false};
  ThreadGroupImpl* group = StartGroupRunningOneTask(
      TaskShutdownBehaviour::kSkipOnShutdown, &meter, &release);
  tracker_.StartShutdown();
  group->OnShutdownStarted();
  // Shutdown waits for a skip-on-shutdown task that has already started, so it keeps its place and
  // the limit stays at 1.
  EXPECT_EQ(group->GetMaxTasksForTesting(), 1u);
  // The release has to come before `CompleteShutdown`, which waits for the running task.
  release.store(true);
  tracker_.CompleteShutdown();
}

TEST_F(ThreadGroupImplTest, IdleExcessWorkersAreReclaimedButTheFirstStay) {
  ThreadGroupImpl* group = CreateGroup();
  // A reclaim time of 100 ms lets the workers beyond the first two go within the test.
  StartGroup(group, 2, 100, Milliseconds(100));
  ConcurrencyMeter meter;
  std::atomic<bool> release{false};
  for (int i = 0; i < 2; ++i) {
    Post(group, kMayBlock,
         BlockedTask(BlockingType::kWillBlock, &meter, &release));
  }
  // Two more run beside the blocked ones, on workers beyond the first two.
  for (int i = 0; i < 2; ++i) {
    Post(group, TaskAttributes(), MeteredTask(&meter, &release));
  }
  // Two blocked tasks raise the limit to 4, so the two metered ones fit and four workers are busy
  // at once.
  ASSERT_TRUE(WaitUntil([&] { return meter.running() == 4; }));
  EXPECT_GE(group->NumberOfWorkersForTesting(), 4u);
  release.store(true);
  EXPECT_TRUE(WaitUntil([&] { return meter.finished() == 4; }));
  EXPECT_TRUE(
      WaitUntil([&] { return group->NumberOfWorkersForTesting() == 2; }));
  // The count can drop before a removed worker has left its loop, so this waits for the exits as
  // well: four workers less the two that stay.
  group->WaitForWorkersCleanedUpForTesting(2);
  // The first workers never go, however long they idle.
  PlatformThread::Sleep(Milliseconds(500));
  EXPECT_EQ(group->NumberOfWorkersForTesting(), 2u);
}

TEST_F(ThreadGroupImplTest, WorkersAreNamedAfterTheirGroup) {
  ThreadGroupImpl* foreground = CreateGroup("Foreground");
  ThreadGroupImpl* background =
      CreateGroup("Background", ThreadType::kBackground);
  StartGroup(foreground, 2);
  StartGroup(background, 2);
  Lock lock;
  std::vector<std::string> names;
  std::vector<std::wstring> system_names;
  // Reads the name from both the registry and the system. The lock is needed because workers of
  // two groups append to the same vectors.
  auto record = [](Lock* lock, std::vector<std::string>* names,
                   std::vector<std::wstring>* system_names) {
    AutoLock auto_lock(*lock);
    names->push_back(ThreadNameRegistry::GetNameForCurrentThread());
    system_names->push_back(
        base::test::SystemThreadName(::GetCurrentThreadId()));
  };
  Post(foreground, TaskAttributes(),
       BindOnce(record, &lock, &names, &system_names));
  Post(background, TaskAttributes(),
       BindOnce(record, &lock, &names, &system_names));
  ASSERT_TRUE(WaitUntil([&] {
    AutoLock auto_lock(lock);
    return names.size() == 2;
  }));
  AutoLock auto_lock(lock);
  // The two groups may run their tasks in either order, so the names are sorted before they are
  // compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"ThreadPoolBackgroundWorker",
                                             "ThreadPoolForegroundWorker"}));
  for (const std::wstring& name : system_names) {
    // A thread without a readable system name is passed over; its registry name has been checked
    // above.
    if (name == L"<none>") {
      continue;
    }
    EXPECT_TRUE(name == L"ThreadPoolForegroundWorker" ||
                name == L"ThreadPoolBackgroundWorker");
  }
}

// The starting values are ones the tests do not accept, so a call that wrote nothing cannot pass
// as a success.
struct Apartment {
  APTTYPE type = APTTYPE_CURRENT;
  APTTYPEQUALIFIER qualifier = APTTYPEQUALIFIER_NONE;
  HRESULT hr = E_FAIL;
};

OnceClosure RecordApartment(Apartment* apartment, std::atomic<bool>* done) {
  return BindOnce(
      [](Apartment* apartment, std::atomic<bool>* done) {
        apartment->hr =
            ::CoGetApartmentType(&apartment->type, &apartment->qualifier);
        // Stored last: a test that sees `done` also sees the plain fields written before it.
        done->store(true);
      },
      apartment, done);
}

TEST_F(ThreadGroupImplTest, ComWorkersRunInTheMultithreadedApartment) {
  ThreadGroupImpl* group = CreateGroup();
  StartGroup(group, 2, 100, kLongReclaimTime, WorkerEnvironment::kComMta);
  Apartment apartment;
  std::atomic<bool> done{false};
  Post(group, TaskAttributes(), RecordApartment(&apartment, &done));
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
  EXPECT_EQ(apartment.hr, S_OK);
  EXPECT_EQ(apartment.type, APTTYPE_MTA);
  // The type alone proves little: a thread that never entered COM also reports the multithreaded
  // apartment while some other thread is in it. The qualifier shows that the worker entered it
  // itself.
  EXPECT_NE(apartment.qualifier, APTTYPEQUALIFIER_IMPLICIT_MTA);
}

TEST_F(ThreadGroupImplTest, PlainWorkersEnterNoApartment) {
  ThreadGroupImpl* group = CreateGroup();
  StartGroup(group, 2);
  Apartment apartment;
  std::atomic<bool> done{false};
  Post(group, TaskAttributes(), RecordApartment(&apartment, &done));
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
  // Another thread's multithreaded apartment makes it an implicit member.
  EXPECT_TRUE(apartment.hr == CO_E_NOTINITIALIZED ||
              (apartment.type == APTTYPE_MTA &&
               apartment.qualifier == APTTYPEQUALIFIER_IMPLICIT_MTA))
      << std::hex << apartment.hr;
}

TEST_F(ThreadGroupImplTest, OneStoredSortKeyMakesOneWorkerYield) {
  ThreadGroupImpl* group = CreateGroup();
  StartGroup(group, 1);
  ConcurrencyMeter meter;
  std::atomic<bool> release{false};
  Post(group, TaskAttributes().WithPriority(TaskPriority::kUserVisible),
       MeteredTask(&meter, &release));
  ASSERT_TRUE(WaitUntil([&] { return meter.running() == 1; }));
  std::atomic<bool> urgent_ran{false};
  // The single place is taken, so this source stays queued and its sort key is what
  // `ShouldWorkerYield` compares with.
  Post(group, TaskAttributes().WithPriority(TaskPriority::kUserBlocking),
       SetFlag(&urgent_ran));

  // Priority 1 with one worker, like the running task. The key is built by hand and the question
  // asked from the test thread, as the spinning task does not ask.
  const SortKey running(1, 1, TimeTicks::Now());
  // A source as urgent as the queued one does not yield.
  EXPECT_FALSE(group->ShouldWorkerYield(SortKey(2, 1, TimeTicks::Now())));
  // A true answer uses up the stored key, so the same question then gets false: one queued source
  // calls off one worker, not several. The refusal just before must leave the key in place, or
  // this would fail.
  EXPECT_TRUE(group->ShouldWorkerYield(running));
  EXPECT_FALSE(group->ShouldWorkerYield(running));
  release.store(true);
  EXPECT_TRUE(WaitUntil([&] { return urgent_ran.load(); }));
}

TEST_F(ThreadGroupImplTest, RefusedPrioritiesAlwaysYield) {
  ThreadGroupImpl* group = CreateGroup();
  StartGroup(group, 1);
  // Nothing is queued and the group is not told of the change, so the answers below must come from
  // the policy at the time of the call: priority 0 is refused and 1 is allowed.
  tracker_.SetCanRunPolicy(CanRunPolicy::kForegroundOnly);
  EXPECT_TRUE(group->ShouldWorkerYield(SortKey(0, 1, TimeTicks::Now())));
  EXPECT_FALSE(group->ShouldWorkerYield(SortKey(1, 1, TimeTicks::Now())));
  tracker_.SetCanRunPolicy(CanRunPolicy::kAll);
}

TEST_F(ThreadGroupImplTest, HandOffMovesTheSelectedQueuedSources) {
  ThreadGroupImpl* foreground = CreateGroup("Foreground");
  ThreadGroupImpl* utility = CreateGroup("Utility", ThreadType::kUtility);
  ThreadGroupImpl* urgent = CreateGroup("Presentation");
  Lock lock;
  std::vector<std::pair<int, std::string>> ran;
  auto record = [](Lock* lock, std::vector<std::pair<int, std::string>>* ran,
                   int priority) {
    AutoLock auto_lock(*lock);
    ran->emplace_back(priority, ThreadNameRegistry::GetNameForCurrentThread());
  };
  for (TaskPriority priority :
       {TaskPriority::kBestEffort, TaskPriority::kUserVisible,
        TaskPriority::kUserBlocking}) {
    Post(foreground, TaskAttributes().WithPriority(priority),
         BindOnce(record, &lock, &ran, static_cast<int>(priority)));
  }
  // The groups have not started, so the three sources are still queued. At or below 1 moves
  // priorities 0 and 1 to `utility`; at or above 2 moves the remaining one to `urgent`, and
  // `foreground` keeps none.
  foreground->HandOffTaskSources(1, HandOffDirection::kAtOrBelow, utility);
  foreground->HandOffTaskSources(2, HandOffDirection::kAtOrAbove, urgent);
  StartGroup(foreground, 2);
  StartGroup(utility, 2);
  StartGroup(urgent, 2);
  ASSERT_TRUE(WaitUntil([&] {
    AutoLock auto_lock(lock);
    return ran.size() == 3;
  }));
  AutoLock auto_lock(lock);
  // Three groups run the tasks in no fixed order, so the pairs are sorted by priority first.
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (std::vector<std::pair<int, std::string>>{
                     {0, "ThreadPoolUtilityWorker"},
                     {1, "ThreadPoolUtilityWorker"},
                     {2, "ThreadPoolPresentationWorker"}}));
}

TEST_F(ThreadGroupImplTest, ExtractedSourceLeavesTheQueue) {
  ThreadGroupImpl* group = CreateGroup();
  std::atomic<bool> ran{false};
  AdmittedTaskSourceAndTransaction source =
      MakeAdmittedSequence(tracker_, TaskAttributes(), SetFlag(&ran));
  // Taken before the move below empties `source`; the queue is later searched by this address.
  TaskSource* const raw = source.task_source.get();
  group->EnqueueTaskSource(std::move(source));
  AdmittedTaskSource extracted = group->ExtractTaskSource(raw);
  EXPECT_EQ(extracted.get(), raw);
  // The source is no longer queued, so the second call returns an empty result.
  EXPECT_FALSE(group->ExtractTaskSource(raw));
  extracted.Reset();
  StartGroup(group, 2);
  // Gives a source wrongly left in the queue time to run.
  PlatformThread::Sleep(Milliseconds(100));
  EXPECT_FALSE(ran.load());
}

// Destroyed with the task that holds it: tells whether the task ran first.
class DestructionWitness {
 public:
  DestructionWitness(std::atomic<bool>* destroyed) : destroyed_(destroyed) {}
  // Empties the moved-from object, so the flag is set when the last holder dies and not when a
  // temporary does while the task is being bound and posted.
  DestructionWitness(DestructionWitness&& other) noexcept
      : destroyed_(std::exchange(other.destroyed_, nullptr)) {}
  ~DestructionWitness() {
    if (destroyed_) {
      destroyed_->store(true);
    }
  }

 private:
  std::atomic<bool>* destroyed_;
};

TEST_F(ThreadGroupImplTest, JoinedGroupDestroysTheTasksStillQueued) {
  ThreadGroupImpl* group = CreateGroup();
  std::atomic<bool> ran{false};
  std::atomic<bool> destroyed{false};
  Post(group, TaskAttributes(),
       BindOnce([](std::atomic<bool>* ran,
                   const DestructionWitness&) { ran->store(true); },
                &ran, DestructionWitness(&destroyed)));
  // Joining leaves the queue alone. The task is destroyed with the group's queue when `groups_` is
  // cleared, without having run.
  group->JoinForTesting();
  EXPECT_FALSE(destroyed.load());
  groups_.clear();
  EXPECT_TRUE(destroyed.load());
  EXPECT_FALSE(ran.load());
}

// A sequence with several tasks, admitted and with its transaction open.
AdmittedTaskSourceAndTransaction MakeSequenceOf(
    TaskTracker& tracker,
    std::vector<OnceClosure> tasks) {
  SharedRef<Sequence> sequence = MakeSharedRef<Sequence>(
      TaskAttributes(), nullptr, TaskSourceExecutionMode::kSequenced, 2, false);
  // Opened before the tasks are pushed and handed on still open in the returned pair, as
  // `EnqueueTaskSource` takes both together.
  Sequence::Transaction transaction = sequence->BeginTransaction();
  // `CHECK` ends the program on failure, since the helper could not return a usable pair without a
  // queued and admitted sequence.
  CHECK(transaction.MarkQueued());
  for (OnceClosure& task : tasks) {
    PoolTask pool_task =
        MakePoolTask(FROM_HERE, std::move(task), TimeTicks::Now(), TimeDelta());
    CHECK(tracker.WillPostTask(&pool_task,
                               TaskShutdownBehaviour::kSkipOnShutdown));
    transaction.PushTask(std::move(pool_task));
  }
  AdmittedTaskSource admitted = tracker.RegisterTaskSource(sequence);
  CHECK(admitted);
  return AdmittedTaskSourceAndTransaction(std::move(admitted),
                                          std::move(transaction));
}

TEST_F(ThreadGroupImplTest, SequenceRunsItsTasksInOrderOneAtATime) {
  ThreadGroupImpl* group = CreateGroup();
  // Four tasks could run at once, so it is the sequence and not the limit that keeps these apart.
  StartGroup(group, 4);
  ConcurrencyMeter meter;
  Lock lock;
  std::vector<int> order;
  std::vector<OnceClosure> tasks;
  for (int i = 0; i < 50; ++i) {
    tasks.push_back(BindOnce(
        [](ConcurrencyMeter* meter, Lock* lock, std::vector<int>* order,
           int i) {
          meter->Enter();
          {
            AutoLock auto_lock(*lock);
            order->push_back(i);
          }
          // Keeps each task in the meter long enough for an overlap to show in `max_seen`.
          PlatformThread::Sleep(Milliseconds(1));
          meter->Leave();
        },
        &meter, &lock, &order, i));
  }
  group->EnqueueTaskSource(MakeSequenceOf(tracker_, std::move(tasks)));
  EXPECT_TRUE(WaitUntil([&] { return meter.finished() == 50; }));
  EXPECT_EQ(meter.max_seen(), 1);
  AutoLock auto_lock(lock);
  ASSERT_EQ(order.size(), 50u);
  // Each task appends its own index, so fifty sorted entries mean they ran as 0, 1, 2 and so on.
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

TEST_F(ThreadGroupImplTest, SourceMovesOnToTheGroupItsPriorityNowPicks) {
  ThreadGroupImpl* first = CreateGroup("Foreground");
  ThreadGroupImpl* second = CreateGroup("Background", ThreadType::kBackground);
  StartGroup(first, 2);
  StartGroup(second, 2);
  Lock lock;
  std::vector<std::string> names;
  auto record = [](Lock* lock, std::vector<std::string>* names) {
    AutoLock auto_lock(*lock);
    names->push_back(ThreadNameRegistry::GetNameForCurrentThread());
  };
  std::vector<OnceClosure> tasks;
  // Switches the delegate's group while the source is still running. The worker looks for the
  // source's group after the task ends, so the second task has to go to `second`.
  tasks.push_back(BindOnce(
      [](TestGroupDelegate* delegate, ThreadGroup* second, Lock* lock,
         std::vector<std::string>* names) {
        AutoLock auto_lock(*lock);
        names->push_back(ThreadNameRegistry::GetNameForCurrentThread());
        // From now on the source belongs to the other group.
        delegate->group.store(second);
      },
      &group_delegate_, second, &lock, &names));
  tasks.push_back(BindOnce(record, &lock, &names));
  first->EnqueueTaskSource(MakeSequenceOf(tracker_, std::move(tasks)));
  ASSERT_TRUE(WaitUntil([&] {
    AutoLock auto_lock(lock);
    return names.size() == 2;
  }));
  AutoLock auto_lock(lock);
  // Compared unsorted, because the order is part of the check: the first task ran in the first
  // group and the next one in the other.
  EXPECT_EQ(names, (std::vector<std::string>{"ThreadPoolForegroundWorker",
                                             "ThreadPoolBackgroundWorker"}));
}

}  // namespace
}  // namespace base::internal
