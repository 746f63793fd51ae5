// A thread group: pool worker threads of one thread type that share one
// queue of task sources. The pool owns its groups ("Foreground" always;
// "Background", "Utility" and the high-priority groups by configuration),
// picks the group of every task source and forwards the pool-wide events
// (start, run-policy change, shutdown, join) to each of them.
#ifndef BASE_TASK_THREAD_POOL_THREAD_GROUP_H_
#define BASE_TASK_THREAD_POOL_THREAD_GROUP_H_

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/memory/ref_counted.h"
#include "base/task/thread_pool/task_source.h"
#include "base/time/time.h"

namespace base {
class TaskRunner;
class WorkerThreadObserver;
}  // namespace base

namespace base::internal {

// What runs around every worker of a group.
enum class WorkerEnvironment : int32_t {
  kNone = 0,
  // A Windows Runtime multithreaded apartment.
  kComMta = 1,
};

// Which queued sources `HandOffTaskSources` moves.
enum class HandOffDirection : int32_t {
  // Sources whose priority is at or below the threshold.
  kAtOrBelow = 0,
  // Sources whose priority is at or above the threshold.
  kAtOrAbove = 1,
};

class ThreadGroup {
 public:
  // At most this many workers per group.
  static constexpr size_t kMaxNumberOfWorkers = 256;

  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  // Call `JoinForTesting` (or the pool's join) first: the destruction waits
  // until no worker holds a reference to the group.
  virtual ~ThreadGroup();

  // Runs at most `max_tasks` tasks (capped at 256 workers) and
  // `max_best_effort_tasks` best-effort ones at once. Workers in excess of
  // `max_tasks` that idle for `suggested_reclaim_time` exit. The blocked-
  // worker poll runs on `service_thread_task_runner`. A task in a may-block
  // scope counts as blocked after `may_block_threshold` (default 1 s, 10 s
  // in a background group).
  virtual void Start(
      size_t max_tasks,
      size_t max_best_effort_tasks,
      TimeDelta suggested_reclaim_time,
      SharedRef<TaskRunner> service_thread_task_runner,
      WorkerThreadObserver* worker_thread_observer,
      WorkerEnvironment worker_environment,
      bool synchronous_thread_start_for_testing = false,
      std::optional<TimeDelta> may_block_threshold = std::nullopt) = 0;

  // Queues a new source, or one moved from another group, and wakes
  // workers as needed. The transaction ends before the source is queued.
  virtual void EnqueueTaskSource(
      AdmittedTaskSourceAndTransaction task_source_and_transaction) = 0;
  // The priority of the queued source behind `transaction` changed.
  virtual void ResortTaskSource(TaskSource::Transaction transaction) = 0;
  // Removes `task_source` from the queue; empty when it is not queued here.
  virtual AdmittedTaskSource ExtractTaskSource(TaskSource* task_source) = 0;

  // Whether a worker of this group running a source with `sort_key` should
  // yield to queued work. Without the lock; one stored key makes at most
  // one caller yield.
  virtual bool ShouldWorkerYield(const SortKey& sort_key) = 0;
  // Whether the calling thread is a worker of this group.
  bool IsWorkerOfGroup() const;
  // Whether the calling thread is a worker of any group.
  static bool CurrentThreadHasGroup();

  // The start's maximum (capped at 256).
  virtual size_t GetMaxConcurrentNonBlockedTasks() const = 0;
  virtual size_t NumberOfIdleWorkersForTesting() const = 0;
  virtual size_t NumberOfWorkersForTesting() const = 0;
  virtual size_t GetMaxTasksForTesting() const = 0;
  virtual size_t GetMaxBestEffortTasksForTesting() const = 0;

  // The task tracker's can-run policy changed.
  virtual void DidUpdateCanRunPolicy() = 0;
  // Shutdown started: running continue-on-shutdown tasks stop counting
  // against the limits.
  virtual void OnShutdownStarted() = 0;

  // The pool-wide restriction: the baseline becomes min(initial, n); raises
  // for blocked workers stay. Neither wakes workers.
  virtual void RestrictMaxTasks(size_t max_tasks) = 0;
  virtual void LiftMaxTasksRestriction() = 0;

  virtual void IncrementMaxBestEffortTasks() = 0;
  virtual void DecrementMaxBestEffortTasks() = 0;

  // Moves the queued sources selected by `threshold` and `direction` to
  // `destination` (the pool's start does it once when it makes a group).
  virtual void HandOffTaskSources(int32_t threshold,
                                  HandOffDirection direction,
                                  ThreadGroup* destination) = 0;

  // Stops and joins every worker; no worker is created or woken afterwards.
  // Queued sources are cleared when the group is destroyed.
  virtual void JoinForTesting() = 0;

 protected:
  ThreadGroup() = default;

  // Records the group as the calling thread's group, or clears it.
  void BindToCurrentThread();
  static void UnbindFromCurrentThread();
};

}  // namespace base::internal

#endif  // BASE_TASK_THREAD_POOL_THREAD_GROUP_H_
