// The pool: a task tracker, a service thread with the delayed task manager,
// the single-thread runner manager and up to five thread groups. It is also
// the group chooser of its groups and the posting delegate of its runners.
#ifndef BASE_TASK_THREAD_POOL_THREAD_POOL_IMPL_H_
#define BASE_TASK_THREAD_POOL_THREAD_POOL_IMPL_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/task/thread_pool/delayed_task_manager.h"
#include "base/task/thread_pool/pooled_single_thread_task_runner_manager.h"
#include "base/task/thread_pool/pooled_task_runner_delegate.h"
#include "base/task/thread_pool/service_thread.h"
#include "base/task/thread_pool/task_tracker.h"
#include "base/task/thread_pool/thread_group_delegate.h"
#include "base/task/thread_pool/thread_pool.h"
#include "base/task/thread_pool/tracked_ref.h"

namespace base::internal {

// A declaration is enough for the unique_ptr members because the constructor and destructor are
// defined in the .cc file, which includes the full type.
class ThreadGroup;

// Lifecycle: construct, Start once, Shutdown once, JoinAll, destroy. Tasks may be posted before
// Start; they wait in the foreground or background group.
class ThreadPoolImpl : public ThreadPool,
                       public ThreadGroupDelegate,
                       public PooledTaskRunnerDelegate {
 public:
  // `use_background_threads`: the background group's workers run at the
  // background thread type (the updater's pool does).
  explicit ThreadPoolImpl(std::string_view histogram_label,
                          std::unique_ptr<TaskTracker> task_tracker = nullptr,
                          bool use_background_threads = true);
  // The groups hold tracked references to this object and delayed callbacks hold its bare address,
  // so it must stay where it was built.
  ThreadPoolImpl(const ThreadPoolImpl&) = delete;
  ThreadPoolImpl& operator=(const ThreadPoolImpl&) = delete;
  // After `JoinAll`.
  ~ThreadPoolImpl() override;

  // ThreadPool:
  void Start(const ThreadPoolStartParams& params,
             WorkerThreadObserver* worker_thread_observer = nullptr) override;
  bool WasStarted() const override;
  bool WasStartedUnsafe() const override;
  void Shutdown() override;
  void FlushForTesting() override;
  void FlushAsyncForTesting(OnceClosure flush_callback) override;
  void JoinAll() override;
  size_t GetMaxConcurrentForegroundTasks() const override;
  void BeginFence() override;
  void EndFence() override;
  void BeginBestEffortFence() override;
  void EndBestEffortFence() override;
  void BeginRestrictedTasks() override;
  void EndRestrictedTasks() override;
  bool PostDelayedTask(const Location& from_here,
                       const TaskAttributes& attributes,
                       OnceClosure task,
                       TimeDelta delay) override;
  SharedRef<SequenceTaskRunner> CreateSequenceTaskRunner(
      const TaskAttributes& attributes) override;
  SharedRef<SingleThreadTaskRunner> CreateSingleThreadTaskRunner(
      const TaskAttributes& attributes,
      SingleThreadTaskRunnerThreadMode thread_mode) override;
  SharedRef<SingleThreadTaskRunner> CreateComStaTaskRunner(
      const TaskAttributes& attributes,
      SingleThreadTaskRunnerThreadMode thread_mode) override;

  // ThreadGroupDelegate:
  ThreadGroup* GetThreadGroupForAttributes(int32_t effective_priority,
                                           ThreadPolicy thread_policy) override;

  // PooledTaskRunnerDelegate:
  bool PostTaskWithSequence(PoolTask task,
                            SharedRef<Sequence> sequence) override;
  bool ShouldYield(const TaskSource* task_source) override;
  void UpdatePriority(SharedRef<TaskSource> task_source,
                      TaskPriority priority) override;

  TaskTracker* task_tracker_for_testing() { return task_tracker_.get(); }
  ThreadGroup* foreground_group_for_testing() {
    return foreground_group_.get();
  }
  ThreadGroup* background_group_for_testing() {
    return background_group_.get();
  }
  CanRunPolicy can_run_policy_for_testing() const {
    return task_tracker_->can_run_policy();
  }

 private:
  // Posts a ripe or immediate task into its sequence; false when refused.
  bool PostTaskNow(PoolTask task, SharedRef<Sequence> sequence);
  // Derives the policy from the fence counts, the switch and the shutdown state without changing
  // anything.
  CanRunPolicy ComputeCanRunPolicy() const;
  // Must be called after a change to any input of ComputeCanRunPolicy; otherwise the tracker and
  // the groups keep the old policy.
  void UpdateCanRunPolicy();
  // Defined in the .cc file, so it can be used only there.
  template <typename F>
  void ForEachGroup(F f);

  // Kept after construction because Start builds the labels of further groups from it.
  const std::string histogram_label_;
  // Declared before the single-thread manager, whose constructor takes a tracked reference to the
  // tracker; the order of members is the order of construction.
  const std::unique_ptr<TaskTracker> task_tracker_;
  // The single-thread manager is given this member's address, so it must come first and be
  // destroyed later.
  DelayedTaskManager delayed_task_manager_;
  ServiceThread service_thread_;
  PooledSingleThreadTaskRunnerManager single_thread_manager_;

  // This and background_group_ are set from the constructor until the destructor; the other three
  // may be null and need a check before use.
  std::unique_ptr<ThreadGroup> foreground_group_;
  std::unique_ptr<ThreadGroup> utility_group_;
  std::unique_ptr<ThreadGroup> background_group_;
  std::unique_ptr<ThreadGroup> presentation_group_;
  std::unique_ptr<ThreadGroup> audio_group_;

  // Atomic because WasStarted may be asked on other threads while Start runs.
  std::atomic<bool> started_{false};
  // Read from the feature list in Start and copied into new sequences and runners, so a later
  // change would not reach existing ones.
  bool inherit_importance_ = false;
  // Read once in the constructor. It acts like a best-effort fence that is not lifted before
  // shutdown.
  const bool disable_best_effort_;
  // Plain counters, so the Begin and End calls must not overlap on different threads.
  int32_t num_fences_ = 0;
  int32_t num_best_effort_fences_ = 0;
  size_t max_foreground_ = 0;
  size_t max_utility_ = 0;
  size_t max_audio_ = 0;
  // The smaller of the foreground maximum and 2; it is also the whole capacity of the background
  // group.
  size_t max_best_effort_ = 0;

  // Destroyed first: waits until no group or worker holds a reference.
  TrackedRefFactory<ThreadGroupDelegate> tracked_ref_factory_;
};

}  // namespace base::internal

#endif  // BASE_TASK_THREAD_POOL_THREAD_POOL_IMPL_H_
