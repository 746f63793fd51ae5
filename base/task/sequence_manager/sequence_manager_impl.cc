/*
 * Picks the next task for a thread from many prioritised task queues and keeps the books around
 * each run. SelectNextTask reloads the work queues, moves ready delayed tasks into them, asks the
 * selector for one and hands out its front task in a RunningTaskRecord; FinishTask then closes the
 * topmost record, so the two must pair up. PendingWakeUp works out when there is more to do,
 * ApplyWakeUp passes such a time to the controller, and GoIdle does the work kept for quiet
 * moments. The nesting depth decides when non-nestable tasks are held back, unregistered queues
 * are freed and time observers are told.
 */
#include "base/task/sequence_manager/sequence_manager_impl.h"

#include <stdio.h>

#include <string>
#include <utility>

#include "base/check.h"
#include "base/debug/crash_logging.h"
#include "base/json/json_writer.h"
#include "base/message_loop/message_pump.h"
#include "base/message_loop/message_pump_win.h"
#include "base/rand_util.h"
#include "base/task/sequence_manager/time_domain.h"
#include "base/trace_event/trace_event.h"

namespace base::sequence_manager {

namespace {

// Set only when a manager is bound with a pump, and cleared by that manager's destructor, so
// GetCurrent returns null on other threads.
thread_local SequenceManagerImpl* g_current_manager = nullptr;

// Twice the default leeway in milliseconds; the lowest bit would switch
// wake-up alignment on. Nothing changes it.
constexpr int kTaskLeewaySetting = 32;

}  // namespace

// 32 / 2 gives 16 ms. The integer division drops the lowest bit, so a setting of 33 would give 16
// ms as well.
TimeDelta GetDefaultTaskLeeway() {
  return Milliseconds(kTaskLeewaySetting / 2);
}

TimeDelta GetTaskLeewayForCurrentThread() {
  // No thread sets an override of its own.
  return GetDefaultTaskLeeway();
}

// Alignment is off: the second time is ignored and the task keeps its own earliest run time.
TimeTicks AlignDelayedRunTime(TimeTicks earliest, TimeTicks) {
  return earliest;
}

SequenceManagerImpl::RunningTaskRecord::RunningTaskRecord() = default;
SequenceManagerImpl::RunningTaskRecord::~RunningTaskRecord() = default;

// Expects the new task to be in the record already, since task_type is copied from it. Records are
// reused, so the times of the previous task must be wiped here; timing_required is cleared too and
// has to be set after this call.
void SequenceManagerImpl::RunningTaskRecord::Reset(TaskQueueImpl* new_queue) {
  queue = new_queue;
  queue_name = new_queue->queue_name();
  times = TaskTimes();
  priority = new_queue->Priority();
  task_type = task.task_type;
  timing_required = false;
}

SequenceManagerImpl::SequenceManagerImpl(
    std::unique_ptr<ThreadController> controller,
    SequenceManagerSettings settings)
    : controller_(std::move(controller)),
      thread_binding_(controller_->thread_binding()),
      settings_(std::move(settings)),
      add_queue_time_to_tasks_(settings_.add_queue_time_to_tasks),
      reload_flags_(thread_binding_),
      default_clock_(settings_.clock),
      wake_up_queue_(
          std::make_unique<DefaultWakeUpQueue>(thread_binding_, this)),
      non_waking_wake_up_queue_(
          std::make_unique<NonWakingWakeUpQueue>(thread_binding_)),
      selector_(thread_binding_, settings_.priority_scheme.priority_count),
      clock_(settings_.clock) {
  // From here on the selector and the controller hold pointers to this manager. The first memory
  // reclaim falls due one full interval after construction.
  selector_.SetWorkObserver(this);
  next_time_to_reclaim_memory_ = clock_->NowTicks() + kReclaimMemoryInterval;
  controller_->SetTaskSource(this);
}

// The order matters. Queues leave the selector before they are unregistered, and destruction
// observers are told while GetCurrent can still return this manager. Weak references are cut
// before the remaining deferred tasks and unregistered queues are destroyed, so code run by those
// destructors can no longer reach the manager through them. Deferred tasks go before the queues
// they point to.
SequenceManagerImpl::~SequenceManagerImpl() {
  for (TaskQueueImpl* queue : active_queues_) {
    selector_.RemoveQueue(queue);
    queue->UnregisterTaskQueue();
  }
  active_queues_.clear();
  selector_.SetWorkObserver(nullptr);
  if (nesting_observer_registered_) {
    controller_->RemoveNestingListener(this);
  }
  for (DestructionObserver& observer : destruction_observers_) {
    observer.WillDestroyManager();
  }
  if (g_current_manager == this) {
    g_current_manager = nullptr;
    if (HasPumpType(MessagePumpType::kIo))
      MessagePumpForCompletionPort::SetCurrent(nullptr);
  }
  weak_factory_.InvalidateWeakRefs();
  non_nestable_task_queue_.clear();
  queues_to_delete_.clear();
}

SequenceManagerImpl* SequenceManagerImpl::GetCurrent() {
  return g_current_manager;
}

void SequenceManagerImpl::BindToThread() {
  thread_binding_->BindToCurrentThread();
  CompleteInitializationOnBoundThread();
}

// The controller takes the pump first, because the shared second step asks it for the bound pump.
void SequenceManagerImpl::BindWithPump(std::unique_ptr<MessagePump> pump) {
  controller_->BindToThread(std::move(pump));
  CompleteInitializationOnBoundThread();
}

// Shared end of both ways of binding. The flag tells the destructor whether there is a nesting
// listener to remove, as a manager may be destroyed without ever being bound. Without a pump the
// manager is not made the thread's current one.
void SequenceManagerImpl::CompleteInitializationOnBoundThread() {
  controller_->AddNestingListener(this);
  nesting_observer_registered_ = true;
  if (controller_->BoundPump()) {
    g_current_manager = this;
    // An IO executor's pump is always the completion-port pump.
    if (HasPumpType(MessagePumpType::kIo)) {
      MessagePumpForCompletionPort::SetCurrent(
          static_cast<MessagePumpForCompletionPort*>(controller_->BoundPump()));
    }
  }
}

MessagePump* SequenceManagerImpl::BoundPump() {
  return controller_->BoundPump();
}

void SequenceManagerImpl::SetNestingListener(NestingListener* listener) {
  nesting_listener_ = listener;
}

void SequenceManagerImpl::AddTimeObserver(TaskTimeObserver* observer) {
  task_time_observers_.AddObserver(observer);
}

void SequenceManagerImpl::RemoveTimeObserver(TaskTimeObserver* observer) {
  task_time_observers_.RemoveObserver(observer);
}

// Replaces the clock of the controller and of the manager together, so that both agree on the
// time. While a time domain is set, no delayed wake-up is armed for future work; GoIdle asks the
// domain to move time forward instead. The domain is not owned and must outlive its use here,
// until ResetTimeDomain.
void SequenceManagerImpl::SetTimeDomain(TimeDomain* time_domain) {
  time_domain->OnAssignedToSequenceManager(this);
  controller_->SetTickClock(time_domain);
  clock_ = time_domain;
  time_domain_ = time_domain;
}

void SequenceManagerImpl::ResetTimeDomain() {
  controller_->SetTickClock(default_clock_);
  clock_ = default_clock_;
  time_domain_ = nullptr;
}

// Delayed tasks of non-waking queues are left out, since they are not meant to wake the thread.
std::optional<WakeUp> SequenceManagerImpl::NextDelayedWakeUp() const {
  return wake_up_queue_->NextWakeUp();
}

// The mapping turns the queue's current priority into a task priority; with the default scheme
// that is 5, whatever the queue's priority.
void SequenceManagerImpl::SetDefaultTaskQueue(TaskQueueImpl* queue) {
  SetDefaultRunner(
      queue->DefaultRunner(),
      settings_.priority_scheme.task_priority_mapping(queue->Priority()));
}

void SequenceManagerImpl::SetDefaultRunner(
    SharedRef<SingleThreadTaskRunner> runner,
    uint8_t mapped_priority) {
  controller_->SetDefaultRunner(std::move(runner), mapped_priority);
}

SharedRef<SingleThreadTaskRunner> SequenceManagerImpl::DefaultRunner() {
  return controller_->DefaultRunner();
}

void SequenceManagerImpl::ReclaimMemory() {
  CachedNow now(clock_);
  // A destroyed task may drop the last handle of a queue and so unregister
  // it: walk a copy.
  const std::vector<TaskQueueImpl*> queues(active_queues_.begin(),
                                           active_queues_.end());
  for (TaskQueueImpl* queue : queues) {
    // Destroying tasks of an earlier queue may have unregistered this one. The lookup compares
    // only the pointer and does not touch the queue.
    if (!active_queues_.contains(queue)) {
      continue;
    }
    queue->ReclaimMemory(now.Now());
    // Checked again because the queue's own reclaim may destroy the task that held its last
    // handle.
    if (!active_queues_.contains(queue)) {
      continue;
    }
    queue->immediate_work_queue()->DropCancelledTasks(/*front_only=*/true);
    queue->delayed_work_queue()->DropCancelledTasks(/*front_only=*/true);
  }
}

// True when no task of a monitored queue has started since the last call. Reading resets the bit,
// so two callers would take each other's answer.
bool SequenceManagerImpl::GetAndClearQuiescenceBit() {
  const bool quiescent = !task_was_run_on_quiescence_monitored_queue_;
  task_was_run_on_quiescence_monitored_queue_ = false;
  return quiescent;
}

void SequenceManagerImpl::SetBatchSize(int32_t size) {
  controller_->SetBatchSize(size);
}

void SequenceManagerImpl::EnableAsyncStackCrashKey(const char* name) {
  async_stack_crash_key_ = debug::AllocateCrashKey(name, 64);
}

// Compares the mapped priority, not the queue's own. Under the default mapping every queue gives
// 5, so the result is empty.
std::vector<TaskQueueImpl*> SequenceManagerImpl::GetLowestMappedPriorityQueues()
    const {
  std::vector<TaskQueueImpl*> queues;
  for (TaskQueueImpl* queue : active_queues_) {
    if (settings_.priority_scheme.task_priority_mapping(queue->Priority()) ==
        0) {
      queues.push_back(queue);
    }
  }
  return queues;
}

// The returned handle owns the queue, while active_queues_ holds only a bare pointer. The handle
// gets a weak reference to the manager because it may outlive it.
TaskQueueHandle SequenceManagerImpl::MakeTaskQueue(
    const QueueCreationSpec& creation) {
  WakeUpQueue* wake_up_queue =
      creation.non_waking
          ? static_cast<WakeUpQueue*>(non_waking_wake_up_queue_.get())
          : wake_up_queue_.get();
  auto queue = std::make_unique<TaskQueueImpl>(this, wake_up_queue, creation);
  active_queues_.insert(queue.get());
  selector_.AddQueue(queue.get(), settings_.priority_scheme.default_priority);
  return TaskQueueHandle(std::move(queue), GetWeakRef());
}

// The queue leaves the selector at once but is only parked in queues_to_delete_. One of its tasks
// may be running right now, and that task's record still points to the queue; FinishTask frees it
// later.
void SequenceManagerImpl::UnregisterTaskQueue(
    std::unique_ptr<TaskQueueImpl> queue) {
  TRACE_EVENT("sequence_manager", "SequenceManagerImpl::UnregisterTaskQueue");
  selector_.RemoveQueue(queue.get());
  queue->UnregisterTaskQueue();
  active_queues_.erase(queue.get());
  TaskQueueImpl* key = queue.get();
  queues_to_delete_[key] = std::move(queue);
}

// The callback does not keep the queue alive, so it must not run once the queue is gone.
CallbackFlag SequenceManagerImpl::GetFlagToRequestReload(TaskQueueImpl* queue) {
  return reload_flags_.AddFlag(BindRepeating(
      &TaskQueueImpl::ReloadImmediateWorkQueue, Unretained(queue)));
}

// Reloading comes first, or freshly posted tasks would be missed; cancelled fronts are dropped
// next, or they would count as work. Delayed tasks that have not been moved to a work queue do not
// make the manager busy.
bool SequenceManagerImpl::IsIdle() {
  ReloadEmptyWorkQueues();
  DropCancelledFrontsOfAllQueues();
  return !selector_.TopPendingPriority();
}

// Covers registered queues only; tasks held in non_nestable_task_queue_ are not added here.
size_t SequenceManagerImpl::GetPendingTaskCount() const {
  size_t count = 0;
  for (TaskQueueImpl* queue : active_queues_) {
    count += queue->GetPendingTaskCount();
  }
  return count;
}

std::string SequenceManagerImpl::DescribePendingTasks() const {
  std::string json;
  if (!JsonWriter::Write(Value(DumpState(nullptr, /*force_verbose=*/true)),
                         kJsonPrettyPrint, &json, 200)) {
    return std::string();
  }
  return json;
}

// One reading of the clock serves all queues, so their dumps refer to the same moment. A null
// selected is allowed and leaves out the two keys about the selected queue.
Value::Dict SequenceManagerImpl::DumpState(WorkQueue* selected,
                                           bool force_verbose) const {
  const TimeTicks now = clock_->NowTicks();
  Value::Dict state;
  Value::List active;
  for (TaskQueueImpl* queue : active_queues_) {
    active.Append(Value(queue->DumpState(now, force_verbose)));
  }
  state.Set("active_queues", std::move(active));
  Value::List to_delete;
  for (const auto& [key, queue] : queues_to_delete_) {
    to_delete.Append(Value(queue->DumpState(now, force_verbose)));
  }
  state.Set("queues_to_delete", std::move(to_delete));
  state.Set("selector", selector_.Dump());
  if (selected) {
    state.Set("selected_queue", selected->task_queue()->GetQueueName());
    state.Set("work_queue_name", selected->name());
  }
  state.Set("time_domain", time_domain_ ? time_domain_->Dump() : Value::Dict());
  state.Set("wake_up_queue", wake_up_queue_->Dump(now));
  state.Set("non_waking_wake_up_queue", non_waking_wake_up_queue_->Dump(now));
  return state;
}

void SequenceManagerImpl::AddRunObserver(TaskObserver* observer) {
  task_observers_.AddObserver(observer);
}

void SequenceManagerImpl::RemoveRunObserver(TaskObserver* observer) {
  task_observers_.RemoveObserver(observer);
}

void SequenceManagerImpl::AddDestructionObserver(
    DestructionObserver* observer) {
  destruction_observers_.AddObserver(observer);
}

void SequenceManagerImpl::RemoveDestructionObserver(
    DestructionObserver* observer) {
  destruction_observers_.RemoveObserver(observer);
}

void SequenceManagerImpl::AddOnNextIdleCallback(OnceClosure callback) {
  on_next_idle_callbacks_.push_back(std::move(callback));
}

// Task source ---------------------------------------------------------------

void SequenceManagerImpl::AllowSyncRuns(bool allowed) {
  work_tracker_.SetSyncWorkAllowed(allowed);
}

// Runs the reload callbacks handed out by GetFlagToRequestReload, but only for queues whose flag
// is active, so the others cost nothing.
void SequenceManagerImpl::ReloadEmptyWorkQueues() {
  work_tracker_.WillReloadImmediateWorkQueues();
  reload_flags_.RunActiveCallbacks();
}

void SequenceManagerImpl::MoveReadyDelayedTasksToWorkQueues(CachedNow& now) {
  TRACE_EVENT("sequence_manager",
              "SequenceManagerImpl::MoveReadyDelayedTasksToWorkQueues");
  // Drawn once for the whole pass, so delayed tasks that become ready together carry the same
  // enqueue order, whether their queue is waking or not.
  const EnqueueOrder order = NextEnqueueOrder();
  wake_up_queue_->MoveReadyDelayedTasksToWorkQueues(now, order);
  non_waking_wake_up_queue_->MoveReadyDelayedTasksToWorkQueues(now, order);
}

std::optional<TaskSelection> SequenceManagerImpl::SelectNextTask(
    CachedNow& now,
    SelectOption option) {
  TRACE_EVENT("sequence_manager", "SequenceManagerImpl::SelectNextTask");
  ReloadEmptyWorkQueues();
  MoveReadyDelayedTasksToWorkQueues(now);
  // Checked only if the time has been read already, to spare a clock read for each task. This just
  // sets a flag; GoIdle does the reclaiming, so no task is delayed by it.
  if (now.has_value() && now.Now() >= next_time_to_reclaim_memory_) {
    memory_reclaim_scheduled_ = true;
  }

  WorkQueue* work_queue = nullptr;
  // Repeats until the chosen queue has a front task that may run now. Each retry has removed at
  // least one task, and the selector is asked anew because another queue may have become the best
  // choice.
  while (true) {
    work_queue = selector_.SelectWorkQueue(option);
    if (TRACE_EVENT_CATEGORY_ENABLED(
            "disabled-by-default-sequence_manager.debug")) {
      trace_event::TracedDictionary args;
      args.Add("snapshot",
               WriteJson(Value(DumpState(work_queue, false))).value_or("{}"));
      trace_event::EmitTraceEvent(
          TRACE_EVENT_CATEGORY("disabled-by-default-sequence_manager.debug"),
          trace_event::TraceEventPhase::kInstant,
          "SequenceManager:select_task_snapshot", std::move(args));
    }
    if (!work_queue) {
      return std::nullopt;
    }
    if (work_queue->DropCancelledTasks(/*front_only=*/true)) {
      continue;
    }
    // Tasks that must not run inside a nested loop are taken out of the way, or they would block
    // the tasks behind them. Queue and kind are stored along with the task so that NestedLoopEnds
    // can put it back where it was.
    if (work_queue->FrontTask()->nestable == Nestable::kNonNestable &&
        nesting_depth_ > 0) {
      // Kept aside until the nested loop ends.
      TaskQueueImpl* queue = work_queue->task_queue();
      const WorkQueueKind kind = work_queue->kind();
      non_nestable_task_queue_.push_back(
          DeferredTask{work_queue->TakeFrontTask(), queue, kind});
      continue;
    }
    break;
  }

  TaskQueueImpl* queue = work_queue->task_queue();
  const bool timing_required = queue->NeedsTaskTimes();
  // Time observers hear only of tasks outside nested loops, so within one the clock is read for
  // timing only if the queue itself asks for it.
  const bool record_wall_time =
      timing_required || (nesting_depth_ == 0 && !task_time_observers_.empty());
  // Records are kept for reuse, so the stack grows only at a new greatest depth. With one task
  // running and a nested loop inside it, the next task takes index 1. Each record is allocated on
  // its own, so pointers to outer tasks stay valid when the vector grows.
  if (execution_depth_ == task_execution_stack_.size()) {
    task_execution_stack_.push_back(std::make_unique<RunningTaskRecord>());
  }
  RunningTaskRecord& record = *task_execution_stack_[execution_depth_++];
  work_queue->TakeFrontTaskInto(record.task);
  record.Reset(queue);
  record.timing_required = record_wall_time;
  // Comes before MarkRunning, so observers are also told about a task that turns out to be
  // cancelled.
  NotifyWillProcessTask(record, now);

  // Cancelled through its handle after it reached its work queue: it is
  // still handed out, but does nothing.
  if (!record.task.MarkRunning()) {
    // An empty closure instead of a null one keeps the callback runnable, and the selection still
    // gets its matching FinishTask.
    record.task.callback = BindOnce([] {});
  }
  work_tracker_.AssertHasWork();
  return TaskSelection{
      &record.task, queue->run_trace_writer(), record.priority,
      settings_.priority_scheme.task_priority_mapping(record.priority),
      record.queue_name};
}

void SequenceManagerImpl::NotifyWillProcessTask(RunningTaskRecord& record,
                                                CachedNow& now) {
  TRACE_EVENT("sequence_manager",
              "SequenceManagerImpl::NotifyWillProcessTaskObservers");
  TaskQueueImpl* queue = record.queue;
  if (async_stack_crash_key_) {
    char text[64];
    // On a 64-bit platform each address takes at most 18 characters, so the text needs 18 + 1 + 18
    // plus the terminator, 38 of the 64 bytes.
    snprintf(text, sizeof(text), "0x%llX 0x%llX",
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(
                 record.task.posted_from.program_counter())),
             static_cast<unsigned long long>(
                 reinterpret_cast<uintptr_t>(record.task.task_backtrace[0])));
    debug::SetCrashKey(async_stack_crash_key_, text);
  }
  // This and the start time are recorded before the early return below, so they also hold for
  // queues that do not notify observers.
  if (queue->monitor_quiescence()) {
    task_was_run_on_quiescence_monitored_queue_ = true;
  }
  if (record.timing_required) {
    // The random draw comes last and is made only where thread time is supported and sampling is
    // enabled.
    const bool thread_time = ThreadTicks::IsSupported() &&
                             settings_.randomised_sampling_enabled &&
                             ShouldSampleMetric(0.001);
    record.times.Start(now.Now(), thread_time);
  }
  if (!queue->notify_observers()) {
    return;
  }
  const bool was_blocked =
      queue->WasBlockedAtNormalPriority(record.task.enqueue_order);
  // Each step is traced only when it has someone to tell.
  if (!task_observers_.empty()) {
    TRACE_EVENT("sequence_manager", "SequenceManager.WillProcessTaskObservers");
    for (TaskObserver& observer : task_observers_) {
      observer.WillProcessTask(record.task, was_blocked);
    }
  }
  if (queue->has_task_observers()) {
    TRACE_EVENT("sequence_manager",
                "SequenceManager.QueueNotifyWillProcessTask");
    queue->NotifyWillProcessTask(record.task, was_blocked);
  }
  // timing_required was settled before any observer ran. If one of the observers above has just
  // added the first time observer, there may be no start time to report, and this step is skipped.
  if (record.timing_required && nesting_depth_ == 0 &&
      !task_time_observers_.empty()) {
    TRACE_EVENT("sequence_manager",
                "SequenceManager.WillProcessTaskTimeObservers");
    for (TaskTimeObserver& observer : task_time_observers_) {
      observer.WillProcessTask(record.times.start_time);
    }
  }
  if (queue->NeedsTaskTimes()) {
    TRACE_EVENT("sequence_manager", "SequenceManager.QueueOnTaskStarted");
    queue->OnTaskStarted(record.task, record.times);
  }
}

