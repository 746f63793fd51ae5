/*
 * Tests the sampling profiler from end to end on live threads, along with the helpers that place
 * samples on a time grid and hash names. In the profiler tests, the test thread starts a profiler
 * on itself, the sampling thread feeds a LoggingRecorder, and that writes into a ProfileLog on the
 * test's stack. The test blocks on the log's `done` event, or polls, and then reads the log under
 * its lock. Each log is declared before its profiler, so the profiler and its recorder are
 * destroyed first.
 */
#include "base/profiler/stack_sampling_profiler.h"

#include <windows.h>

#include <atomic>
#include <memory>
#include <vector>

#include "base/functional/bind.h"
#include "base/metrics/metrics_hashes.h"
#include "base/profiler/module_registry.h"
#include "base/profiler/sample_metadata.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/test/scoped_thread_pool.h"
#include "base/test/scoped_trace_capture.h"
#include "base/threading/platform_thread.h"
#include "base/threading/thread_restrictions.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// What one profile delivered, read once the profile is finished.
struct ProfileLog {
  Lock lock;
  std::vector<size_t> frame_counts;
  std::vector<TimeTicks> timestamps;
  std::vector<uint64_t> metadata_hashes;
  std::vector<DWORD> sampling_threads;
  int finished = 0;
  TimeDelta duration;
  TimeDelta interval;
  WaitableEvent done;

  // Takes `lock` itself, so a caller must not hold it already; the tests call this before they
  // open their own AutoLock scope.
  size_t samples() {
    AutoLock auto_lock(lock);
    return frame_counts.size();
  }
};

class LoggingRecorder : public ProfileRecorder {
 public:
  explicit LoggingRecorder(ProfileLog* log) : log_(log) {}
  ModuleRegistry* GetModuleRegistry() override { return &registry_; }
  void ApplyMetadata(const ProfileMetadataItem& item) override {
    AutoLock auto_lock(log_->lock);
    log_->metadata_hashes.push_back(item.name_hash);
  }
  void RecordSample(std::vector<StackFrame> frames,
                    TimeTicks timestamp) override {
    AutoLock auto_lock(log_->lock);
    log_->frame_counts.push_back(frames.size());
    log_->timestamps.push_back(timestamp);
    log_->sampling_threads.push_back(::GetCurrentThreadId());
  }
  void FinishProfile(TimeDelta duration, TimeDelta interval) override {
    {
      // The fields are written before the signal, so a test woken by `done` finds them complete;
      // the inner scope frees the lock first, so that test does not run straight into a held lock.
      AutoLock auto_lock(log_->lock);
      ++log_->finished;
      log_->duration = duration;
      log_->interval = interval;
    }
    log_->done.Signal();
  }

 private:
  // Not owned: the log must outlive the profiler that owns this recorder.
  ProfileLog* const log_;
  ModuleRegistry registry_;
};

UnwinderFactory NoUnwinders() {
  return BindOnce([] { return std::vector<std::unique_ptr<FrameUnwinder>>(); });
}

// The profiled thread is the caller: the test thread is sampled while it waits or sleeps, and the
// samples are taken on the sampling thread.
std::unique_ptr<StackSamplingProfiler> MakeProfiler(ProfileLog* log,
                                                    int samples,
                                                    TimeDelta interval,
                                                    TimeDelta initial_delay) {
  SamplingSettings settings;
  settings.samples_per_profile = samples;
  settings.sampling_interval = interval;
  settings.initial_delay = initial_delay;
  return std::make_unique<StackSamplingProfiler>(
      ::GetCurrentThreadId(), settings, std::make_unique<LoggingRecorder>(log),
      NoUnwinders());
}

void WaitFor(WaitableEvent& event) {
  ScopedAllowBaseSyncPrimitivesOutsideBlockingScope allow(FROM_HERE);
  event.Wait(FROM_HERE);
}

// Waits until the sampling thread reaches `state`.
void WaitForState(SamplingThread::State state) {
  while (SamplingThread::Instance().GetStateForTesting() != state)
    PlatformThread::Sleep(Milliseconds(1));
}

