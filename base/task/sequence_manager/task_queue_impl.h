// One queue of tasks owned by a sequence manager and run on its thread.
// Any thread posts through the queue's runners: immediate tasks enter a
// lock-guarded incoming queue, delayed tasks a time-ordered heap that only
// the queue's thread touches; ready tasks move into the immediate and the
// delayed work queue, from which the manager's picker chooses.
#ifndef BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_IMPL_H_
#define BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_IMPL_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "base/memory/weak_ref.h"
#include "base/observer_list.h"
#include "base/synchronization/lock.h"
#include "base/task/common/operations_controller.h"
#include "base/task/sequence_manager/cached_now.h"
#include "base/task/sequence_manager/callback_flag_set.h"
#include "base/task/sequence_manager/indexed_heap.h"
#include "base/task/sequence_manager/sequenced_task_source.h"
#include "base/task/sequence_manager/task_queue.h"
#include "base/task/sequence_manager/tasks.h"
#include "base/task/sequence_manager/thread_binding.h"
#include "base/task/sequence_manager/work_queue.h"
#include "base/task/task_runner.h"
#include "base/values.h"

namespace base::sequence_manager {

class SequenceManagerImpl;
class TaskQueueImpl;
class WakeUpQueue;

// Sees each task of the queues and managers it is added to.
class TaskObserver {
 public:
  virtual void WillProcessTask(const QueuedTask& task,
                               bool was_blocked_or_low_priority) = 0;
  virtual void DidProcessTask(const QueuedTask& task) = 0;

 protected:
  // Protected, so code that holds just a TaskObserver pointer cannot delete it; ownership stays
  // with whoever created the observer.
  virtual ~TaskObserver() = default;
};

// An optional policy that may move a queue's wake-ups.
class WakeUpThrottler {
 public:
  virtual void OnWakeUp(CachedNow& now) = 0;
  virtual void OnHasImmediateTask() = 0;
  // An empty optional, in or out, means no wake-up at all, whereas a WakeUp with a null time means
  // immediately; one must not stand in for the other.
  virtual std::optional<WakeUp> ThrottleWakeUp(CachedNow& now,
                                               std::optional<WakeUp> desired,
                                               bool has_ready_task) = 0;

 protected:
  virtual ~WakeUpThrottler() = default;
};

// The timing of one task run.
struct TaskTimes {
  enum class State : int32_t {
    kNotStarted = 0,
    kRunning = 1,
    kFinished = 2,
  };

  void Start(TimeTicks now, bool with_thread_time);
  void End(TimeTicks now);
  // Meaningful once both times are set: a start at 5 ms and an end at 12 ms give 7 ms. Nothing
  // here checks state or has_wall_time, so the caller has to.
  TimeDelta wall_duration() const { return end_time - start_time; }

  State state = State::kNotStarted;
  bool has_wall_time = false;
  bool has_thread_time = false;
  TimeTicks start_time;
  TimeTicks end_time;
  ThreadTicks start_thread_time;
  ThreadTicks end_thread_time;
};

// A queue is enabled while it has no vote against; nothing in this system
// votes against, so votes are only counted.
class QueueEnableVote {
 public:
  // The queue is held weakly, so a vote may outlive it and does not keep it alive.
  explicit QueueEnableVote(WeakRef<TaskQueueImpl> queue);
  QueueEnableVote(const QueueEnableVote&) = delete;
  QueueEnableVote& operator=(const QueueEnableVote&) = delete;
  ~QueueEnableVote();

 private:
  WeakRef<TaskQueueImpl> queue_;
  bool enabled_ = true;
};

// Removes its on-task-posted handler when destroyed.
class PostHookHandle {
 public:
  // The handle's address identifies its hook in the queue's PostHookEntry list, so it can be
  // neither copied nor moved, and AddPostHook returns it in a unique_ptr.
  PostHookHandle(TaskQueueImpl* queue, SharedRef<ThreadBinding> binding);
  PostHookHandle(const PostHookHandle&) = delete;
  PostHookHandle& operator=(const PostHookHandle&) = delete;
  ~PostHookHandle();

 private:
  friend class TaskQueueImpl;

