// The one process-wide pool of worker threads: its creation, start,
// shutdown, join and the pool-wide switches (fences, restricted tasks).
// Work is posted through the helpers of base/task/thread_pool.h.
#ifndef BASE_TASK_THREAD_POOL_THREAD_POOL_H_
#define BASE_TASK_THREAD_POOL_THREAD_POOL_H_

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/functional/callback.h"
#include "base/location.h"
#include "base/memory/ref_counted.h"
#include "base/task/task_runner.h"
#include "base/task/task_traits.h"
#include "base/time/time.h"

namespace base {

class WorkerThreadObserver;

enum class SingleThreadTaskRunnerThreadMode : uint8_t {
  // Shares a thread with other runners of the same environment.
  kShared = 0,
  // Has a thread of its own, which ends with the runner.
  kDedicated = 1,
};

struct ThreadPoolStartParams {
  enum class WorkerEnvironment : uint8_t {
    kNone = 0,
    // Every group worker is a COM multithreaded-apartment thread.
    kComMta = 1,
  };

  explicit ThreadPoolStartParams(size_t max_foreground);

  size_t max_foreground;
  size_t max_utility;
  size_t max_audio = 2;
  WorkerEnvironment worker_environment = WorkerEnvironment::kNone;
  TimeDelta reclaim_time = Seconds(30);
};

class ThreadPool {
 public:
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  virtual ~ThreadPool();

  // Makes a pool (with background threads) and installs it.
  static void Create(std::string_view histogram_label);
  // The installed pool, or null.
  static ThreadPool* Get();
  // Deletes the installed pool and installs `pool` (null clears it).
  static void Set(std::unique_ptr<ThreadPool> pool);

  // Once. Tasks posted before run from here on.
  virtual void Start(
      const ThreadPoolStartParams& params,
      WorkerThreadObserver* worker_thread_observer = nullptr) = 0;
  virtual bool WasStarted() const = 0;
  virtual bool WasStartedUnsafe() const = 0;
  // Once: drops work that may not run any more and returns when no
  // shutdown-blocking work is left.
  virtual void Shutdown() = 0;
  // Waits until no pool work is pending; best-effort work runs meanwhile.
  virtual void FlushForTesting() = 0;
  virtual void FlushAsyncForTesting(OnceClosure flush_callback) = 0;
  // Joins every pool thread; nothing runs afterwards.
  virtual void JoinAll() = 0;
  // The foreground group's configured maximum.
  virtual size_t GetMaxConcurrentForegroundTasks() const = 0;

  // While a fence is up no pool task starts; while a best-effort fence is
  // up no best-effort task starts.
  virtual void BeginFence() = 0;
  virtual void EndFence() = 0;
  virtual void BeginBestEffortFence() = 0;
  virtual void EndBestEffortFence() = 0;
  // Caps the foreground group at 2 concurrent tasks and the others at 1.
  virtual void BeginRestrictedTasks() = 0;
  virtual void EndRestrictedTasks() = 0;

  // False when the post is refused.
  virtual bool PostDelayedTask(const Location& from_here,
                               const TaskAttributes& attributes,
                               OnceClosure task,
                               TimeDelta delay) = 0;
  virtual SharedRef<SequenceTaskRunner> CreateSequenceTaskRunner(
      const TaskAttributes& attributes) = 0;
  virtual SharedRef<SingleThreadTaskRunner> CreateSingleThreadTaskRunner(
      const TaskAttributes& attributes,
      SingleThreadTaskRunnerThreadMode thread_mode) = 0;
  // Its thread is a COM single-threaded apartment that pumps Windows
  // messages between tasks.
  virtual SharedRef<SingleThreadTaskRunner> CreateComStaTaskRunner(
      const TaskAttributes& attributes,
      SingleThreadTaskRunnerThreadMode thread_mode) = 0;

 protected:
  ThreadPool();
};

// The updater's pool: created with `histogram_label`, foreground maximum
// (logical processors - 1) on 5 or more processors and 3 otherwise, COM
// multithreaded-apartment workers.
void InitializeThreadPool(std::string_view histogram_label);
// The foreground maximum for `logical_processors`.
size_t ForegroundMaxTasksFor(int logical_processors);

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_THREAD_POOL_H_
