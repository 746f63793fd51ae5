// The pool's gatekeeper. Every pool task passes it when posted (admission by
// shutdown behaviour, numbering), when its source is queued (counting what
// blocks shutdown) and when a worker runs it (whether it may still run, the
// per-task thread state). It holds the shutdown state and the can-run
// policy.
#ifndef BASE_TASK_THREAD_POOL_TASK_TRACKER_H_
#define BASE_TASK_THREAD_POOL_TASK_TRACKER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/functional/callback.h"
#include "base/synchronization/condition_variable.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/common/task_annotator.h"
#include "base/task/task_traits.h"
#include "base/task/thread_pool/task.h"
#include "base/task/thread_pool/task_source.h"
#include "base/task/thread_pool/tracked_ref.h"

namespace base::internal {

// Which priorities may run now.
enum class CanRunPolicy : int32_t {
  kAll = 0,
  kForegroundOnly = 1,
  kNone = 2,
};

class TaskTracker {
 public:
  TaskTracker();
  TaskTracker(const TaskTracker&) = delete;
  TaskTracker& operator=(const TaskTracker&) = delete;
  virtual ~TaskTracker();

  // Admission at posting; numbers the task. False when shutdown refuses it.
  bool WillPostTask(PoolTask* task, TaskShutdownBehaviour shutdown_behaviour);
  // The last test just before the task enters its source.
  bool WillPostTaskNow(const PoolTask& task, TaskPriority priority);

  // Empty when shutdown refuses the source.
  AdmittedTaskSource RegisterTaskSource(SharedRef<TaskSource> task_source);

  // Runs the source's next task (or clears the source when its tasks may no
  // longer run). Returns the source when it must be queued again.
  AdmittedTaskSource RunAndPopNextTask(AdmittedTaskSource task_source);

  bool CanRunPriority(TaskPriority priority) const;
  void SetCanRunPolicy(CanRunPolicy policy);
  CanRunPolicy can_run_policy() const {
    return can_run_policy_.load(std::memory_order_relaxed);
  }

  bool HasShutdownStarted() const;
  bool IsShutdownComplete() const;
  void StartShutdown();
  // Waits until every shutdown-blocking item is done. Fatal without
  // `StartShutdown`.
  void CompleteShutdown();

  // Waits until no registered task source is left (or shutdown completed).
  void FlushForTesting();
  // Runs `callback` once nothing is pending; at once when nothing is.
  void FlushAsyncForTesting(OnceClosure callback);

  TrackedRef<TaskTracker> GetTrackedRef() {
    return tracked_ref_factory_.GetTrackedRef();
  }

  int32_t num_incomplete_task_sources_for_testing() const {
    return num_incomplete_task_sources_.load(std::memory_order_relaxed);
  }

 protected:
  // Runs one task in its environment. Tests may wrap it.
  virtual void RunTask(PoolTask task,
                       TaskSource* task_source,
                       const TaskAttributes& attributes);

 private:
  friend class AdmittedTaskSource;

  // Returns the source reference for the caller to drop.
  SharedRef<TaskSource> UnregisterTaskSource(SharedRef<TaskSource> task_source);

  // A shutdown-blocking item ends; the last one after shutdown started
  // signals the shutdown event.
  void DecrementBlockingItems();
  void RunFlushCallbacks();

  void RunContinueOnShutdown(PoolTask& task);
  void RunSkipOnShutdown(PoolTask& task);
  void RunBlockShutdown(PoolTask& task);
  void RunTaskWithAnnotator(PoolTask& task);

  TaskAnnotator task_annotator_;
  const bool log_best_effort_tasks_;

  // Bit 0: shutdown started; the rest counts shutdown-blocking items in
  // steps of 2.
  const std::unique_ptr<std::atomic<int32_t>> state_;
  std::atomic<int32_t> num_incomplete_task_sources_{0};
  std::atomic<CanRunPolicy> can_run_policy_{CanRunPolicy::kAll};

  mutable Lock flush_lock_;
  ConditionVariable flush_cv_;
  std::vector<OnceClosure> flush_callbacks_;

  mutable Lock shutdown_lock_;
  std::unique_ptr<WaitableEvent> shutdown_event_;

  std::atomic<int32_t> num_tasks_posted_{0};

  // Destroyed first: waits until no worker or runner holds a reference.
  TrackedRefFactory<TaskTracker> tracked_ref_factory_;
};

}  // namespace base::internal

#endif  // BASE_TASK_THREAD_POOL_TASK_TRACKER_H_