// Closes the record of the innermost running task. Observers are told first, while the task is
// still whole.
void SequenceManagerImpl::FinishTask(CachedNow& now) {
  work_tracker_.AssertHasWork();
  CHECK(execution_depth_ > 0);
  RunningTaskRecord& record = *task_execution_stack_[execution_depth_ - 1];
  NotifyDidProcessTask(record, now);
  // The task's bound state and references die now, as if the record were
  // popped; the plain fields are overwritten by the next task.
  record.task.callback = OnceClosure();
  record.task.task_runner = nullptr;
  record.task.cancellation_handle.reset();
  // Lowered only after the callback is destroyed: if a destructor ran a nested loop,
  // SelectNextTask would otherwise hand out this same record while it is being cleared.
  --execution_depth_;
  // Within a nested loop, outer tasks and deferred ones may still point to unregistered queues, so
  // these are kept until no loop is nested.
  if (nesting_depth_ == 0) {
    queues_to_delete_.clear();
  }
}

void SequenceManagerImpl::NotifyDidProcessTask(RunningTaskRecord& record,
                                               CachedNow& now) {
  TRACE_EVENT("sequence_manager",
              "SequenceManagerImpl::NotifyDidProcessTaskObservers");
  TaskQueueImpl* queue = record.queue;
  if (!queue->notify_observers()) {
    return;
  }
  TaskTimes& times = record.times;
  // The queue is told before the end time is set below, so it receives times by pointer without an
  // end recorded here.
  if (times.has_wall_time && queue->NeedsTaskTimes()) {
    TRACE_EVENT("sequence_manager", "SequenceManager.QueueOnTaskCompleted");
    queue->OnTaskCompleted(record.task, &times, now);
  }
  if (record.timing_required) {
    times.End(now.Now());
  }
  // Times that were never started have nothing to report, as when the first time observer was
  // added during a task whose queue needs no times.
  if (times.state != TaskTimes::State::kNotStarted && times.has_wall_time &&
      nesting_depth_ == 0 && !task_time_observers_.empty()) {
    TRACE_EVENT("sequence_manager",
                "SequenceManager.DidProcessTaskTimeObservers");
    for (TaskTimeObserver& observer : task_time_observers_) {
      observer.DidProcessTask(times.start_time, times.end_time);
    }
  }
  if (!task_observers_.empty()) {
    TRACE_EVENT("sequence_manager", "SequenceManager.DidProcessTaskObservers");
    for (TaskObserver& observer : task_observers_) {
      observer.DidProcessTask(record.task);
    }
  }
  if (queue->has_task_observers()) {
    TRACE_EVENT("sequence_manager",
                "SequenceManager.QueueNotifyDidProcessTask");
    queue->NotifyDidProcessTask(record.task);
  }
  // A task lasting exactly the threshold is not reported. Tasks in nested loops are skipped, as
  // their time is already part of the outer task's.
  if (times.has_wall_time && record.timing_required &&
      times.state == TaskTimes::State::kFinished &&
      times.wall_duration() > kLongTaskThreshold && nesting_depth_ == 0 &&
      TRACE_EVENT_CATEGORY_ENABLED("lumaro")) {
    trace_event::TracedDictionary args;
    args.Add("duration", std::to_string(TimeDeltaAsDouble(times.wall_duration(),
                                                          1000000.0)));
    trace_event::EmitTraceEvent(TRACE_EVENT_CATEGORY("lumaro"),
                                trace_event::TraceEventPhase::kInstant,
                                "LongTask", std::move(args));
  }
}

