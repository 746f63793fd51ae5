// The thread group the pool uses: it grows and shrinks a set of workers,
// keeps the idle ones in an `IdleWorkerSet` and, after every change of its
// queue or counters, decides how many workers must be awake. While running
// tasks block it runs more tasks at once, and gives the extra room back
// when they stop blocking.
#ifndef BASE_TASK_THREAD_POOL_THREAD_GROUP_IMPL_H_
#define BASE_TASK_THREAD_POOL_THREAD_GROUP_IMPL_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/memory/ref_counted.h"
#include "base/synchronization/condition_variable.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/thread_pool/idle_worker_set.h"
#include "base/task/thread_pool/task_source.h"
#include "base/task/thread_pool/task_source_queue.h"
#include "base/task/thread_pool/thread_group.h"
#include "base/task/thread_pool/thread_group_delegate.h"
#include "base/task/thread_pool/thread_group_profiling_observer.h"
#include "base/task/thread_pool/tracked_ref.h"
#include "base/task/thread_pool/worker_thread.h"
#include "base/threading/platform_thread.h"
#include "base/time/time.h"

namespace base::internal {

class TaskTracker;

class ThreadGroupImpl : public ThreadGroup {
 public:
  // `histogram_label` is the pool's label, ".", and the group's label
  // (empty when the pool has none); `thread_group_label` names the workers
  // ("ThreadPool%sWorker"). A group counts as not started until `Start`:
  // sources queue up but no worker is made.
  ThreadGroupImpl(std::string_view histogram_label,
                  std::string_view thread_group_label,
                  ThreadType thread_type_hint,
                  TrackedRef<TaskTracker> task_tracker,
                  TrackedRef<ThreadGroupDelegate> delegate);
  ThreadGroupImpl(const ThreadGroupImpl&) = delete;
  ThreadGroupImpl& operator=(const ThreadGroupImpl&) = delete;
  ~ThreadGroupImpl() override;

  // ThreadGroup:
  void Start(
      size_t max_tasks,
      size_t max_best_effort_tasks,
      TimeDelta suggested_reclaim_time,
      SharedRef<TaskRunner> service_thread_task_runner,
      WorkerThreadObserver* worker_thread_observer,
      WorkerEnvironment worker_environment,
      bool synchronous_thread_start_for_testing = false,
      std::optional<TimeDelta> may_block_threshold = std::nullopt) override;
  void EnqueueTaskSource(
      AdmittedTaskSourceAndTransaction task_source_and_transaction) override;
  void ResortTaskSource(TaskSource::Transaction transaction) override;
  AdmittedTaskSource ExtractTaskSource(TaskSource* task_source) override;
  bool ShouldWorkerYield(const SortKey& sort_key) override;
  size_t GetMaxConcurrentNonBlockedTasks() const override;
  size_t NumberOfIdleWorkersForTesting() const override;
  size_t NumberOfWorkersForTesting() const override;
  size_t GetMaxTasksForTesting() const override;
  size_t GetMaxBestEffortTasksForTesting() const override;
  void DidUpdateCanRunPolicy() override;
  void OnShutdownStarted() override;
  void RestrictMaxTasks(size_t max_tasks) override;
  void LiftMaxTasksRestriction() override;
  void IncrementMaxBestEffortTasks() override;
  void DecrementMaxBestEffortTasks() override;
  void HandOffTaskSources(int32_t threshold,
                          HandOffDirection direction,
                          ThreadGroup* destination) override;
  void JoinForTesting() override;

  const std::string& thread_group_label() const { return thread_group_label_; }
  const std::string& unnecessary_wakeup_histogram() const {
    return unnecessary_wakeup_histogram_;
  }
  TimeDelta may_block_threshold_for_testing() const {
    return may_block_threshold_;
  }
  TimeDelta blocked_workers_poll_period_for_testing() const {
    return blocked_workers_poll_period_;
  }
  // Waits until `n` workers have left their loop since the group was made.
  void WaitForWorkersCleanedUpForTesting(size_t n);

 private:
  class GroupWorkerDelegate;
  class DeferredWorkerActions;
  class DeferredReenqueue;