// The grid is t0 plus multiples of 10 ms, and the result is the first grid point at least half an
// interval, 5 ms, after now. At 4 the point 10 is 6 ms ahead and stands; at 37 the point 40 is
// only 3 ms ahead, so the answer is 50.
TEST(NextGridTimeTest, TheNextSampleStaysOnTheGridHalfAnIntervalAhead) {
  const TimeTicks t0 = TimeTicks() + Seconds(100);
  const TimeDelta interval = Milliseconds(10);
  struct Case {
    int64_t now_ms;
    int64_t expected_ms;
  };
  const Case kCases[] = {
      {0, 10},     // on time: the next grid point
      {4, 10},     // 4 ms late: still the next point (9 ms ahead)
      {5, 10},     // exactly half an interval ahead
      {6, 20},     // 4 ms before the next point: one more
      {37, 50},    // missed points are skipped, not taken at once
      {-30, -20},  // a clock that went back stays on the grid
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(NextGridTime(t0, interval, t0 + Milliseconds(c.now_ms)),
              t0 + Milliseconds(c.expected_ms))
        << c.now_ms;
  }
  // No interval: due now; a far future saturates.
  EXPECT_EQ(NextGridTime(t0, TimeDelta(), t0 + Seconds(1)), t0 + Seconds(1));
  EXPECT_TRUE(NextGridTime(t0, Microseconds(1), TimeTicks::Max()).is_max());
}

// gtest builds a fresh fixture for each TEST_F, so no two tests share a `pool_`. The sampling
// thread is reached through Instance() and is no part of the fixture, so a setting made on it is
// not undone here.
class StackSamplingProfilerTest : public testing::Test {
 protected:
  test::ScopedThreadPool pool_;
};

TEST_F(StackSamplingProfilerTest, AProfileDeliversEverySampleThenFinishes) {
  ProfileLog log;
  auto profiler = MakeProfiler(&log, 5, Milliseconds(2), TimeDelta());
  profiler->Start();
  WaitFor(log.done);
  profiler.reset();
  AutoLock auto_lock(log.lock);
  EXPECT_EQ(log.finished, 1);
  ASSERT_EQ(log.frame_counts.size(), 5u);
  // No unwinder claims anything: each sample is its first frame.
  for (size_t count : log.frame_counts)
    EXPECT_EQ(count, 1u);
  for (size_t i = 1; i < log.timestamps.size(); ++i)
    EXPECT_GE(log.timestamps[i], log.timestamps[i - 1]);
  EXPECT_EQ(log.interval, Milliseconds(2));
  // The last sample counts for one interval more: samples on time at 0, 2, 4, 6 and 8 ms need a
  // duration of at least 8 + 2 = 10 ms.
  EXPECT_GE(log.duration,
            log.timestamps.back() - log.timestamps.front() + Milliseconds(2));
  // Sampled by the one sampling thread.
  for (DWORD thread : log.sampling_threads)
    EXPECT_EQ(thread, log.sampling_threads[0]);
  EXPECT_NE(log.sampling_threads[0], ::GetCurrentThreadId());
}

TEST_F(StackSamplingProfilerTest, OneSampleIsAlsoTheLast) {
  test::ScopedTraceCapture trace({"disabled-by-default-cpu_profiler"});
  ProfileLog log;
  // An interval of 100 s exposes a profiler that waits once more after its last sample: the wait
  // below would then take that long.
  auto profiler = MakeProfiler(&log, 1, Seconds(100), TimeDelta());
  profiler->Start();
  WaitFor(log.done);
  EXPECT_EQ(log.samples(), 1u);
  EXPECT_EQ(log.interval, Seconds(100));
  // The start is traced with the collection's id.
  const std::vector<test::ScopedTraceCapture::Event> started =
      trace.Take("StackSamplingProfiler::Started");
  ASSERT_EQ(started.size(), 1u);
  ASSERT_NE(started[0].Field("profiler_id"), nullptr);
  EXPECT_GE(std::get<int64_t>(*started[0].Field("profiler_id")), 0);
}

TEST_F(StackSamplingProfilerTest, StoppingBeforeTheFirstSampleEndsTheProfile) {
  ProfileLog log;
  auto profiler = MakeProfiler(&log, 10, Milliseconds(1), Seconds(1000));
  profiler->Start();
  profiler->Stop();
  WaitFor(log.done);
  EXPECT_EQ(log.samples(), 0u);
  AutoLock auto_lock(log.lock);
  EXPECT_EQ(log.finished, 1);
  // With no samples there is no span between first and last, which leaves the one interval of 1
  // ms.
  EXPECT_EQ(log.duration, Milliseconds(1));
}