// WakeUp{} means there is work now, nullopt that no wake-up is needed, and anything else is a
// later time. Cancelled delayed tasks are dropped first so that the thread does not wake for them.
// The selector is asked before the reload, which is needed only if nothing is pending yet.
std::optional<WakeUp> SequenceManagerImpl::PendingWakeUp(CachedNow& now,
                                                         SelectOption option) {
  wake_up_queue_->DropCancelledAtFront(now);
  non_waking_wake_up_queue_->DropCancelledAtFront(now);
  if (selector_.TopPendingPriority(option)) {
    return WakeUp{};
  }
  ReloadEmptyWorkQueues();
  if (selector_.TopPendingPriority(option)) {
    return WakeUp{};
  }
  if (option == SelectOption::kSkipDelayed) {
    return std::nullopt;
  }
  const std::optional<WakeUp> next = wake_up_queue_->NextWakeUp();
  if (!next) {
    return std::nullopt;
  }
  // A due task counts as work now, even though SelectNextTask has yet to move it. With an earliest
  // time of 100 ms, a now of 100 or 120 gives WakeUp{}, while 80 gives the wake-up itself.
  if (now.Now() >= next->earliest_time()) {
    return WakeUp{};
  }
  if (time_domain_) {
    return std::nullopt;
  }
  return next;
}

