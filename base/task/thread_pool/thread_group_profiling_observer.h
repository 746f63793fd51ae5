// What a thread group tells the profiler of its workers, and the hook
// through which an installed profiling client gives each group one. With no
// client installed (the updater installs none) no group has a profiler.
#ifndef BASE_TASK_THREAD_POOL_THREAD_GROUP_PROFILING_OBSERVER_H_
#define BASE_TASK_THREAD_POOL_THREAD_GROUP_PROFILING_OBSERVER_H_

#include <memory>

#include "base/memory/ref_counted.h"
#include "base/task/task_runner.h"

namespace base {

class ThreadGroupProfilingObserver {
 public:
  virtual ~ThreadGroupProfilingObserver() = default;
  // On the worker's thread when it enters its main loop.
  virtual void OnWorkerThreadStarted(const void* worker) = 0;
  // Each time the worker takes work.
  virtual void OnWorkerThreadActive(const void* worker) = 0;
  // When the worker finds no work.
  virtual void OnWorkerThreadIdle(const void* worker) = 0;
  // On the worker's thread when it leaves its main loop; returns once the
  // worker is no longer profiled.
  virtual void OnWorkerThreadExiting(const void* worker) = 0;
  // Once the pool's task runners accept no more tasks.
  virtual void Shutdown() = 0;
};

// Makes the profiler of a group, or null when the group is not profiled.
using ThreadGroupProfilerFactory =
    std::unique_ptr<ThreadGroupProfilingObserver> (*)(
        SharedRef<TaskRunner> service_thread_task_runner,
        int thread_group_type);

// Null removes the factory; groups started later have no profiler.
void SetThreadGroupProfilerFactory(ThreadGroupProfilerFactory factory);
ThreadGroupProfilerFactory GetThreadGroupProfilerFactory();

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_THREAD_GROUP_PROFILING_OBSERVER_H_
