/*
 * Runs a thread's tasks in batches when its message pump calls, and tells the pump when to call
 * again. DoWork marks the gate as working, DoWorkImpl takes tasks from the task source and runs
 * them, and the wake-up it finds becomes the NextWorkInfo handed back to the pump. Requests from
 * other threads meet this loop in the gate's atomic word, which decides whether the pump has to be
 * woken. Run and Quit steer the same loop through the deadline and the quit flag. BindToThread
 * must come before anything that uses the pump.
 */
#include "base/task/sequence_manager/thread_controller_with_pump.h"

#include <algorithm>
#include <utility>

#include "base/check.h"
#include "base/task/sequence_manager/sequenced_task_source.h"
#include "base/task/sequence_manager/thread_controller_long_task_tracker.h"
#include "base/time/tick_clock.h"
#include "base/trace_event/trace_event.h"

namespace base::sequence_manager {

namespace {

// Delayed wake-ups further away than this are reported as this far away.
constexpr TimeDelta kMaxDelayedWakeUp =
    TimeDelta::FromMicroseconds(86'400'000'000);

// The thread's work-item counter, made on its first request and freed with
// the thread.
std::atomic<uint32_t>* WorkIdForCurrentThread() {
  thread_local std::atomic<uint32_t> work_id{0};
  return &work_id;
}

TimeDelta WakeUpLeeway(const WakeUp& wake_up) {
  return wake_up.delay_policy == RunTimePolicy::kPrecise ? TimeDelta()
                                                         : wake_up.leeway;
}

}  // namespace

// DoWorkGate.

DoWorkGate::ScheduleAnswer DoWorkGate::MarkBound() {
  // The bound bit is added without losing an early request: 0 becomes 4 (idle), while 2 becomes 6
  // and the caller has to wake the pump for it.
  const int32_t previous =
      state_.fetch_or(kBoundFlag, std::memory_order_acq_rel);
  return (previous & kPendingFlag) ? ScheduleAnswer::kScheduleNow
                                   : ScheduleAnswer::kNotNeeded;
}

// Of several threads racing on an idle gate, one sees 4 and wakes the pump; the others see 6. On
// an unbound gate 0 becomes 2, which MarkBound answers later; during DoWork 5 becomes 7, which
// LeaveDoWork answers.
DoWorkGate::ScheduleAnswer DoWorkGate::RequestWork() {
  const int32_t previous =
      state_.fetch_or(kPendingFlag, std::memory_order_acq_rel);
  return previous == kIdle ? ScheduleAnswer::kScheduleNow
                           : ScheduleAnswer::kNotNeeded;
}

// Only reads the state. A delayed wake-up gives the pump a time, so marking work as pending here
// would swallow later immediate requests.
DoWorkGate::ScheduleAnswer DoWorkGate::RequestDelayedWork() {
  return state_.load(std::memory_order_acquire) == kIdle
             ? ScheduleAnswer::kScheduleNow
             : ScheduleAnswer::kNotNeeded;
}

// A plain store drops the pending flag: the DoWork now starting serves whatever was requested
// before it.
void DoWorkGate::EnterDoWork() {
  state_.store(kInDoWork, std::memory_order_release);
}

void DoWorkGate::BeforeCheckingForMoreWork() {
  state_.store(kInDoWork, std::memory_order_release);
}

// Immediate work leaves the gate at 6, so requests from elsewhere do not wake the pump again.
// Otherwise only the in-work bit is cleared: 5 becomes 4 (idle), but 7 becomes 6, and the caller
// must arrange another DoWork for the request that came in meanwhile.
DoWorkGate::ScheduleAnswer DoWorkGate::LeaveDoWork(NextWorkKind next) {
  if (next == NextWorkKind::kImmediateWork) {
    state_.store(kDoWorkPending, std::memory_order_release);
    return ScheduleAnswer::kScheduleNow;
  }
  const int32_t previous =
      state_.fetch_and(~kInDoWorkFlag, std::memory_order_acq_rel);
  return (previous & kPendingFlag) ? ScheduleAnswer::kScheduleNow
                                   : ScheduleAnswer::kNotNeeded;
}

// Skips 0 on overflow: 4294967295 is followed by 1.
uint32_t NextWorkId(uint32_t id) {
  return id + 1 == 0 ? 1 : id + 1;
}

// SuspendWatcher.

SuspendWatcher::~SuspendWatcher() {
  if (observer_registered_)
    PowerMonitor::GetInstance()->RemovePowerSuspendObserver(this);
}

void SuspendWatcher::BindToThread() {
  PowerMonitor* const monitor = PowerMonitor::GetInstance();
  // Removing before adding keeps a single registration when a new default runner brings a second
  // call.
  if (observer_registered_)
    monitor->RemovePowerSuspendObserver(this);
  monitor->AddPowerSuspendObserver(this);
  observer_registered_ = true;
}

void SuspendWatcher::OnSuspend() {
  is_power_suspended_ = true;
}

void SuspendWatcher::OnResume() {
  is_power_suspended_ = false;
}

// ThreadControllerWithPump.

ThreadControllerWithPump::ThreadControllerWithPump(const TickClock* time_source)
    : ThreadController(time_source) {}

ThreadControllerWithPump::~ThreadControllerWithPump() {
  // Turns off the timer mode that DoIdleWork may have left on, since no further DoWork will do it.
  if (in_high_res_mode_)
    TimeTicks::SetHighResolutionTimerUsage(false);
  pump_.reset();
  sequence_local_storage_scope_.reset();
  work_id_ = nullptr;
  {
    // DefaultRunner and SetDefaultRunner may be called from other threads, so the runner is
    // dropped under the same lock.
    AutoLock hold(default_runner_lock_);
    default_runner_scope_.reset();
    default_runner_.reset();
  }
  if (nesting_observer_added_)
    RunLoop::RemoveNestingObserverOnCurrentThread(this);
  task_source_ = nullptr;
  nesting_listener_ = nullptr;
}

void ThreadControllerWithPump::SetBatchSize(int32_t size) {
  CHECK(size >= 1);
  work_batch_size_ = size;
}

void ThreadControllerWithPump::TaskQueued(QueuedTask& task) {
  task_annotator_.WillQueueTask("SequenceManager PostTask", task);
}

void ThreadControllerWithPump::ScheduleWork() {
  // The gate answers kScheduleNow only from the idle state, which needs the bound flag, so the
  // pump exists whenever the lines below run.
  if (do_work_gate_.RequestWork() == DoWorkGate::ScheduleAnswer::kNotNeeded)
    return;
  TraceScheduleWork();
  pump_->ScheduleWork();
}

void ThreadControllerWithPump::SetNextDelayedWakeUp(
    CachedNow& now,
    std::optional<WakeUp> wake_up) {
  // Inside DoWork the loop reports the wake-up itself.
  if (do_work_gate_.RequestDelayedWork() !=
      DoWorkGate::ScheduleAnswer::kScheduleNow) {
    // A pending or running DoWork reports the next wake-up when it returns, and an unbound
    // controller has no pump to arm yet.
    return;
  }
  NextWorkInfo info;
  info.delayed_run_time = TimeTicks::Max();
  if (wake_up) {
    // The pump may shift the time within the wake-up's window. The result is then capped: a task
    // due in three days is reported as due in one, and the DoWork at that time reports the rest.
    info.delayed_run_time =
        std::min(pump_->AlignDelayedRunTime(wake_up->earliest_time(),
                                            wake_up->latest_time()),
                 now.Now() + kMaxDelayedWakeUp);
    info.leeway = WakeUpLeeway(*wake_up);
  }
  info.recent_now = now.Now();
  pump_->ScheduleDelayedWork(info);
}

void ThreadControllerWithPump::SetTaskSource(SequencedTaskSource* source) {
  task_source_ = source;
}

void ThreadControllerWithPump::BindToThread(std::unique_ptr<MessagePump> pump) {
  thread_binding_->BindToCurrentThread();
  pump_ = std::move(pump);
  work_id_ = WorkIdForCurrentThread();
  RunLoop::Delegate::BindToCurrentThread();
  sequence_local_storage_scope_.emplace(&sequence_local_storage_);
  {
    AutoLock hold(default_runner_lock_);
    if (default_runner_)
      InstallDefaultRunnerLocked();
  }
  // Comes last because other threads may use the pump as soon as the gate is bound. Work requested
  // before binding is scheduled here.
  if (do_work_gate_.MarkBound() == DoWorkGate::ScheduleAnswer::kScheduleNow)
    pump_->ScheduleWork();
}

void ThreadControllerWithPump::InstallDefaultRunnerLocked() {
  // The scope is thread-local state of the bound thread.
  CHECK(thread_binding_->bound_thread_id() ==
        PlatformThread::CurrentThreadId());
  default_runner_scope_.reset();
  default_runner_scope_.emplace(default_runner_);
  // Suspend is watched only from here on, so a controller that never gets a default runner does
  // not hold back delayed tasks.
  suspend_watcher_.BindToThread();
}

void ThreadControllerWithPump::AllowTasksInNativeNesting(bool allowed) {
  if (allowed) {
    // The answer is ignored on purpose of the call below: inside a task the gate is already in
    // DoWork and would say kNotNeeded, yet a native loop about to start needs a wake-up of its
    // own.
    do_work_gate_.RequestWork();
  } else {
    // Back inside the outer task, the gate returns to its in-work state, so posts from the rest of
    // that task do not wake the pump; the enclosing DoWork looks for them before it returns.
    do_work_gate_.EnterDoWork();
  }
  const bool pump_took_over =
      pump_->HandleNestedNativeLoopWithApplicationTasks(allowed);
  if (allowed && !pump_took_over)
    pump_->ScheduleWork();
  tasks_allowed_in_native_loop_ = allowed;
  application_tasks_allowed_ = allowed;
}

bool ThreadControllerWithPump::TasksAllowedInNativeNesting() {
  return application_tasks_allowed_;
}

MessagePump* ThreadControllerWithPump::BoundPump() {
  return pump_.get();
}

bool ThreadControllerWithPump::QuitWhenIdleRequested() {
  if (run_level_tracker_.num_run_levels() == 0)
    return false;
  return IsQuitWhenIdleRequested();
}

void ThreadControllerWithPump::SetDefaultRunner(
    SharedRef<SingleThreadTaskRunner> runner,
    uint8_t mapped_priority) {
  AutoLock hold(default_runner_lock_);
  default_runner_ = std::move(runner);
  default_runner_priority_ = mapped_priority;
  // Before binding the runner is just kept, and BindToThread installs it. Afterwards this has to
  // be the bound thread, which the install checks.
  if (thread_binding_->IsBound())
    InstallDefaultRunnerLocked();
}

bool ThreadControllerWithPump::RunsTasksInCurrentSequence() {
  return thread_binding_->bound_thread_id() ==
         PlatformThread::CurrentThreadId();
}

SharedRef<SingleThreadTaskRunner> ThreadControllerWithPump::DefaultRunner() {
  AutoLock hold(default_runner_lock_);
  return default_runner_;
}

// There is one listener slot, so a later listener replaces the earlier one, while the run loop
// observer is registered just once.
void ThreadControllerWithPump::AddNestingListener(NestingListener* listener) {
  nesting_listener_ = listener;
  if (!nesting_observer_added_) {
    RunLoop::AddNestingObserverOnCurrentThread(this);
    nesting_observer_added_ = true;
  }
}

void ThreadControllerWithPump::RemoveNestingListener(NestingListener*) {
  nesting_listener_ = nullptr;
  if (nesting_observer_added_) {
    RunLoop::RemoveNestingObserverOnCurrentThread(this);
    nesting_observer_added_ = false;
  }
}

void ThreadControllerWithPump::NestedLoopBegins() {
  if (nesting_listener_)
    nesting_listener_->NestedLoopBegins();
}

void ThreadControllerWithPump::NestedLoopEnds() {
  if (nesting_listener_)
    nesting_listener_->NestedLoopEnds();
}

uint32_t ThreadControllerWithPump::work_id() const {
  return work_id_ ? work_id_->load(std::memory_order_relaxed) : 0;
}

// Load and store are separate steps, so only the bound thread may advance the counter; other
// threads may read it.
void ThreadControllerWithPump::AdvanceWorkId() {
  if (work_id_) {
    work_id_->store(NextWorkId(work_id_->load(std::memory_order_relaxed)),
                    std::memory_order_relaxed);
  }
}

// Work loop.

NextWorkInfo ThreadControllerWithPump::DoWork() {
  // High resolution lasts for one wait at most: DoIdleWork asks the task source again before the
  // next one.
  if (in_high_res_mode_) {
    in_high_res_mode_ = false;
    TimeTicks::SetHighResolutionTimerUsage(false);
  }
  do_work_gate_.EnterDoWork();
  CachedNow continuation_now(time_source_);
  std::optional<WakeUp> next_wake_up;
  {
    TRACE_EVENT("disabled-by-default-sequence_manager",
                "ThreadControllerImpl::DoWork");
    next_wake_up = DoWorkImpl(continuation_now);
  }

  in_native_work_ = false;
  const DoWorkGate::NextWorkKind kind =
      next_wake_up && next_wake_up->is_immediate()
          ? DoWorkGate::NextWorkKind::kImmediateWork
          : DoWorkGate::NextWorkKind::kDelayedWork;
  // Covers both an immediate wake-up and a request that arrived after the last check. The gate now
  // reads pending and no one else will wake the pump, so the default NextWorkInfo has to bring it
  // straight back.
  if (do_work_gate_.LeaveDoWork(kind) ==
      DoWorkGate::ScheduleAnswer::kScheduleNow) {
    return NextWorkInfo();
  }

  NextWorkInfo info;
  info.delayed_run_time = TimeTicks::Max();
  if (!next_wake_up)
    return info;

  TimeTicks run_time = pump_->AlignDelayedRunTime(next_wake_up->earliest_time(),
                                                  next_wake_up->latest_time());
  // A run loop's timeout can come before the next task: with a task due in 50 ms and a deadline in
  // 20 ms, the pump is told 20 ms.
  if (run_loop_deadline_ < run_time) {
    run_time = run_loop_deadline_;
    // Once the deadline has passed no time is reported, which lets the pump go on to DoIdleWork,
    // where the loop quits.
    if (continuation_now.Now() >= run_time)
      return info;
  }
  info.delayed_run_time =
      std::min(run_time, continuation_now.Now() + kMaxDelayedWakeUp);
  info.leeway = WakeUpLeeway(*next_wake_up);
  info.recent_now = continuation_now.Now();
  return info;
}

std::optional<WakeUp> ThreadControllerWithPump::DoWorkImpl(
    CachedNow& continuation_now) {
  // True inside a task whose nested loop did not ask for application tasks. Nothing is selected
  // then, and the loop's own timeout is the one thing left to wake up for.
  if (!application_tasks_allowed_) {
    TRACE_EVENT("base", "ThreadController: application tasks disallowed");
    if (run_loop_deadline_.is_max())
      return std::nullopt;
    return WakeUp{run_loop_deadline_, TimeDelta(), RunTimePolicy::kPrecise};
  }

  // While suspended, delayed work waits for the resume.
  const SelectOption option = suspend_watcher_.IsSuspended()
                                  ? SelectOption::kSkipDelayed
                                  : SelectOption::kAny;
  // Runs up to a batch of tasks before the pump gets its turn. With a batch size of 4 and two
  // ready tasks, the third round selects nothing and ends the loop.
  for (int32_t i = 0; i < work_batch_size_; ++i) {
    CachedNow select_now(time_source_);
    AdvanceWorkId();
    run_level_tracker_.OnWorkStarted(select_now);
    task_source_->BeginWork();
    // Read before the task runs, so that the end of the item is reported at the depth where it
    // began, whatever loops the task opens.
    const int run_depth = RunDepth();

    std::optional<TaskSelection> selection =
        task_source_->SelectNextTask(select_now, option);
    if (!selection) {
      AdvanceWorkId();
      run_level_tracker_.OnWorkEnded(select_now, run_depth);
      break;
    }

    CachedNow start_now(time_source_);
    RunOneTask(*selection, start_now);

    // A fresh clock, because the task itself took time that the start reading does not include.
    CachedNow end_now(time_source_);
    task_source_->FinishTask(end_now);
    AdvanceWorkId();
    run_level_tracker_.OnWorkEnded(end_now, run_depth);
    // The task may have called Quit; the rest of the batch then stays in the queues.
    if (quit_pending_)
      break;
  }

  if (quit_pending_)
    return std::nullopt;
  // Must come before the query. A task queued earlier is seen by PendingWakeUp; one queued later
  // sets the pending flag again, and LeaveDoWork notices it. In the reverse order a request
  // between the two steps would be lost.
  do_work_gate_.BeforeCheckingForMoreWork();
  return task_source_->PendingWakeUp(continuation_now, option);
}

void ThreadControllerWithPump::RunOneTask(const TaskSelection& selection,
                                          CachedNow& start_now) {
  // A nested loop inside the task runs application tasks only when asked.
  const bool outer_application_tasks_allowed = application_tasks_allowed_;
  // Run turns this back on for a nested loop that allows application tasks.
  application_tasks_allowed_ = false;
  {
    TRACE_EVENT("disabled-by-default-devtools.timeline", "RunTask");
    // With tracing off the tracker gets a null start and writes nothing, but it still stands in
    // the thread's slot to receive IPC details.
    const bool long_tasks_traced =
        TRACE_EVENT_CATEGORY_ENABLED("scheduler.long_tasks");
    // The task's origin, which picks its track, is the annotator that
    // queued it.
    LongTaskTracker long_task_tracker(
        time_source_, long_tasks_traced ? start_now.Now() : TimeTicks(),
        selection.task,
        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&task_annotator_)));
    TRACE_EVENT("toplevel", "ThreadControllerImpl::RunTask");
    task_annotator_.RunTask("ThreadControllerImpl::RunTask", *selection.task);
  }
  application_tasks_allowed_ = outer_application_tasks_allowed;
}