// Passing nullopt clears the delayed wake-up. One already due becomes immediate work even under a
// time domain; a future one reaches the controller only when no domain is set.
void SequenceManagerImpl::ApplyWakeUp(CachedNow& now,
                                      std::optional<WakeUp> wake_up) {
  if (!wake_up) {
    controller_->SetNextDelayedWakeUp(now, std::nullopt);
    return;
  }
  if (now.Now() >= wake_up->earliest_time()) {
    controller_->ScheduleWork();
    return;
  }
  if (time_domain_) {
    controller_->SetNextDelayedWakeUp(now, std::nullopt);
    return;
  }
  if (wake_up->is_immediate()) {
    controller_->ScheduleWork();
    return;
  }
  controller_->SetNextDelayedWakeUp(now, wake_up);
}

// Under a time domain the task keeps the leeway it came with.
void SequenceManagerImpl::ApplyThreadLeeway(QueuedTask& task) const {
  if (!time_domain_) {
    task.leeway = GetTaskLeewayForCurrentThread();
  }
}

// Looks only at the nearest wake-up: a precise task behind a flexible one has no effect until it
// is next in line.
bool SequenceManagerImpl::NeedsPreciseTimer() {
  const std::optional<WakeUp> next = wake_up_queue_->NextWakeUp();
  return next && next->delay_policy == RunTimePolicy::kPrecise;
}

