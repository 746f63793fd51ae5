// Creates the pool's single-thread runners and the threads behind them:
// shared threads (one per environment and shutdown column, plain or COM
// single-threaded apartment) and dedicated ones that end with their runner.
#ifndef BASE_TASK_THREAD_POOL_POOLED_SINGLE_THREAD_TASK_RUNNER_MANAGER_H_
#define BASE_TASK_THREAD_POOL_POOLED_SINGLE_THREAD_TASK_RUNNER_MANAGER_H_

#include <array>
#include <cstddef>
#include <vector>

#include "base/memory/ref_counted.h"
#include "base/synchronization/lock.h"
#include "base/task/task_runner.h"
#include "base/task/task_traits.h"
#include "base/task/thread_pool/thread_pool.h"
#include "base/task/thread_pool/tracked_ref.h"

namespace base {
class WorkerThreadObserver;
}  // namespace base

namespace base::internal {

class DelayedTaskManager;
class TaskTracker;
class WorkerThread;

class PooledSingleThreadTaskRunnerManager {
 public:
  PooledSingleThreadTaskRunnerManager(TrackedRef<TaskTracker> task_tracker,
                                      DelayedTaskManager* delayed_task_manager);
  PooledSingleThreadTaskRunnerManager(
      const PooledSingleThreadTaskRunnerManager&) = delete;
  PooledSingleThreadTaskRunnerManager& operator=(
      const PooledSingleThreadTaskRunnerManager&) = delete;
  // From here on the runners refuse posts.
  ~PooledSingleThreadTaskRunnerManager();

  // Workers made before start are started here.
  void Start(WorkerThreadObserver* worker_thread_observer = nullptr);
  // Wakes workers whose queued work may run now.
  void DidUpdateCanRunPolicy();

  SharedRef<SingleThreadTaskRunner> CreateSingleThreadTaskRunner(
      const TaskAttributes& attributes,
      SingleThreadTaskRunnerThreadMode thread_mode);
  SharedRef<SingleThreadTaskRunner> CreateComStaTaskRunner(
      const TaskAttributes& attributes,
      SingleThreadTaskRunnerThreadMode thread_mode);

  // Joins every worker (their queued tasks are destroyed), then lets the
  // shared ones go.
  void JoinForTesting();

  // Whether the manager of this process exists.
  static bool IsAlive();

 private:
  class PooledSingleThreadTaskRunner;
  class SingleThreadWorkerDelegate;
  class ComStaWorkerDelegate;

  static constexpr size_t kNumEnvironments = 6;
  static constexpr size_t kNumColumns = 2;
  using SharedWorkerTable =
      std::array<std::array<WorkerThread*, kNumColumns>, kNumEnvironments>;

  SharedRef<SingleThreadTaskRunner> CreateTaskRunnerImpl(
      const TaskAttributes& attributes,
      SingleThreadTaskRunnerThreadMode thread_mode,
      bool com_sta);
  size_t EnvironmentIndexFor(const TaskAttributes& attributes) const;
  void UnregisterWorkerThread(WorkerThread* worker);
  void ReleaseSharedWorkers();

  const TrackedRef<TaskTracker> task_tracker_;
  DelayedTaskManager* const delayed_task_manager_;
  WorkerThreadObserver* worker_thread_observer_ = nullptr;

  Lock lock_;
  std::vector<SharedRef<WorkerThread>> workers_;
  size_t next_worker_id_ = 0;
  SharedWorkerTable shared_workers_ = {};
  SharedWorkerTable shared_com_workers_ = {};
  bool started_ = false;
  bool joining_ = false;
  bool inherit_importance_ = false;
};

}  // namespace base::internal

#endif  // BASE_TASK_THREAD_POOL_POOLED_SINGLE_THREAD_TASK_RUNNER_MANAGER_H_