void ThreadControllerWithPump::DoIdleWork() {
  TRACE_EVENT("sequence_manager", "SequenceManager::DoIdleWork");
  if (!suspend_watcher_.IsSuspended()) {
    const bool needs_precise_timer = task_source_->NeedsPreciseTimer();
    // Switches only on a change, which keeps the on and off calls paired.
    if (needs_precise_timer != in_high_res_mode_) {
      in_high_res_mode_ = needs_precise_timer;
      TimeTicks::SetHighResolutionTimerUsage(needs_precise_timer);
    }
  }

  const bool work_became_ready = task_source_->GoIdle();
  AdvanceWorkId();
  // Going idle can itself release work. Returning here skips the quit check, so a loop waiting for
  // idle does not end with that work still to run.
  if (work_became_ready) {
    pump_->ScheduleWork();
    return;
  }

  CachedNow now(time_source_);
  if ((!run_loop_deadline_.is_max() && now.Now() >= run_loop_deadline_) ||
      ShouldQuitWhenIdle()) {
    Quit();
  }
  run_level_tracker_.OnIdle(now);
}

void ThreadControllerWithPump::BeforeWait() {
  // The pump promised a DoWork after its native work.
  CHECK(!in_native_work_);
  AdvanceWorkId();
  CachedNow now(time_source_);
  run_level_tracker_.OnIdle(now);
}

