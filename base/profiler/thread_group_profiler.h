// Samples the workers of one thread group of the pool in collection windows
// placed at random, so that about 2% of the running time is covered: busy
// workers are profiled when a window opens, workers that become busy join
// it, exiting workers leave it, and it closes when its profiles end.
#ifndef BASE_PROFILER_THREAD_GROUP_PROFILER_H_
#define BASE_PROFILER_THREAD_GROUP_PROFILER_H_

#include <windows.h>

#include <map>
#include <memory>
#include <optional>

#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "base/memory/weak_ref.h"
#include "base/profiler/stack_sampling_profiler.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/task_runner.h"
#include "base/task/thread_pool/thread_group_profiling_observer.h"
#include "base/time/time.h"

namespace base {

class ProfilingClient;

// Places one collection of `collection_duration` at a random point of each
// period of collection_duration / fraction.
class CollectionScheduler {
 public:
  CollectionScheduler(TimeDelta collection_duration,
                      double fraction,
                      TimeTicks period_start);
  virtual ~CollectionScheduler();

  // The wait until the next window opens.
  TimeDelta DelayToNextWindow();

  TimeDelta period_duration() const { return period_duration_; }

 protected:
  // In [0, 1).
  virtual double RandomFraction();
  virtual TimeTicks Now();

 private:
  const TimeDelta period_duration_;
  const TimeDelta collection_duration_;
  TimeTicks period_start_;
};

// What the profiler factory makes: one started profiler of one worker.
class SamplingProfilerHandle {
 public:
  virtual ~SamplingProfilerHandle() = default;
  virtual void Start() = 0;
};

using SamplingProfilerFactory =
    RepeatingCallback<std::unique_ptr<SamplingProfilerHandle>(
        DWORD thread_id,
        const SamplingSettings& settings,
        std::unique_ptr<ProfileRecorder> recorder,
        UnwinderFactory unwinder_factory)>;

// Builds a `StackSamplingProfiler`.
SamplingProfilerFactory DefaultSamplingProfilerFactory();

class ThreadGroupProfiler : public ThreadGroupProfilingObserver {
 public:
  // Every operation runs on `task_runner` (the pool's service thread).
  // Without a scheduler, windows of the client's collection duration take
  // 2% of the time. The profiling client must be installed.
  ThreadGroupProfiler(SharedRef<TaskRunner> task_runner,
                      int thread_group_type,
                      std::unique_ptr<CollectionScheduler> scheduler,
                      SamplingProfilerFactory profiler_factory);
  ThreadGroupProfiler(const ThreadGroupProfiler&) = delete;
  ThreadGroupProfiler& operator=(const ThreadGroupProfiler&) = delete;
  // No collection may be active.
  ~ThreadGroupProfiler() override;

  void OnWorkerThreadStarted(const void* worker) override;
  void OnWorkerThreadActive(const void* worker) override;
  void OnWorkerThreadIdle(const void* worker) override;
  void OnWorkerThreadExiting(const void* worker) override;
  void Shutdown() override;

  // The factory the pool's hook uses while a client is installed.
  static std::unique_ptr<ThreadGroupProfilingObserver> CreateForThreadGroup(
      SharedRef<TaskRunner> service_thread_task_runner,
      int thread_group_type);

 private:
  struct WorkerEntry {
    DWORD thread_id;
    bool idle;
  };
  class ActiveCollection;

  void StartTask();
  void BeginActiveCollection();
  void EndActiveCollectionTask();

  const SharedRef<TaskRunner> task_runner_;
  const int thread_group_type_;
  const SamplingProfilerFactory profiler_factory_;
  std::unique_ptr<CollectionScheduler> scheduler_;
  // Touched on the task runner only.
  std::map<const void*, WorkerEntry> workers_;
  std::unique_ptr<ActiveCollection> active_collection_;
  WaitableEvent shutdown_event_;
  WeakRefFactory<ThreadGroupProfiler> weak_factory_{this};
};

}  // namespace base

#endif  // BASE_PROFILER_THREAD_GROUP_PROFILER_H_
