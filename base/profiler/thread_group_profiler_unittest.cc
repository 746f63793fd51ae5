#include "base/profiler/thread_group_profiler.h"

#include <windows.h>

#include <atomic>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "base/functional/bind.h"
#include "base/metrics/metrics_hashes.h"
#include "base/profiler/module_registry.h"
#include "base/profiler/profiling_client.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/thread_pool.h"
#include "base/test/scoped_thread_pool.h"
#include "base/threading/platform_thread.h"
#include "base/threading/thread.h"
#include "base/threading/thread_restrictions.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// What the client's recorders saw, shared by every recorder of a test.
struct ClientLog {
  Lock lock;
  // Thread ids named by the profiles' "ThreadGroupType" metadata, and the
  // group types.
  std::vector<DWORD> metadata_threads;
  std::vector<int64_t> metadata_values;
  std::vector<size_t> finished_sample_counts;
  std::vector<DWORD> finished_threads;
};

class LogRecorder : public ProfileRecorder {
 public:
  LogRecorder(ClientLog* log, OnceClosure on_finished)
      : log_(log), on_finished_(std::move(on_finished)) {}
  ModuleRegistry* GetModuleRegistry() override { return &registry_; }
  void ApplyMetadata(const ProfileMetadataItem& item) override {
    AutoLock auto_lock(log_->lock);
    if (item.name_hash == HashMetricName("ThreadGroupType") && item.thread_id) {
      thread_ = *item.thread_id;
      log_->metadata_threads.push_back(*item.thread_id);
      log_->metadata_values.push_back(item.value);
    }
  }
  void RecordSample(std::vector<StackFrame>, TimeTicks) override { ++samples_; }
  void FinishProfile(TimeDelta, TimeDelta) override {
    {
      AutoLock auto_lock(log_->lock);
      log_->finished_sample_counts.push_back(samples_);
      log_->finished_threads.push_back(thread_);
    }
    std::move(on_finished_).Run();
  }

 private:
  ClientLog* const log_;
  OnceClosure on_finished_;
  ModuleRegistry registry_;
  size_t samples_ = 0;
  DWORD thread_ = 0;
};

class TestClient : public ProfilingClient {
 public:
  explicit TestClient(SamplingSettings settings) : settings_(settings) {
    ProfilingClient::Set(this);
  }
  ~TestClient() override { ProfilingClient::Set(nullptr); }

  SamplingSettings GetSamplingSettings() override { return settings_; }
  std::unique_ptr<ProfileRecorder> CreateProfileRecorder(
      OnceClosure on_finished) override {
    return std::make_unique<LogRecorder>(&log, std::move(on_finished));
  }
  UnwinderFactory MakeUnwinderFactory() override {
    return BindOnce(
        [] { return std::vector<std::unique_ptr<FrameUnwinder>>(); });
  }
  bool ShouldProfileThreadGroups() override { return true; }

  ClientLog log;

 private:
  const SamplingSettings settings_;
};

SamplingSettings Settings(int samples, TimeDelta interval) {
  SamplingSettings settings;
  settings.samples_per_profile = samples;
  settings.sampling_interval = interval;
  return settings;
}

TEST(ThreadGroupProfilerTest, APoolsBusyWorkerIsProfiledInAWindow) {
  // Windows of 5 x 10 ms in periods of 2.5 s.
  TestClient client(Settings(5, Milliseconds(10)));
  std::atomic<DWORD> worker{0};
  WaitableEvent profiled;
  {
    test::ScopedThreadPool pool(2);
    PostTaskOnPool(FROM_HERE, TaskAttributes(),
                   BindOnce(
                       [](TestClient* client, std::atomic<DWORD>* worker,
                          WaitableEvent* profiled) {
                         *worker = ::GetCurrentThreadId();
                         // Busy until a window has profiled this thread.
                         while (true) {
                           {
                             AutoLock auto_lock(client->log.lock);
                             for (size_t i = 0;
                                  i < client->log.finished_threads.size();
                                  ++i) {
                               if (client->log.finished_threads[i] == *worker &&
                                   client->log.finished_sample_counts[i] > 0) {
                                 profiled->Signal();
                                 return;
                               }
                             }
                           }
                           PlatformThread::Sleep(Milliseconds(2));
                         }
                       },
                       &client, &worker, &profiled));
    ScopedAllowBaseSyncPrimitivesOutsideBlockingScope allow(FROM_HERE);
    profiled.Wait(FROM_HERE);
  }
  AutoLock auto_lock(client.log.lock);
  bool tagged = false;
  for (size_t i = 0; i < client.log.metadata_threads.size(); ++i)
    tagged |= client.log.metadata_threads[i] == worker.load();
  EXPECT_TRUE(tagged);
}