  TaskQueueImpl* queue_;
  SharedRef<ThreadBinding> thread_binding_;
};

// Shared by a queue and all its runners; refuses posts once the queue is
// unregistered.
class QueueTaskPoster : public ThreadSafeRefCounted<QueueTaskPoster> {
 public:
  explicit QueueTaskPoster(TaskQueueImpl* outer);

  bool PostTask(TaskPost&& post);

  internal::OperationsController& operations_controller() {
    return operations_controller_;
  }

 private:
  friend class ThreadSafeRefCounted<QueueTaskPoster>;
  friend class TaskQueueImpl;
  friend class QueueTaskRunner;
  ~QueueTaskPoster();

  // Guards the way to outer_. Runners hold references to the poster and can outlive the queue, so
  // a post has to be admitted here before the raw pointer is followed.
  internal::OperationsController operations_controller_;
  TaskQueueImpl* outer_;
};

// Holds the poster rather than the queue, so a runner kept after its queue has gone still has a
// valid object to post to, and the post is refused there.
class QueueTaskRunner : public SingleThreadTaskRunner {
 public:
  QueueTaskRunner(SharedRef<QueueTaskPoster> poster,
                  SharedRef<ThreadBinding> thread_binding,
                  uint8_t task_type);

  bool PostDelayedTask(const Location& from_here,
                       OnceClosure task,
                       TimeDelta delay) override;
  bool PostNonNestableDelayedTask(const Location& from_here,
                                  OnceClosure task,
                                  TimeDelta delay) override;
  DelayedTaskHandle PostCancelableDelayedTask(const Location& from_here,
                                              OnceClosure task,
                                              TimeDelta delay) override;
  DelayedTaskHandle PostCancelableDelayedTaskAt(
      const Location& from_here,
      OnceClosure task,
      TimeTicks run_time,
      RunTimePolicy delay_policy) override;
  bool PostDelayedTaskAt(const Location& from_here,
                         OnceClosure task,
                         TimeTicks run_time,
                         RunTimePolicy delay_policy) override;
  // May run the task in the calling thread before it returns, so the caller must not hold a lock
  // that the task takes.
  bool RunOrPostTask(const Location& from_here, OnceClosure task) override;
  bool RunsTasksInCurrentSequence() const override;
  bool BelongsToCurrentThread() const override;

 private:
  ~QueueTaskRunner() override;

  DelayedTaskHandle PostCancelable(TaskPost&& post);

  const SharedRef<QueueTaskPoster> poster_;
  const SharedRef<ThreadBinding> thread_binding_;
  // Set per runner, so runners of one queue can share a poster and still mark their tasks with
  // different types.
  const uint8_t task_type_;
};

// The fields fall into those fixed at construction, those under any_thread_lock_ and those left to
// the queue's thread without a lock; a new field has to join one of these groups. The object stays
// at one address for life, since the poster and the hook handles refer to it by raw pointer.
class TaskQueueImpl {
 public:
  using TaskStartHook =
      RepeatingCallback<void(const QueuedTask&, const TaskTimes&)>;
  using TaskEndHook =
      RepeatingCallback<void(const QueuedTask&, TaskTimes*, CachedNow&)>;
  using PostHook = RepeatingCallback<void(const QueuedTask&)>;

  enum class FencePosition : int32_t {
    // Tasks posted from now on are held back.
    kNow = 0,
    // Every task is held back.
    kBeginningOfTime = 1,
  };

  // The largest delay that may stay precise.
  static constexpr TimeDelta kMaxPreciseDelay = Milliseconds(36);

  TaskQueueImpl(SequenceManagerImpl* sequence_manager,
                WakeUpQueue* wake_up_queue,
                const QueueCreationSpec& creation);
  TaskQueueImpl(const TaskQueueImpl&) = delete;
  TaskQueueImpl& operator=(const TaskQueueImpl&) = delete;
  virtual ~TaskQueueImpl();