void SequenceManagerImpl::BeginWork() {
  work_tracker_.NoteBusy();
}

void SequenceManagerImpl::WorkAvailable() {
  work_tracker_.NoteBusy();
}

// A queue whose tasks are not yet runnable, or are held by a fence, gives no reason to wake the
// thread.
void SequenceManagerImpl::QueueEnabled(TaskQueueImpl* queue) {
  if (queue->HasTaskToRunNow() && !queue->IsFenceBlocking()) {
    ScheduleWork();
  }
}

bool SequenceManagerImpl::GoIdle() {
  // If the domain moved time forward, delayed tasks may have become due. Returning true skips the
  // idle work below, as the thread is not really idle.
  if (time_domain_ &&
      time_domain_->MaybeFastForwardToWakeUp(
          wake_up_queue_->NextWakeUp(), controller_->QuitWhenIdleRequested())) {
    return true;
  }
  if (memory_reclaim_scheduled_) {
    TRACE_EVENT("sequence_manager", "SequenceManagerImpl::MaybeReclaimMemory");
    ReclaimMemory();
    // The clock is read again after reclaiming, so a slow reclaim does not shorten the next
    // interval.
    next_time_to_reclaim_memory_ = clock_->NowTicks() + kReclaimMemoryInterval;
    memory_reclaim_scheduled_ = false;
  }
  // Taken out before running: a callback may add another one, which would upset the loop if it ran
  // over the member. The new one waits for the next idle moment.
  std::vector<OnceClosure> callbacks = std::move(on_next_idle_callbacks_);
  on_next_idle_callbacks_.clear();
  for (OnceClosure& callback : callbacks) {
    std::move(callback).Run();
  }
  // When a nested loop goes idle, the task that started it is still running, so the tracker must
  // stay busy.
  if (execution_depth_ == 0) {
    work_tracker_.NoteIdle();
  }
  return false;
}