// Opens its first window at once, then at seeded random places; counts the
// windows it placed.
class SeededScheduler : public CollectionScheduler {
 public:
  SeededScheduler(TimeDelta duration, std::atomic<int>* placed)
      : CollectionScheduler(duration, 0.02, TimeTicks::Now()),
        placed_(placed) {}

 protected:
  double RandomFraction() override {
    if (placed_->fetch_add(1) == 0)
      return 0;
    return std::uniform_real_distribution<double>(0, 1)(random_);
  }

 private:
  std::atomic<int>* const placed_;
  std::mt19937 random_{58};
};

struct MadeProfiler {
  DWORD thread_id;
  int32_t samples;
  ProfileRecorder* recorder;
};

// Profilers that sample nothing: the test ends their profiles itself.
class FakeHandle : public SamplingProfilerHandle {
 public:
  FakeHandle(std::unique_ptr<ProfileRecorder> recorder,
             std::atomic<int>* destroyed)
      : recorder_(std::move(recorder)), destroyed_(destroyed) {}
  ~FakeHandle() override { ++*destroyed_; }
  void Start() override {}

 private:
  std::unique_ptr<ProfileRecorder> recorder_;
  std::atomic<int>* const destroyed_;
};

class ThreadGroupProfilerWindowTest : public testing::Test {
 protected:
  void Build(SamplingSettings settings) {
    client_ = std::make_unique<TestClient>(settings);
    ASSERT_TRUE(service_.Start());
    // The service thread waits for `hold_` (set unless a case reset it), so
    // that what a case posts before setting it runs before the first window
    // opens, however late the case's thread runs.
    service_.task_runner()->PostTask(
        FROM_HERE,
        BindOnce(
            [](WaitableEvent* hold) {
              ScopedAllowBaseSyncPrimitivesOutsideBlockingScope allow(
                  FROM_HERE);
              hold->Wait(FROM_HERE);
            },
            &hold_));
    profiler_ = std::make_unique<ThreadGroupProfiler>(
        service_.task_runner(), 3,
        std::make_unique<SeededScheduler>(
            settings.sampling_interval * settings.samples_per_profile,
            &windows_placed_),
        BindRepeating(
            [](ThreadGroupProfilerWindowTest* test, DWORD thread_id,
               const SamplingSettings& settings,
               std::unique_ptr<ProfileRecorder> recorder,
               UnwinderFactory) -> std::unique_ptr<SamplingProfilerHandle> {
              AutoLock auto_lock(test->lock_);
              test->made_.push_back(MadeProfiler{
                  thread_id, settings.samples_per_profile, recorder.get()});
              return std::make_unique<FakeHandle>(std::move(recorder),
                                                  &test->destroyed_);
            },
            Unretained(this)));
  }

  void TearDown() override {
    hold_.Signal();
    service_.Stop();
    if (profiler_)
      profiler_->Shutdown();
    profiler_.reset();
    client_.reset();
  }

  // Waits until every task posted to the service thread so far has run.
  void Flush() {
    WaitableEvent ran;
    service_.task_runner()->PostTask(
        FROM_HERE, BindOnce([](WaitableEvent* ran) { ran->Signal(); }, &ran));
    ScopedAllowBaseSyncPrimitivesOutsideBlockingScope allow(FROM_HERE);
    ran.Wait(FROM_HERE);
  }
  void WaitUntil(const std::function<bool()>& done) {
    while (!done())
      PlatformThread::Sleep(Milliseconds(1));
    Flush();
  }
  size_t made() {
    AutoLock auto_lock(lock_);
    return made_.size();
  }
  MadeProfiler made_at(size_t i) {
    AutoLock auto_lock(lock_);
    return made_[i];
  }

  const void* const worker_a_ = reinterpret_cast<const void*>(0x100);
  const void* const worker_b_ = reinterpret_cast<const void*>(0x200);
  std::unique_ptr<TestClient> client_;
  WaitableEvent hold_{WaitableEvent::ResetPolicy::kManual,
                      WaitableEvent::InitialState::kSignaled};
  Thread service_{"TestServiceThread"};
  std::unique_ptr<ThreadGroupProfiler> profiler_;
  std::atomic<int> windows_placed_{0};
  std::atomic<int> destroyed_{0};
  Lock lock_;
  std::vector<MadeProfiler> made_;
};