// The flag holds until the next DoWork clears it; BeforeWait checks that the pump does not go to
// sleep in between.
void ThreadControllerWithPump::BeginNativeWork() {
  in_native_work_ = true;
}

int ThreadControllerWithPump::RunDepth() {
  return static_cast<int>(run_level_tracker_.num_run_levels());
}

void ThreadControllerWithPump::OnBeginWorkItem() {
  CachedNow now(time_source_);
  AdvanceWorkId();
  run_level_tracker_.OnWorkStarted(now);
  if (task_source_)
    task_source_->BeginWork();
}

void ThreadControllerWithPump::OnEndWorkItem(int run_depth) {
  CachedNow now(time_source_);
  AdvanceWorkId();
  run_level_tracker_.OnWorkEnded(now, run_depth);
}

// Run loops.

void ThreadControllerWithPump::Run(bool application_tasks_allowed,
                                   TimeDelta timeout) {
  task_source_->AllowSyncRuns(true);
  CachedNow now(time_source_);
  // A nested run has its own deadline and must give the outer one back. With an outer deadline at
  // 100 ms, a 20 ms run begun at 50 ms uses 70 ms, then 100 ms applies again.
  const TimeTicks outer_deadline = run_loop_deadline_;
  run_loop_deadline_ =
      timeout.is_max() ? TimeTicks::Max() : now.Now() + timeout;
  run_level_tracker_.BeginRunLevel(LoopLevel::kInBetweenWorkItems, now);
  quit_pending_ = false;

  // The case of a run loop started inside a task, where RunOneTask has switched application tasks
  // off. They are allowed for just as long as this loop runs.
  if (application_tasks_allowed && !TasksAllowedInNativeNesting()) {
    AllowTasksInNativeNesting(true);
    pump_->Run(this);
    AllowTasksInNativeNesting(false);
  } else {
    pump_->Run(this);
  }

  run_level_tracker_.EndRunLevel();
  // The quit was meant for this loop. Left set, it would also stop the outer DoWorkImpl, which
  // tests the flag once the current task returns.
  quit_pending_ = false;
  AdvanceWorkId();
  // Sync runs stay allowed until the outermost loop has ended.
  if (run_level_tracker_.num_run_levels() == 0)
    task_source_->AllowSyncRuns(false);
  run_loop_deadline_ = outer_deadline;
}

void ThreadControllerWithPump::Quit() {
  // Makes DoWorkImpl stop after the current task instead of finishing its batch.
  quit_pending_ = true;
  pump_->Quit();
}

void ThreadControllerWithPump::RequestWork() {
  if (do_work_gate_.RequestWork() == DoWorkGate::ScheduleAnswer::kScheduleNow)
    pump_->ScheduleWork();
}

}  // namespace base::sequence_manager
