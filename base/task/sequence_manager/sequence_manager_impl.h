// The per-thread scheduler behind every single-thread executor: it owns the
// thread's task queues, decides which task runs next, runs the observers
// around each task, keeps non-nestable tasks aside while a nested run loop
// is active, and feeds its thread controller through the task-source
// interface.
#ifndef BASE_TASK_SEQUENCE_MANAGER_SEQUENCE_MANAGER_IMPL_H_
#define BASE_TASK_SEQUENCE_MANAGER_SEQUENCE_MANAGER_IMPL_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/functional/callback.h"
#include "base/memory/weak_ref.h"
#include "base/message_loop/message_pump_type.h"
#include "base/observer_list.h"
#include "base/task/sequence_manager/callback_flag_set.h"
#include "base/task/sequence_manager/queue_picker.h"
#include "base/task/sequence_manager/sequence_manager.h"
#include "base/task/sequence_manager/sequenced_task_source.h"
#include "base/task/sequence_manager/task_queue.h"
#include "base/task/sequence_manager/task_queue_impl.h"
#include "base/task/sequence_manager/thread_controller.h"
#include "base/task/sequence_manager/wake_up_queue.h"
#include "base/task/sequence_manager/work_tracker.h"
#include "base/values.h"

namespace base {
class MessagePump;
namespace debug {
struct CrashKeyString;
}  // namespace debug
}  // namespace base