  std::unique_ptr<QueueEnableVote> CreateQueueEnableVote();
  bool IsEnabled() const { return true; }
  bool IsQueueEmpty() const;
  size_t GetPendingTaskCount() const;
  bool HasTaskToRunNow() const;
  std::optional<WakeUp> DesiredWakeUp() const;
  const char* GetQueueName() const { return QueueNameText(name_); }
  int32_t queue_name() const { return name_; }
  void ChangePriority(uint8_t priority);
  uint8_t Priority() const { return priority_; }
  void AddRunObserver(TaskObserver* observer);
  void RemoveRunObserver(TaskObserver* observer);
  void SetFence(FencePosition position);
  void SetDelayedFence(TimeTicks time);
  void ClearFence();
  // An active fence need not be a blocking one: after kNow, tasks already queued still rank ahead
  // of the fence and may run.
  bool IsFenceActive() const;
  bool IsFenceBlocking() const;
  void AttachThrottler(WakeUpThrottler* throttler);
  void DetachThrottler();
  void RefreshWakeUp(CachedNow& now);
  void SetReportPostsWhileDisabled(bool report);
  SharedRef<SingleThreadTaskRunner> MakeRunner(uint8_t task_type);
  const SharedRef<SingleThreadTaskRunner>& DefaultRunner() const {
    return default_runner_;
  }
  void SetTaskStartHook(TaskStartHook hook);
  void SetTaskEndHook(TaskEndHook hook);
  // Keep the result: the hook lives as long as the handle, so dropping the return value removes
  // the hook at once.
  std::unique_ptr<PostHookHandle> AddPostHook(PostHook hook);
  void SetRunTraceWriter(RunTraceWriter writer);
  void RemoveCancelledTasks();
  bool GetFourthSpecFlag() const { return fourth_flag_; }

  // Every post passes through here (from the guarded poster).
  void PostTask(TaskPost&& post);

  // Thread-bound operations the manager, the picker and the wake-up queues
  // use.
  void MoveReadyDelayedTasks(CachedNow& now, EnqueueOrder enqueue_order);
  // One enqueue order serves a whole pass of ready delayed tasks. Tasks that share it are told
  // apart by TaskRank: with order 7 for both, latest run times of 10 ms and 12 ms put the 10 ms
  // task first, and equal times fall back to the sequence number.
  void OnWakeUp(CachedNow& now, EnqueueOrder enqueue_order);
  bool RemoveCancelledDelayedTasksFromFront(CachedNow& now);
  // The index must be the task's current one. Slots change as the heap reorders, and
  // QueuedTask::SetHeapIndex passes each slot it is given to a live handle target for this
  // purpose.
  void RemoveCancelledTaskAt(HeapIndex index);
  void ReturnDeferredTask(QueuedTask task, WorkQueueKind kind);
  void ReclaimMemory(TimeTicks now);
  bool WasBlockedAtNormalPriority(EnqueueOrder enqueue_order) const;
  void NotifyWillProcessTask(const QueuedTask& task, bool was_blocked);
  void NotifyDidProcessTask(const QueuedTask& task);
  void OnTaskStarted(const QueuedTask& task, const TaskTimes& times);
  // The times come by pointer, unlike in OnTaskStarted, because a TaskEndHook may write to them.
  void OnTaskCompleted(const QueuedTask& task,
                       TaskTimes* times,
                       CachedNow& now);
  bool NeedsTaskTimes() const;
  bool has_task_observers() const { return !task_observers_.empty(); }
  void UnregisterTaskQueue();
  bool IsUnregistered() const;
  void TakeIncomingImmediateTasks(WorkQueue::TaskDeque* tasks);
  // The callback of the queue's reload flag.
  void ReloadImmediateWorkQueue();
  void TraceQueueSize();
  Value::Dict DumpState(TimeTicks now, bool verbose) const;

  WorkQueue* immediate_work_queue() { return immediate_work_queue_.get(); }
  WorkQueue* delayed_work_queue() { return delayed_work_queue_.get(); }
  const RunTraceWriter& run_trace_writer() const { return run_trace_writer_; }
  bool monitor_quiescence() const { return monitor_quiescence_; }
  bool notify_observers() const { return notify_observers_; }
  HeapIndex wake_up_heap_index() const { return wake_up_heap_index_; }
  void set_wake_up_heap_index(HeapIndex index) { wake_up_heap_index_ = index; }
  WakeUpQueue* wake_up_queue() const { return wake_up_queue_; }
  SequenceManagerImpl* sequence_manager() const { return sequence_manager_; }
  const SharedRef<ThreadBinding>& thread_binding() const {
    return thread_binding_;
  }
  WeakRef<TaskQueueImpl> GetWeakRef() const {
    return weak_factory_.GetWeakRef();
  }
  size_t delayed_incoming_size() const { return delayed_incoming_.size(); }