TEST_F(StackSamplingProfilerTest, DestroyingARunningProfilerWaitsForItsEnd) {
  ProfileLog log;
  // A million samples at 1 ms would take 1000 s, so only the destructor can end this profile in
  // the time the test runs.
  auto profiler = MakeProfiler(&log, 1000000, Milliseconds(1), TimeDelta());
  profiler->Start();
  while (log.samples() < 2)
    PlatformThread::Sleep(Milliseconds(1));
  // The log's lock must not be held here: the destructor waits for the end of the collection, and
  // FinishProfile needs that lock to deliver it.
  profiler.reset();
  // The collection has ended by the time the destructor returns.
  EXPECT_TRUE(log.done.IsSignaled());
  AutoLock auto_lock(log.lock);
  EXPECT_EQ(log.finished, 1);
  EXPECT_LT(log.frame_counts.size(), 1000000u);
}

TEST_F(StackSamplingProfilerTest, ProfilersShareTheSamplingThread) {
  ProfileLog first_log;
  ProfileLog second_log;
  auto first = MakeProfiler(&first_log, 4, Milliseconds(1), TimeDelta());
  auto second = MakeProfiler(&second_log, 4, Milliseconds(1), TimeDelta());
  first->Start();
  second->Start();
  // A profiler starts once.
  second->Start();
  WaitFor(first_log.done);
  WaitFor(second_log.done);
  EXPECT_EQ(first_log.samples(), 4u);
  EXPECT_EQ(second_log.samples(), 4u);
  AutoLock first_lock(first_log.lock);
  AutoLock second_lock(second_log.lock);
  EXPECT_EQ(first_log.sampling_threads[0], second_log.sampling_threads[0]);
}

TEST_F(StackSamplingProfilerTest, MetadataReachesTheCollectionsOfItsThread) {
  ProfileLog log;
  auto profiler = MakeProfiler(&log, 1, Milliseconds(1), Seconds(1000));
  profiler->Start();
  // Queued behind the collection's start on the sampling thread.
  SamplingThread::Instance().AddProfileMetadata("Test.Metadata", 3,
                                                ::GetCurrentThreadId());
  // The test thread's id plus one matches no collection here, so this item must be missing from
  // the log; the id 0 below matches without naming the thread.
  SamplingThread::Instance().AddProfileMetadata("Test.Other", 4,
                                                ::GetCurrentThreadId() + 1);
  SamplingThread::Instance().AddProfileMetadata("Test.Everyone", 5, 0);
  profiler->Stop();
  WaitFor(log.done);
  AutoLock auto_lock(log.lock);
  EXPECT_EQ(log.metadata_hashes,
            (std::vector<uint64_t>{HashMetricName("Test.Metadata"),
                                   HashMetricName("Test.Everyone")}));
}

TEST(SampleMetadataTest, NamesHashAsTheFirstEightBytesOfTheirMd5) {
  // MD5("") = d41d8cd98f00b204..., its first 8 bytes big-endian.
  EXPECT_EQ(HashMetricName(""), 0xd41d8cd98f00b204u);
  // MD5("abc") = 900150983cd24fb0...
  EXPECT_EQ(HashMetricName("abc"), 0x900150983cd24fb0u);
}

TEST_F(StackSamplingProfilerTest, TheIdleThreadStopsAndAnAddStartsItAgain) {
  SamplingThread& thread = SamplingThread::Instance();
  thread.SetIdleShutdownDelayForTesting(Milliseconds(1));
  ProfileLog log;
  auto profiler = MakeProfiler(&log, 1, Milliseconds(1), TimeDelta());
  profiler->Start();
  WaitFor(log.done);
  profiler.reset();
  WaitForState(SamplingThread::State::kExiting);

  // A new collection joins the old thread and starts another.
  ProfileLog again;
  // Raised before the new Start: with 1 ms the new thread could go idle and leave kRunning before
  // the state is read.
  thread.SetIdleShutdownDelayForTesting(Seconds(60));
  auto next = MakeProfiler(&again, 2, Milliseconds(1), TimeDelta());
  next->Start();
  // Read straight after Start with no wait, so Start itself must have brought the thread back to
  // kRunning.
  EXPECT_EQ(thread.GetStateForTesting(), SamplingThread::State::kRunning);
  WaitFor(again.done);
  EXPECT_EQ(again.samples(), 2u);
  AutoLock first_lock(log.lock);
  AutoLock again_lock(again.lock);
  EXPECT_NE(again.sampling_threads[0], log.sampling_threads[0]);
}

}  // namespace
}  // namespace base