void SequenceManagerImpl::WriteTaskTraceDetails(
    trace_event::TracedDictionary* record,
    const TaskSelection& selection) {
  if (!TRACE_EVENT_CATEGORY_ENABLED("scheduler")) {
    return;
  }
  record->Add("priority",
              static_cast<int>(settings_.priority_scheme.trace_priority_mapping(
                  selection.priority)));
  record->Add("queue_name", selection.queue_name);
}

void SequenceManagerImpl::NestedLoopBegins() {
  ++nesting_depth_;
  if (nesting_listener_) {
    nesting_listener_->NestedLoopBegins();
  }
}

// Only the end of the outermost loop returns the deferred tasks; going from depth 2 to 1 leaves
// them aside. The listener hears of it after they are back in their queues.
void SequenceManagerImpl::NestedLoopEnds() {
  --nesting_depth_;
  if (nesting_depth_ == 0) {
    CachedNow now(clock_);
    // From the back, so the earliest deferred task ends up frontmost.
    while (!non_nestable_task_queue_.empty()) {
      // With A, B and C deferred in that order, C goes back first and A last, so A runs first
      // again.
      DeferredTask deferred = std::move(non_nestable_task_queue_.back());
      non_nestable_task_queue_.pop_back();
      // Only tasks that already carry a queue time get a new one, so the time spent set aside does
      // not count as waiting in the queue.
      if (!deferred.task.queue_time.is_null()) {
        deferred.task.queue_time = now.Now();
      }
      deferred.queue->ReturnDeferredTask(std::move(deferred.task),
                                         deferred.kind);
    }
  }
  if (nesting_listener_) {
    nesting_listener_->NestedLoopEnds();
  }
}

// Cancelled tasks behind a live front stay where they are, which is enough for IsIdle: it matters
// only whether a queue has a live task in front.
void SequenceManagerImpl::DropCancelledFrontsOfAllQueues() {
  for (TaskQueueImpl* queue : active_queues_) {
    queue->immediate_work_queue()->DropCancelledTasks(/*front_only=*/true);
    queue->delayed_work_queue()->DropCancelledTasks(/*front_only=*/true);
  }
}

}  // namespace base::sequence_manager