 private:
  friend class PostHookHandle;
  friend class QueueEnableVote;
  friend class QueueTaskRunner;

  // Asks whether a comes after b, the reverse of a less-than; swapping the arguments would turn
  // the heap's order round.
  struct DelayedSortsAfter {
    bool operator()(const QueuedTask& a, const QueuedTask& b) const;
  };
  using DelayedIncomingHeap = IndexedHeap<QueuedTask, DelayedSortsAfter>;

  struct PostHookEntry {
    PostHookHandle* handle;
    PostHook hook;
  };

  void PostImmediateTaskImpl(TaskPost&& post);
  // A post that carries a delay needs a run time worked out from now, say 100 ms + 10 ms = 110 ms.
  // The QueuedTask constructor copies a run time but no delay, and a task left with a null
  // delayed_run_time counts as immediate.
  QueuedTask MakeDelayedTask(TaskPost&& post, CachedNow& now);
  void PushDelayedTaskFromQueueThread(QueuedTask task,
                                      CachedNow& now,
                                      bool notify);
  void PushOntoDelayedIncomingQueue(QueuedTask task);
  // The heap has no lock, so a delayed post made on another thread has to be carried to the
  // queue's thread before it can be added.
  void AcceptDelayedTaskOnQueueThread(QueuedTask task);
  void PlaceFence(TaskRank fence);
  void OnQueueUnblocked();
  void UpdateCrossThreadStateLocked();
  void RemovePostHook(PostHookHandle* handle);
  bool RunSynchronously(OnceClosure task);
  const TickClock* main_thread_clock() const;
  const TickClock* any_thread_clock() const;

  // Fixed at construction.
  const int32_t name_;
  SequenceManagerImpl* const sequence_manager_;
  SharedRef<ThreadBinding> thread_binding_;
  SharedRef<QueueTaskPoster> poster_;

  // Any-thread part, under `any_thread_lock_`.
  mutable Lock any_thread_lock_;
  WorkQueue::TaskDeque immediate_incoming_;
  // Posting threads read this in place of immediate_work_queue_, which belongs to the queue's
  // thread; true at first because a new queue is empty.
  bool any_thread_immediate_work_queue_empty_ = true;
  bool post_should_schedule_work_ = true;
  // The locked counterpart of unregistered_, which the queue's thread can read without the lock;
  // the two have to be kept in step.
  bool any_thread_unregistered_ = false;
  std::vector<PostHookEntry> post_hooks_;

  // Main-thread part.
  WakeUpQueue* wake_up_queue_;
  WakeUpThrottler* throttler_ = nullptr;
  HeapIndex wake_up_heap_index_;
  DelayedIncomingHeap delayed_incoming_;
  std::unique_ptr<WorkQueue> delayed_work_queue_;
  std::unique_ptr<WorkQueue> immediate_work_queue_;
  ObserverList<TaskObserver> task_observers_;
  bool unregistered_ = false;
  // Empty means no fence. A full rank is kept rather than an enqueue order alone, so a fence can
  // fall between tasks of one order: {7, 11 ms, 0} separates latest run times of 10 ms and 12 ms.
  std::optional<TaskRank> current_fence_;
  std::optional<TimeTicks> delayed_fence_;
  EnqueueOrder unblocked_order_ = kNoEnqueueOrder;
  EnqueueOrder unblocked_at_normal_priority_order_ = kNoEnqueueOrder;
  TaskStartHook start_hook_;
  TaskEndHook end_hook_;
  RunTraceWriter run_trace_writer_;
  std::optional<WakeUp> scheduled_wake_up_;
  int32_t voter_count_ = 0;
  int32_t enabled_voter_count_ = 0;
  uint8_t priority_;
  CallbackFlag reload_flag_;
  bool report_posts_while_disabled_ = false;

  const bool monitor_quiescence_;
  const bool notify_observers_;
  const bool delayed_fences_allowed_;
  const bool fourth_flag_;

  // The runner refers to the poster and the binding, not to the queue, so keeping it here creates
  // no ownership cycle.
  SharedRef<SingleThreadTaskRunner> default_runner_;
  // Declared last, so it is destroyed first and weak references are invalidated before the other
  // fields go.
  WeakRefFactory<TaskQueueImpl> weak_factory_{this};
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_IMPL_H_