  // All of these run with `lock_` held.
  size_t AdditionalWorkersFor(bool best_effort) const;
  size_t DesiredAwakeWorkers() const;
  size_t NumberOfAwakeWorkers() const;
  void BalanceAwakeWorkers(DeferredWorkerActions& actions);
  void KeepOneIdleWorker(DeferredWorkerActions& actions);
  WorkerThread* CreateAndRegisterWorker(DeferredWorkerActions& actions);
  void ReclaimWorker(WorkerThread* worker);
  void RefreshMaxAllowedSortKey();
  void MaybeScheduleBlockedWorkerPoll(DeferredWorkerActions& actions);
  // `priority` is the effective priority of the source.
  void CountTaskStarted(int32_t priority);
  void CountTaskEnded(int32_t priority);
  void RaiseMaxTasks();
  void LowerMaxTasks();
  void RaiseMaxBestEffortTasks();
  void LowerMaxBestEffortTasks();
  void RequeueAfterRun(DeferredWorkerActions& actions,
                       DeferredReenqueue& reenqueue,
                       AdmittedTaskSourceAndTransaction task_source);
  AdmittedTaskSource TakeTopTaskSource(DeferredWorkerActions& actions);
  // Whether `worker` is in the idle set: it is the head or has a last-used
  // time.
  bool IsOnIdleSet(WorkerThread* worker) const;

  // Without the lock.
  void ScheduleAdjustMaxTasks();
  void PollBlockedWorkers();
  void StartWorker(WorkerThread* worker);
  // Tells the profiler, when there is one, whether `worker` took work.
  void NotifyProfilerOfWork(WorkerThread* worker, bool has_work);
  // Queues every source of `from`, with its key.
  void TakeTaskSources(TaskSourceQueue& from);

  const TrackedRef<TaskTracker> task_tracker_;
  const TrackedRef<ThreadGroupDelegate> delegate_;
  const std::string histogram_label_;
  const std::string thread_group_label_;
  const ThreadType thread_type_hint_;
  const std::string unnecessary_wakeup_histogram_;

  // Written once by `Start`, read without the lock afterwards.
  size_t initial_max_tasks_ = 0;
  TimeDelta suggested_reclaim_time_;
  WorkerEnvironment worker_environment_ = WorkerEnvironment::kNone;
  SharedRef<TaskRunner> service_thread_task_runner_;
  WorkerThreadObserver* worker_thread_observer_ = nullptr;
  // Set by `Start` before any worker exists, when a profiling client wants
  // the group profiled; read by the workers without the lock.
  std::unique_ptr<ThreadGroupProfilingObserver> profiler_;
  TimeDelta may_block_threshold_;
  TimeDelta blocked_workers_poll_period_;

  mutable Lock lock_;
  TaskSourceQueue queue_;
  // Priority in the low 32 bits, worker count in bits 32 to 39; 0 means no
  // restriction. Read without the lock.
  std::atomic<uint64_t> max_allowed_sort_key_{0};

  bool shutdown_started_ = false;
  size_t max_tasks_baseline_ = 0;
  size_t max_tasks_ = 0;
  size_t max_best_effort_tasks_ = 0;
  size_t num_running_tasks_ = 0;
  size_t num_running_best_effort_tasks_ = 0;
  int32_t num_unresolved_may_block_ = 0;
  int32_t num_unresolved_best_effort_may_block_ = 0;
  bool adjust_max_tasks_posted_ = false;
  bool worker_reclaim_disallowed_ = false;
  bool join_started_ = false;
  std::vector<SharedRef<WorkerThread>> workers_;
  size_t next_worker_sequence_number_ = 0;
  IdleWorkerSet idle_workers_;

  bool synchronous_thread_start_for_testing_ = false;
  WaitableEvent worker_started_for_testing_;
  ConditionVariable workers_cleaned_up_cv_;
  size_t num_workers_cleaned_up_for_testing_ = 0;

  // Destroyed first: waits until no worker delegate holds a reference.
  TrackedRefFactory<ThreadGroupImpl> tracked_ref_factory_;
};

}  // namespace base::internal

#endif  // BASE_TASK_THREAD_POOL_THREAD_GROUP_IMPL_H_
