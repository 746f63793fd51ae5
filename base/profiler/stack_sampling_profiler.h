// Takes a fixed number of stack samples of one thread at a fixed interval
// and hands them, then the finished profile, to the client's recorder. All
// profilers share one sampling thread, started on demand and stopped after
// a minute without collections.
#ifndef BASE_PROFILER_STACK_SAMPLING_PROFILER_H_
#define BASE_PROFILER_STACK_SAMPLING_PROFILER_H_

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string_view>

#include "base/memory/ref_counted.h"
#include "base/profiler/stack_sampler.h"
#include "base/profiler/thread_stack_copier.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/task_runner.h"
#include "base/threading/thread.h"
#include "base/time/time.h"

namespace base {

struct SamplingSettings {
  TimeDelta initial_delay;
  int32_t samples_per_profile = 300;
  TimeDelta sampling_interval = Milliseconds(100);
};

// The first time on the grid of `scheduled` (steps of `interval`) that lies
// at least half an interval after `now`, so missed samples are skipped
// rather than taken in a burst.
TimeTicks NextGridTime(TimeTicks scheduled, TimeDelta interval, TimeTicks now);

struct CollectionRecord {
  CollectionRecord(DWORD thread_id,
                   const SamplingSettings& settings,
                   WaitableEvent* finished,
                   std::unique_ptr<StackSampler> sampler);
  ~CollectionRecord();

  const int32_t collection_id;
  const DWORD thread_id;
  const SamplingSettings settings;
  // Signalled once the collection has ended; not owned.
  WaitableEvent* const finished;
  const std::unique_ptr<StackSampler> sampler;
  TimeTicks next_sample_time;
  TimeTicks profile_start_time;
  int32_t sample_count = 0;
  bool stopping = false;
};

class SamplingThread {
 public:
  enum class State { kNotStarted = 0, kRunning = 1, kExiting = 2 };

  static SamplingThread& Instance();

  SamplingThread(const SamplingThread&) = delete;
  SamplingThread& operator=(const SamplingThread&) = delete;

  // Starts the thread when needed; returns the record's collection id.
  int32_t Add(std::unique_ptr<CollectionRecord> record);
  void Remove(int32_t collection_id);
  // For the collections of `thread_id` (every collection when 0).
  void AddProfileMetadata(std::string_view name,
                          int64_t value,
                          DWORD thread_id);

  State GetStateForTesting();
  // The wait before an idle thread stops; 60 seconds unless a test says.
  void SetIdleShutdownDelayForTesting(TimeDelta delay);
  // The thread's id while it runs, else 0.
  DWORD GetThreadIdForTesting();

 private:
  SamplingThread();
  ~SamplingThread() = delete;

  SharedRef<SingleThreadTaskRunner> EnsureRunningForAdd();
  SharedRef<SingleThreadTaskRunner> RunnerIfRunning();

  void AddCollectionTask(std::unique_ptr<CollectionRecord> record);
  void RecordSampleTask(int32_t collection_id);
  void StopCollectionTask(int32_t collection_id);
  void CompleteCollection(int32_t collection_id);
  void ApplyProfileMetadataTask(ProfileMetadataItem item);
  void ScheduleShutdownIfIdle();
  void ShutdownTask(int32_t expected_add_events);

  Thread thread_{"StackSamplingProfiler"};
  // Used on the sampling thread only.
  std::unique_ptr<StackCopyBuffer> stack_buffer_;
  std::map<int32_t, std::unique_ptr<CollectionRecord>> active_collections_;

  Lock lock_;
  State state_ = State::kNotStarted;
  SharedRef<SingleThreadTaskRunner> runner_;
  int32_t add_events_ = 0;
  TimeDelta idle_shutdown_delay_ = Seconds(60);
};

class StackSamplingProfiler {
 public:
  StackSamplingProfiler(DWORD thread_id,
                        const SamplingSettings& settings,
                        std::unique_ptr<ProfileRecorder> recorder,
                        UnwinderFactory unwinder_factory);
  StackSamplingProfiler(const StackSamplingProfiler&) = delete;
  StackSamplingProfiler& operator=(const StackSamplingProfiler&) = delete;
  // Stops, then waits until the collection has ended.
  ~StackSamplingProfiler();

  // Starts the profiler's one collection; later calls do nothing.
  void Start();
  void Stop();

 private:
  const DWORD thread_id_;
  const SamplingSettings settings_;
  std::unique_ptr<StackSampler> sampler_;
  std::unique_ptr<WaitableEvent> profiling_inactive_;
  int32_t profiler_id_ = -1;
};

}  // namespace base

#endif  // BASE_PROFILER_STACK_SAMPLING_PROFILER_H_