TEST_F(ThreadGroupProfilerWindowTest, BusyWorkersJoinAndTheLastProfileCloses) {
  // A window of 1000 s, which opens once worker a is busy.
  hold_.Reset();
  Build(Settings(1000, Seconds(1)));
  profiler_->OnWorkerThreadStarted(worker_a_);
  profiler_->OnWorkerThreadStarted(worker_b_);
  profiler_->OnWorkerThreadActive(worker_a_);
  hold_.Signal();
  WaitUntil([&] { return made() == 1; });
  // Worker a was busy when the window opened, b idle.
  EXPECT_EQ(made_at(0).thread_id, ::GetCurrentThreadId());
  EXPECT_EQ(made_at(0).samples, 1000);
  // b joins with the samples that fit before the window ends.
  profiler_->OnWorkerThreadActive(worker_b_);
  WaitUntil([&] { return made() == 2; });
  EXPECT_GE(made_at(1).samples, 998);
  EXPECT_LE(made_at(1).samples, 999);
  // A second activity of a profiled worker adds nothing.
  profiler_->OnWorkerThreadIdle(worker_b_);
  profiler_->OnWorkerThreadActive(worker_b_);
  Flush();
  EXPECT_EQ(made(), 2u);

  // a leaves: its profiler goes before the call returns.
  profiler_->OnWorkerThreadExiting(worker_a_);
  EXPECT_EQ(destroyed_.load(), 1);
  EXPECT_EQ(windows_placed_.load(), 1);
  // b's profile ends: the window closes and the next one is placed.
  made_at(1).recorder->FinishProfile(Seconds(1), Seconds(1));
  WaitUntil([&] { return windows_placed_.load() == 2; });
  EXPECT_EQ(destroyed_.load(), 2);
}

TEST_F(ThreadGroupProfilerWindowTest, AWindowWithoutBusyWorkersEndsOnTime) {
  // A window of 50 ms: too short for a worker to join it.
  Build(Settings(5, Milliseconds(10)));
  profiler_->OnWorkerThreadStarted(worker_a_);
  WaitUntil([&] { return windows_placed_.load() >= 1; });
  profiler_->OnWorkerThreadActive(worker_a_);
  // The delayed completion closes it and places the next window.
  WaitUntil([&] { return windows_placed_.load() == 2; });
  EXPECT_EQ(made(), 0u);
}

TEST_F(ThreadGroupProfilerWindowTest, TheLastWorkerLeavingKeepsTheWindowOpen) {
  Build(Settings(1000, Seconds(1)));
  profiler_->OnWorkerThreadStarted(worker_a_);
  profiler_->OnWorkerThreadActive(worker_a_);
  WaitUntil([&] { return made() == 1; });
  profiler_->OnWorkerThreadExiting(worker_a_);
  EXPECT_EQ(destroyed_.load(), 1);
  Flush();
  // The window ends at its planned time, 1000 s from its start.
  EXPECT_EQ(windows_placed_.load(), 1);
}

TEST_F(ThreadGroupProfilerWindowTest, AnExitAfterShutdownReturnsAtOnce) {
  Build(Settings(1000, Seconds(1)));
  profiler_->OnWorkerThreadStarted(worker_a_);
  profiler_->OnWorkerThreadActive(worker_a_);
  WaitUntil([&] { return made() == 1; });
  service_.Stop();
  profiler_->Shutdown();
  EXPECT_EQ(destroyed_.load(), 1);
  profiler_->OnWorkerThreadExiting(worker_a_);
  profiler_.reset();
}

class ClockedScheduler : public CollectionScheduler {
 public:
  ClockedScheduler(TimeTicks start, double fraction)
      : CollectionScheduler(Seconds(1), 0.02, start),
        now_(start),
        fraction_(fraction) {}
  TimeTicks now_;

 protected:
  double RandomFraction() override { return fraction_; }
  TimeTicks Now() override { return now_; }

 private:
  const double fraction_;
};

TEST(CollectionSchedulerTest, OneWindowAtARandomPlaceOfEachPeriod) {
  const TimeTicks start = TimeTicks() + Seconds(1000);
  ClockedScheduler scheduler(start, 0.5);
  EXPECT_EQ(scheduler.period_duration(), Seconds(50));
  // Half of the 49 s that leave room for the window.
  EXPECT_EQ(scheduler.DelayToNextWindow(), Milliseconds(24500));
  scheduler.now_ = start + Seconds(30);
  EXPECT_EQ(scheduler.DelayToNextWindow(),
            Seconds(50) + Milliseconds(24500) - Seconds(30));
  // Called late (long after its period start): counts from now.
  scheduler.now_ = start + Seconds(1000);
  EXPECT_EQ(scheduler.DelayToNextWindow(), Milliseconds(24500));

  ClockedScheduler first(start, 0);
  EXPECT_EQ(first.DelayToNextWindow(), TimeDelta());
  EXPECT_EQ(first.DelayToNextWindow(), Seconds(50));
}

}  // namespace
}  // namespace base