namespace base::sequence_manager {

class TimeDomain;

// The calling thread's leeway of delayed tasks.
TimeDelta GetTaskLeewayForCurrentThread();
// With wake-up alignment off (it always is), `earliest` unchanged.
TimeTicks AlignDelayedRunTime(TimeTicks earliest, TimeTicks latest);

class SequenceManagerImpl : public SequencedTaskSource,
                            public NestingListener,
                            public QueuePicker::WorkObserver {
 public:
  // Told once when the manager is about to be destroyed.
  class DestructionObserver {
   public:
    virtual void WillDestroyManager() = 0;

   protected:
    virtual ~DestructionObserver() = default;
  };

  // Sees the wall-clock span of each task run at nesting depth 0.
  class TaskTimeObserver {
   public:
    virtual void WillProcessTask(TimeTicks start_time) = 0;
    virtual void DidProcessTask(TimeTicks start_time, TimeTicks end_time) = 0;

   protected:
    virtual ~TaskTimeObserver() = default;
  };

  // A task of at least this wall duration at nesting depth 0 is a long task.
  static constexpr TimeDelta kLongTaskThreshold = Milliseconds(50);
  static constexpr TimeDelta kReclaimMemoryInterval = Seconds(30);

  SequenceManagerImpl(std::unique_ptr<ThreadController> controller,
                      SequenceManagerSettings settings);
  SequenceManagerImpl(const SequenceManagerImpl&) = delete;
  SequenceManagerImpl& operator=(const SequenceManagerImpl&) = delete;
  ~SequenceManagerImpl() override;

  // The calling thread's manager once bound with a pump, else null.
  static SequenceManagerImpl* GetCurrent();

  void BindToThread();
  void BindWithPump(std::unique_ptr<MessagePump> pump);
  MessagePump* BoundPump();
  void SetNestingListener(NestingListener* listener);
  void AddTimeObserver(TaskTimeObserver* observer);
  void RemoveTimeObserver(TaskTimeObserver* observer);
  void SetTimeDomain(TimeDomain* time_domain);
  void ResetTimeDomain();
  const TickClock* Clock() const { return clock_; }
  TimeTicks NowTicks() const { return clock_->NowTicks(); }
  std::optional<WakeUp> NextDelayedWakeUp() const;
  void SetDefaultTaskQueue(TaskQueueImpl* queue);
  void SetDefaultRunner(SharedRef<SingleThreadTaskRunner> runner,
                        uint8_t mapped_priority);
  void ReclaimMemory();
  bool GetAndClearQuiescenceBit();
  void SetBatchSize(int32_t size);
  // Each task run then sets the key `name` to its posting program counter
  // and the first address of its posting chain.
  void EnableAsyncStackCrashKey(const char* name);
  size_t PriorityCount() const {
    return settings_.priority_scheme.priority_count;
  }
  std::vector<TaskQueueImpl*> GetLowestMappedPriorityQueues() const;
  TaskQueueHandle MakeTaskQueue(const QueueCreationSpec& creation);
  bool IsIdle();
  size_t GetPendingTaskCount() const;
  std::string DescribePendingTasks() const;
  void AddRunObserver(TaskObserver* observer);
  void RemoveRunObserver(TaskObserver* observer);
  void AddDestructionObserver(DestructionObserver* observer);
  void RemoveDestructionObserver(DestructionObserver* observer);
  // Runs once, the next time the thread goes idle.
  void AddOnNextIdleCallback(OnceClosure callback);

  // SequencedTaskSource:
  void AllowSyncRuns(bool allowed) override;
  std::optional<TaskSelection> SelectNextTask(
      CachedNow& now,
      SelectOption option = SelectOption::kAny) override;
  void FinishTask(CachedNow& now) override;
  std::optional<WakeUp> PendingWakeUp(
      CachedNow& now,
      SelectOption option = SelectOption::kAny) override;
  bool NeedsPreciseTimer() override;
  void BeginWork() override;
  bool GoIdle() override;
  void WriteTaskTraceDetails(trace_event::TracedDictionary* record,
                             const TaskSelection& selection) override;

  // NestingListener:
  void NestedLoopBegins() override;
  void NestedLoopEnds() override;

  // QueuePicker::WorkObserver:
  void WorkAvailable() override;
  void QueueEnabled(TaskQueueImpl* queue);

  // What the task queues use.
  EnqueueOrder NextEnqueueOrder() {
    return enqueue_order_counter_.fetch_add(1, std::memory_order_relaxed);
  }
  void TaskQueued(QueuedTask& task) { controller_->TaskQueued(task); }
  void ScheduleWork() { controller_->ScheduleWork(); }
  void RequestReload() { work_tracker_.RequestReload(); }
  CallbackFlag GetFlagToRequestReload(TaskQueueImpl* queue);
  void ApplyWakeUp(CachedNow& now, std::optional<WakeUp> wake_up);
  void ApplyThreadLeeway(QueuedTask& task) const;
  void UnregisterTaskQueue(std::unique_ptr<TaskQueueImpl> queue);
  SharedRef<SingleThreadTaskRunner> DefaultRunner();
  bool HasPumpType(MessagePumpType type) const {
    return settings_.message_pump_type == type;
  }
  WeakRef<SequenceManagerImpl> GetWeakRef() const {
    return weak_factory_.GetWeakRef();
  }
  const TickClock* main_thread_clock() const { return clock_; }
  const TickClock* any_thread_clock() const { return settings_.clock; }
  bool add_queue_time_to_tasks() const {
    return add_queue_time_to_tasks_.load(std::memory_order_relaxed);
  }
  uint8_t default_priority() const {
    return settings_.priority_scheme.default_priority;
  }
  const SequenceManagerSettings& settings() const { return settings_; }
  WorkTracker& work_tracker() { return work_tracker_; }
  QueuePicker& selector() { return selector_; }
  ThreadController* controller() const { return controller_.get(); }
  const SharedRef<ThreadBinding>& thread_binding() const {
    return thread_binding_;
  }
  int nesting_depth() const { return nesting_depth_; }
  size_t active_queue_count() const { return active_queues_.size(); }
  size_t queues_to_delete_count() const { return queues_to_delete_.size(); }

  Value::Dict DumpState(WorkQueue* selected, bool force_verbose) const;

 private:
  struct RunningTaskRecord {
    RunningTaskRecord();
    ~RunningTaskRecord();

    // For the task just moved into `task`, taken from `queue`.
    void Reset(TaskQueueImpl* queue);

    QueuedTask task;
    TaskQueueImpl* queue = nullptr;
    int32_t queue_name = 0;
    TaskTimes times;
    uint8_t priority = 0;
    uint32_t task_type = 0;
    bool timing_required = false;
  };

  struct DeferredTask {
    QueuedTask task;
    TaskQueueImpl* queue;
    WorkQueueKind kind;
  };

  void CompleteInitializationOnBoundThread();
  void ReloadEmptyWorkQueues();
  void MoveReadyDelayedTasksToWorkQueues(CachedNow& now);
  void NotifyWillProcessTask(RunningTaskRecord& record, CachedNow& now);
  void NotifyDidProcessTask(RunningTaskRecord& record, CachedNow& now);
  void DropCancelledFrontsOfAllQueues();

  std::unique_ptr<ThreadController> controller_;
  SharedRef<ThreadBinding> thread_binding_;
  std::atomic<EnqueueOrder> enqueue_order_counter_{kFirstEnqueueOrder};
  const SequenceManagerSettings settings_;
  WorkTracker work_tracker_;
  std::atomic<bool> add_queue_time_to_tasks_;
  CallbackFlagSet reload_flags_;

  // Main-thread state.
  int nesting_depth_ = 0;
  ObserverList<TaskObserver> task_observers_;
  ObserverList<TaskTimeObserver> task_time_observers_;
  const TickClock* default_clock_;
  TimeDomain* time_domain_ = nullptr;
  std::unique_ptr<DefaultWakeUpQueue> wake_up_queue_;
  std::unique_ptr<NonWakingWakeUpQueue> non_waking_wake_up_queue_;
  bool memory_reclaim_scheduled_ = false;
  TimeTicks next_time_to_reclaim_memory_;
  std::set<TaskQueueImpl*> active_queues_;
  std::map<TaskQueueImpl*, std::unique_ptr<TaskQueueImpl>> queues_to_delete_;
  bool task_was_run_on_quiescence_monitored_queue_ = false;
  bool nesting_observer_registered_ = false;
  // The records of the running task and the tasks it nests in. A record
  // stays at one address while nested loops push more, and records are
  // reused, so running a task allocates nothing.
  std::vector<std::unique_ptr<RunningTaskRecord>> task_execution_stack_;
  size_t execution_depth_ = 0;
  NestingListener* nesting_listener_ = nullptr;
  ObserverList<DestructionObserver> destruction_observers_;
  std::vector<OnceClosure> on_next_idle_callbacks_;
  QueuePicker selector_;
  std::deque<DeferredTask> non_nestable_task_queue_;

  debug::CrashKeyString* async_stack_crash_key_ = nullptr;

  const TickClock* clock_;
  WeakRefFactory<SequenceManagerImpl> weak_factory_{this};
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_SEQUENCE_MANAGER_IMPL_H_
