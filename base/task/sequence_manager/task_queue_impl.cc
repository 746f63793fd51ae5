/*
 * Implements one task queue of a sequence manager: posts from any thread go in, and the queue's
 * own thread takes tasks out in rank order. Immediate posts land in a lock-guarded incoming deque
 * that is later swapped into the immediate work queue, while delayed posts wait in a heap owned by
 * the queue's thread until they are due and move to the delayed work queue. Runners reach the
 * queue through a shared poster, whose operation permits let unregistration wait for posts in
 * flight before the queue is detached. Fences hold back tasks at or above a given rank, and the
 * earliest delayed task decides the wake-up asked for. State that posting threads need is mirrored
 * under the lock, so it must be refreshed whenever its inputs change.
 */
#include "base/task/sequence_manager/task_queue_impl.h"

#include <inttypes.h>
#include <stdio.h>

#include <algorithm>
#include <string>
#include <utility>

#include "base/check.h"
#include "base/debug/crash_logging.h"
#include "base/metrics/histogram_functions.h"
#include "base/metrics/metrics_hashes.h"
#include "base/rand_util.h"
#include "base/task/current_task_runner.h"
#include "base/task/scoped_defer_posting.h"
#include "base/task/sequence_manager/delayed_task_handle_target.h"
#include "base/task/sequence_manager/sequence_manager_impl.h"
#include "base/task/sequence_manager/wake_up_queue.h"
#include "base/threading/sequence_token.h"
#include "base/threading/thread_restrictions.h"
#include "base/trace_event/trace_event.h"

namespace base::sequence_manager {

namespace {

// Delays from 25 minutes up count as long; MakeDelayedTask samples where such tasks are posted.
constexpr TimeDelta kLongDelay = Seconds(1500);

// The sample hashes "file:function" without the line, so long posts from one function share a
// bucket. A location lacking either name is recorded as 0. The unsigned hash is cast to fit the
// histogram's signed sample, so large hashes show up as negative numbers.
void RecordLongDelayedTaskLocation(const Location& location) {
  int32_t sample = 0;
  if (location.file_name() && location.function_name()) {
    sample = static_cast<int32_t>(HashNameAs32Bits(
        std::string(location.file_name()) + ":" + location.function_name()));
  }
  UmaHistogramSparse("Scheduling.DelayedTask.LongDelayedTaskPostedLocation",
                     sample);
}

// Compares thread ids, not sequence tokens. A task that RunOrPostTask runs on another thread is in
// the queue's sequence but fails this test, so its delayed posts take the cross-thread path.
bool IsCurrentThread(const ThreadBinding& binding) {
  return binding.bound_thread_id() == PlatformThread::CurrentThreadId();
}

}  // namespace

// Timing ----------------------------------------------------------------

void TaskTimes::Start(TimeTicks now, bool with_thread_time) {
  state = State::kRunning;
  has_wall_time = true;
  start_time = now;
  has_thread_time = with_thread_time;
  if (with_thread_time) {
    start_thread_time = ThreadTicks::Now();
  }
}

// Does nothing unless Start came first, and a second call keeps the first end time. The thread
// clock is read only if Start read it too, so the two thread times come as a pair.
void TaskTimes::End(TimeTicks now) {
  if (state != State::kRunning) {
    return;
  }
  state = State::kFinished;
  end_time = now;
  if (has_thread_time) {
    end_thread_time = ThreadTicks::Now();
  }
}

// Votes and hooks --------------------------------------------------------

QueueEnableVote::QueueEnableVote(WeakRef<TaskQueueImpl> queue)
    : queue_(std::move(queue)) {
  if (queue_) {
    ++queue_->voter_count_;
    ++queue_->enabled_voter_count_;
  }
}

// Takes back just what this vote still contributes: a disabled vote no longer counts among the
// enabled ones. The weak reference lets a vote outlive the queue, or its unregistration, in which
// case the counters are left alone.
QueueEnableVote::~QueueEnableVote() {
  if (queue_) {
    --queue_->voter_count_;
    if (enabled_) {
      --queue_->enabled_voter_count_;
    }
  }
}

PostHookHandle::PostHookHandle(TaskQueueImpl* queue,
                               SharedRef<ThreadBinding> binding)
    : queue_(queue), thread_binding_(std::move(binding)) {}

// The queue clears queue_ when it is unregistered or destroyed, so a handle that outlives it does
// not call back into it.
PostHookHandle::~PostHookHandle() {
  if (queue_) {
    queue_->RemovePostHook(this);
  }
}

// Poster and runners ------------------------------------------------------

QueueTaskPoster::QueueTaskPoster(TaskQueueImpl* outer) : outer_(outer) {}
QueueTaskPoster::~QueueTaskPoster() = default;

bool QueueTaskPoster::PostTask(TaskPost&& post) {
  // Declared before the permit so that it is destroyed after it: posts made while this one is in
  // progress are held back and go out once the permit is released, instead of re-entering the
  // queue, whose lock is not recursive.
  ScopedDeferPosting defer_posting;
  internal::OperationsController::OperationPermit permit =
      operations_controller_.TryBegin();
  // No permit means the queue has not started accepting posts or is being unregistered. The task
  // is then dropped and the caller told so. While a permit is held, outer_ stays valid, because
  // unregistration waits for permits before clearing it.
  if (!permit) {
    return false;
  }
  outer_->PostTask(std::move(post));
  return true;
}

QueueTaskRunner::QueueTaskRunner(SharedRef<QueueTaskPoster> poster,
                                 SharedRef<ThreadBinding> thread_binding,
                                 uint8_t task_type)
    : poster_(std::move(poster)),
      thread_binding_(std::move(thread_binding)),
      task_type_(task_type) {}

QueueTaskRunner::~QueueTaskRunner() = default;

bool QueueTaskRunner::PostDelayedTask(const Location& from_here,
                                      OnceClosure task,
                                      TimeDelta delay) {
  return poster_->PostTask(TaskPost(from_here, std::move(task), delay,
                                    Nestable::kNestable, task_type_,
                                    SharedRef<SequenceTaskRunner>(this)));
}

bool QueueTaskRunner::PostNonNestableDelayedTask(const Location& from_here,
                                                 OnceClosure task,
                                                 TimeDelta delay) {
  return poster_->PostTask(TaskPost(from_here, std::move(task), delay,
                                    Nestable::kNonNestable, task_type_,
                                    SharedRef<SequenceTaskRunner>(this)));
}

bool QueueTaskRunner::PostDelayedTaskAt(const Location& from_here,
                                        OnceClosure task,
                                        TimeTicks run_time,
                                        RunTimePolicy delay_policy) {
  return poster_->PostTask(TaskPost(
      from_here, std::move(task), run_time, delay_policy, Nestable::kNestable,
      task_type_, SharedRef<SequenceTaskRunner>(this)));
}

DelayedTaskHandle QueueTaskRunner::PostCancelableDelayedTask(
    const Location& from_here,
    OnceClosure task,
    TimeDelta delay) {
  return PostCancelable(TaskPost(from_here, std::move(task), delay,
                                 Nestable::kNestable, task_type_,
                                 SharedRef<SequenceTaskRunner>(this)));
}

DelayedTaskHandle QueueTaskRunner::PostCancelableDelayedTaskAt(
    const Location& from_here,
    OnceClosure task,
    TimeTicks run_time,
    RunTimePolicy delay_policy) {
  return PostCancelable(TaskPost(from_here, std::move(task), run_time,
                                 delay_policy, Nestable::kNestable, task_type_,
                                 SharedRef<SequenceTaskRunner>(this)));
}

// Repeats the permit step of QueueTaskPoster::PostTask because the target also needs outer_, which
// may be read only under a permit. Without a permit the caller gets an empty handle and the task
// is dropped.
DelayedTaskHandle QueueTaskRunner::PostCancelable(TaskPost&& post) {
  ScopedDeferPosting defer_posting;
  internal::OperationsController::OperationPermit permit =
      poster_->operations_controller().TryBegin();
  if (!permit) {
    return DelayedTaskHandle();
  }
  auto target = std::make_unique<DelayedTaskHandleTarget>(poster_->outer_);
  // The task must carry its link to the target before it is posted; once posted, it belongs to the
  // queue and can no longer be changed from here.
  post.cancellation_handle = target->AsWeakRef();
  poster_->outer_->PostTask(std::move(post));
  return DelayedTaskHandle(std::move(target));
}

// Runs the task on the calling thread if the work tracker grants sync work, otherwise posts it
// with no delay. The permit is held across the whole synchronous run, so unregistration waits for
// the task to finish. The fallback takes a second permit inside PostTask and returns false if that
// one is refused.
bool QueueTaskRunner::RunOrPostTask(const Location& from_here,
                                    OnceClosure task) {
  internal::OperationsController::OperationPermit permit =
      poster_->operations_controller().TryBegin();
  if (!permit) {
    return false;
  }
  TaskQueueImpl* queue = poster_->outer_;
  SyncWorkPermit sync_permit =
      queue->sequence_manager()->work_tracker().TryAcquireSyncWork();
  if (sync_permit) {
    // Runs here, in sequence with the queue's thread, which waits.
    TaskScope task_scope(thread_binding_->sequence_token(),
                         /*is_single_threaded=*/false,
                         /*is_running_synchronously=*/true);
    // The caller is not the queue's thread, so the task must not find the caller's own
    // single-thread runner as the current default. The sequenced default is replaced by the
    // manager's runner, so that follow-up posts go to the queue's sequence.
    SingleThreadRunnerScope no_single_thread_runner(
        nullptr, SingleThreadRunnerScope::Override::kOverride);
    SequencedRunnerScope sequenced_runner(
        queue->sequence_manager()->DefaultRunner(),
        SequencedRunnerScope::Override::kOverride);
    thread_binding_->BeginForeignRun();
    std::move(task).Run();
    thread_binding_->EndForeignRun();
    return true;
  }
  return poster_->PostTask(TaskPost(from_here, std::move(task), TimeDelta(),
                                    Nestable::kNestable, task_type_,
                                    SharedRef<SequenceTaskRunner>(this)));
}

bool QueueTaskRunner::RunsTasksInCurrentSequence() const {
  if (thread_binding_->bound_thread_id() == PlatformThread::CurrentThreadId()) {
    return true;
  }
  if (!thread_binding_->IsBound()) {
    return false;
  }
  // Covers a task run synchronously on another thread by RunOrPostTask: its TaskScope installs
  // this binding's token, so the sequence matches although the thread differs.
  return CurrentSequenceToken() == thread_binding_->sequence_token();
}

bool QueueTaskRunner::BelongsToCurrentThread() const {
  return thread_binding_->IsOnBoundThread();
}

// Construction -----------------------------------------------------------

bool TaskQueueImpl::DelayedSortsAfter::operator()(const QueuedTask& a,
                                                  const QueuedTask& b) const {
  const TimeTicks a_latest = a.latest_delayed_run_time();
  const TimeTicks b_latest = b.latest_delayed_run_time();
  if (a_latest != b_latest) {
    return a_latest > b_latest;
  }
  return a.sequence_num > b.sequence_num;
}

TaskQueueImpl::TaskQueueImpl(SequenceManagerImpl* sequence_manager,
                             WakeUpQueue* wake_up_queue,
                             const QueueCreationSpec& creation)
    : name_(creation.name),
      sequence_manager_(sequence_manager),
      thread_binding_(sequence_manager ? sequence_manager->thread_binding()
                                       : MakeSharedRef<ThreadBinding>()),
      poster_(MakeSharedRef<QueueTaskPoster>(this)),
      wake_up_queue_(wake_up_queue),
      delayed_work_queue_(std::make_unique<WorkQueue>(this,
                                                      "delayed",
                                                      WorkQueueKind::kDelayed)),
      immediate_work_queue_(
          std::make_unique<WorkQueue>(this,
                                      "immediate",
                                      WorkQueueKind::kImmediate)),
      priority_(sequence_manager ? sequence_manager->default_priority() : 0),
      monitor_quiescence_(creation.monitor_quiescence),
      notify_observers_(creation.notify_observers),
      delayed_fences_allowed_(creation.delayed_fences_allowed),
      fourth_flag_(creation.fourth_flag) {
  // Without a manager there is no shared binding to adopt, so the queue makes its own and binds it
  // to the constructing thread. Such a queue never starts accepting posts here.
  if (!sequence_manager) {
    thread_binding_->BindToCurrentThread();
  }
  if (sequence_manager) {
    reload_flag_ = sequence_manager->GetFlagToRequestReload(this);
  }
  default_runner_ = MakeRunner(0);
  {
    // The cross-thread mirrors are derived from the work queues, so this has to follow their
    // construction.
    AutoLock lock(any_thread_lock_);
    UpdateCrossThreadStateLocked();
  }
  if (sequence_manager) {
    // Comes last, because from here on other threads may post and must find the reload flag and
    // the mirrored state ready.
    poster_->operations_controller().StartAccepting();
  }
}

// Weak references go first, so votes released during teardown no longer touch the counters. The
// queue leaves the selector while its work queues still exist, since the selector refers to them.
TaskQueueImpl::~TaskQueueImpl() {
  weak_factory_.InvalidateAndDoom();
  default_runner_.reset();
  reload_flag_.ReleaseFlag();
  start_hook_.Reset();
  end_hook_.Reset();
  run_trace_writer_.Reset();
  delayed_incoming_.clear();
  if (delayed_work_queue_ && delayed_work_queue_->sets()) {
    sequence_manager_->selector().RemoveQueue(this);
  }
  delayed_work_queue_.reset();
  immediate_work_queue_.reset();
  wake_up_queue_ = nullptr;
  throttler_ = nullptr;
  // Declared outside the locked block so that hooks and leftover tasks are destroyed after the
  // lock is released; their destructors may run arbitrary code.
  std::vector<PostHookEntry> hooks;
  WorkQueue::TaskDeque incoming;
  {
    AutoLock lock(any_thread_lock_);
    hooks.swap(post_hooks_);
    incoming.swap(immediate_incoming_);
  }
  for (PostHookEntry& entry : hooks) {
    entry.handle->queue_ = nullptr;
  }
}

SharedRef<SingleThreadTaskRunner> TaskQueueImpl::MakeRunner(uint8_t task_type) {
  return SharedRef<SingleThreadTaskRunner>(
      new QueueTaskRunner(poster_, thread_binding_, task_type));
}

const TickClock* TaskQueueImpl::main_thread_clock() const {
  return sequence_manager_->main_thread_clock();
}

const TickClock* TaskQueueImpl::any_thread_clock() const {
  return sequence_manager_->any_thread_clock();
}

// Posting -----------------------------------------------------------------

void TaskQueueImpl::PostTask(TaskPost&& post) {
  if (post.is_immediate()) {
    PostImmediateTaskImpl(std::move(post));
    return;
  }
  if (IsCurrentThread(*thread_binding_)) {
    CachedNow now(main_thread_clock());
    QueuedTask task = MakeDelayedTask(std::move(post), now);
    // Leeway is applied on the queue's thread only. Tasks posted from other threads get it in
    // AcceptDelayedTaskOnQueueThread.
    sequence_manager_->ApplyThreadLeeway(task);
    PushDelayedTaskFromQueueThread(std::move(task), now, /*notify=*/true);
    TraceQueueSize();
    return;
  }
  CachedNow now(any_thread_clock());
  PushOntoDelayedIncomingQueue(MakeDelayedTask(std::move(post), now));
}

void TaskQueueImpl::PostImmediateTaskImpl(TaskPost&& post) {
  bool should_schedule_work = false;
  {
    AutoLock lock(any_thread_lock_);
    TimeTicks queue_time;
    // The clock is read only when something uses the time. With delayed fences allowed it has to
    // be, since TakeIncomingImmediateTasks skips tasks without a queue time when looking for the
    // one that meets the fence.
    if (sequence_manager_->add_queue_time_to_tasks() ||
        delayed_fences_allowed_ ||
        TRACE_EVENT_CATEGORY_ENABLED(
            "config.scheduler.record_task_post_time")) {
      queue_time = any_thread_clock()->NowTicks();
    }
    // Drawn while the lock is held, so the deque stays sorted by enqueue order even when threads
    // post at the same time. Fence checks rely on this when they look at the front task alone.
    const EnqueueOrder order = sequence_manager_->NextEnqueueOrder();
    const bool was_empty = immediate_incoming_.empty();
    immediate_incoming_.emplace_back(
        std::move(post), static_cast<int32_t>(order), order, queue_time);
    QueuedTask& task = immediate_incoming_.back();
    CHECK(!task.callback.is_null());
    sequence_manager_->TaskQueued(task);
    // Hooks run under the queue lock, so a hook must not call anything that takes this lock, such
    // as AddPostHook or GetPendingTaskCount.
    for (const PostHookEntry& entry : post_hooks_) {
      entry.hook.Run(task);
    }
    // Asks for a reload only when the queue goes from no immediate task to one. Of three posts to
    // an idle queue, the first sets the flag and may wake the manager; the other two find the
    // deque non-empty and just append.
    if (was_empty && any_thread_immediate_work_queue_empty_) {
      sequence_manager_->RequestReload();
      reload_flag_.SetActive(true);
      should_schedule_work = post_should_schedule_work_;
    }
  }
  // Never under the queue lock: the pump must not be woken while it is
  // held.
  if (should_schedule_work) {
    sequence_manager_->ScheduleWork();
  }
  TraceQueueSize();
}

// Turns either form of delay into an absolute run time plus a delay. At time 100 s, a 5 s delay
// gives run time 105 s, and an absolute run time of 103 s gives a delay of 3 s. A run time already
// past gives a negative delay, which is allowed.
QueuedTask TaskQueueImpl::MakeDelayedTask(TaskPost&& post, CachedNow& now) {
  const EnqueueOrder sequence_order = sequence_manager_->NextEnqueueOrder();
  TimeDelta delay;
  TimeTicks run_time;
  if (const TimeDelta* posted_delay =
          std::get_if<TimeDelta>(&post.delay_or_run_time)) {
    delay = *posted_delay;
    run_time = now.Now() + delay;
    post.delay_or_run_time = run_time;
  } else {
    run_time = std::get<TimeTicks>(post.delay_or_run_time);
    delay = run_time - now.Now();
  }
  // Long waits gain little from exact timing, so a precise request at or beyond the limit is
  // relaxed to flexible.
  if (post.delay_policy == RunTimePolicy::kPrecise &&
      delay >= kMaxPreciseDelay) {
    post.delay_policy = RunTimePolicy::kFlexibleLate;
  }
  // About one long delay in a thousand is recorded, which keeps the cost of hashing the location
  // off the usual path.
  if (delay >= kLongDelay && ShouldSampleMetric(0.001)) {
    RecordLongDelayedTaskLocation(post.location);
  }
  // The sequence number fixes the posting order among equal run times. The enqueue order stays
  // unset until MoveReadyDelayedTasks assigns one, since a delayed task ranks by when it became
  // ready.
  return QueuedTask(std::move(post), static_cast<int32_t>(sequence_order),
                    kNoEnqueueOrder, now.Now());
}

// Pass notify as false if the manager has already heard of the task, as it has for one that came
// over from another thread; otherwise the task would be announced twice.
void TaskQueueImpl::PushDelayedTaskFromQueueThread(QueuedTask task,
                                                   CachedNow& now,
                                                   bool notify) {
  if (notify) {
    sequence_manager_->TaskQueued(task);
  }
  CHECK(!task.callback.is_null());
  delayed_incoming_.insert(std::move(task));
  RefreshWakeUp(now);
}

void TaskQueueImpl::PushOntoDelayedIncomingQueue(QueuedTask task) {
  sequence_manager_->TaskQueued(task);
  // Copied out first because the task is moved into the carrier's callback within the same
  // expression that uses these two values.
  const uint8_t task_type = task.task_type;
  SharedRef<SequenceTaskRunner> task_runner = task.task_runner;
  // The queue's thread takes the task over through a carrier task.
  PostImmediateTaskImpl(TaskPost(
      Location("PushOntoDelayedIncomingQueue",
               "../../base/task/sequence_manager/task_queue_impl", 531),
      BindOnce(&TaskQueueImpl::AcceptDelayedTaskOnQueueThread, Unretained(this),
               std::move(task)),
      TimeDelta(), Nestable::kNonNestable, task_type, std::move(task_runner)));
}

// Runs as the carrier task. Time has passed since the post, so the task may be due by now; leeway
// is applied first because it affects the earliest run time tested next.
void TaskQueueImpl::AcceptDelayedTaskOnQueueThread(QueuedTask task) {
  sequence_manager_->ApplyThreadLeeway(task);
  CachedNow now(main_thread_clock());
  if (task.earliest_delayed_run_time() <= now.Now()) {
    // Already due: straight to the delayed work queue.
    task.delayed_run_time = now.Now();
    CHECK(!task.callback.is_null());
    // Goes through the heap even though it is due, so that MoveReadyDelayedTasks applies its usual
    // cancellation and delayed-fence checks. Other tasks that are due move along with it under the
    // same enqueue order.
    delayed_incoming_.insert(std::move(task));
    MoveReadyDelayedTasks(now, sequence_manager_->NextEnqueueOrder());
  } else {
    PushDelayedTaskFromQueueThread(std::move(task), now, /*notify=*/false);
  }
  TraceQueueSize();
}

// Queue-thread state -------------------------------------------------------

std::unique_ptr<QueueEnableVote> TaskQueueImpl::CreateQueueEnableVote() {
  thread_binding_->CheckInSequence();
  return std::make_unique<QueueEnableVote>(GetWeakRef());
}

bool TaskQueueImpl::IsQueueEmpty() const {
  if (!delayed_work_queue_->IsWorkQueueEmpty() || !delayed_incoming_.empty() ||
      !immediate_work_queue_->IsWorkQueueEmpty()) {
    return false;
  }
  // The lock guards the incoming deque alone. The other containers belong to the queue's thread,
  // so this must be called there.
  AutoLock lock(any_thread_lock_);
  return immediate_incoming_.empty();
}

// Cancelled tasks that have not been swept yet are still counted.
size_t TaskQueueImpl::GetPendingTaskCount() const {
  size_t count = delayed_work_queue_->Size() + immediate_work_queue_->Size() +
                 delayed_incoming_.size();
  AutoLock lock(any_thread_lock_);
  return count + immediate_incoming_.size();
}

// Ignores fences: a task held back by one still counts as ready here. Delayed tasks still in the
// heap count once their run time has come, even before a wake-up has moved them.
bool TaskQueueImpl::HasTaskToRunNow() const {
  if (!delayed_work_queue_->IsWorkQueueEmpty() ||
      !immediate_work_queue_->IsWorkQueueEmpty()) {
    return true;
  }
  if (!delayed_incoming_.empty() && delayed_incoming_.top().delayed_run_time <=
                                        main_thread_clock()->NowTicks()) {
    return true;
  }
  AutoLock lock(any_thread_lock_);
  return !immediate_incoming_.empty();
}

// The heap's top alone decides, as it has the tightest deadline. An empty heap or a disabled queue
// wants no wake-up, which also cancels one asked for earlier once RefreshWakeUp passes it on.
std::optional<WakeUp> TaskQueueImpl::DesiredWakeUp() const {
  if (delayed_incoming_.empty() || !IsEnabled()) {
    return std::nullopt;
  }
  const QueuedTask& top = delayed_incoming_.top();
  RunTimePolicy policy = top.delay_policy;
  // Queues below normal priority never ask for precise wake-ups.
  if (policy == RunTimePolicy::kPrecise &&
      priority_ > sequence_manager_->default_priority()) {
    policy = RunTimePolicy::kFlexibleLate;
  }
  return WakeUp{top.delayed_run_time, top.leeway, policy};
}

// Call after any change to the heap's top, the priority or the throttler. A throttler may replace
// the wish, even an empty one. An unchanged result stops here, sparing the shared wake-up queue an
// update. After unregistration there is no wake-up queue and the call does nothing.
void TaskQueueImpl::RefreshWakeUp(CachedNow& now) {
  if (!wake_up_queue_) {
    return;
  }
  std::optional<WakeUp> wake_up = DesiredWakeUp();
  if (throttler_ && IsEnabled()) {
    wake_up = throttler_->ThrottleWakeUp(now, wake_up, HasTaskToRunNow());
  }
  if (wake_up == scheduled_wake_up_) {
    return;
  }
  scheduled_wake_up_ = wake_up;
  wake_up_queue_->SetQueueWakeUp(this, now, wake_up);
}

void TaskQueueImpl::ChangePriority(uint8_t priority) {
  thread_binding_->CheckInSequence();
  CHECK(priority < sequence_manager_->PriorityCount());
  if (priority == priority_) {
    return;
  }
  const uint8_t old_priority = priority_;
  priority_ = priority;
  sequence_manager_->selector().ChangePriority(this, priority);
  CachedNow now(main_thread_clock());
  // The priority decides whether a precise wake-up may be asked for, so the current one may be out
  // of date.
  RefreshWakeUp(now);
  const uint8_t default_priority = sequence_manager_->default_priority();
  // Larger numbers mean lower priority. Below normal, the maximum makes WasBlockedAtNormalPriority
  // true for tasks of lower order. On the way back up a fresh order is taken: if it is 50, a task
  // of order 40 counts as having been blocked and one of order 60 does not. Moves within normal
  // and above change nothing.
  if (priority > default_priority) {
    unblocked_at_normal_priority_order_ = UINT64_MAX;
  } else if (old_priority > default_priority) {
    unblocked_at_normal_priority_order_ = sequence_manager_->NextEnqueueOrder();
  }
}

void TaskQueueImpl::AddRunObserver(TaskObserver* observer) {
  thread_binding_->CheckInSequence();
  task_observers_.AddObserver(observer);
}

void TaskQueueImpl::RemoveRunObserver(TaskObserver* observer) {
  thread_binding_->CheckInSequence();
  task_observers_.RemoveObserver(observer);
}

void TaskQueueImpl::MoveReadyDelayedTasks(CachedNow& now,
                                          EnqueueOrder enqueue_order) {
  std::vector<QueuedTask> cancelled;
  {
    WorkQueue::AppendScope append(delayed_work_queue_.get());
    while (!delayed_incoming_.empty()) {
      const QueuedTask& top = delayed_incoming_.top();
      CHECK(!top.callback.is_null());
      // A cancelled task is removed whatever its time, so it cannot hold up those behind it. The
      // first live task that is not yet due ends the loop.
      if (!top.IsCancelled() && now.Now() < top.earliest_delayed_run_time()) {
        break;
      }
      QueuedTask task = delayed_incoming_.take_top();
      if (task.IsCancelled()) {
        cancelled.push_back(std::move(task));
        continue;
      }
      // Must be set before the fence check, as the rank used for the fence includes it. Tasks
      // moved in one pass share the order and are told apart by the rest of their rank.
      task.enqueue_order = enqueue_order;
      // The first task at or past the delayed fence turns it into a real one at its own rank, so
      // this task and later ones are held. PlaceFence clears delayed_fence_, so this happens once.
      if (delayed_fence_ && task.delayed_run_time >= *delayed_fence_) {
        PlaceFence(task.task_rank());
      }
      append.Push(std::move(task));
    }
    // Cancelled tasks are destroyed only after the loop, since a destructor that posts could
    // insert into the heap while it is being drained.
    cancelled.clear();
    RefreshWakeUp(now);
  }
}

void TaskQueueImpl::OnWakeUp(CachedNow& now, EnqueueOrder enqueue_order) {
  MoveReadyDelayedTasks(now, enqueue_order);
  if (throttler_) {
    throttler_->OnWakeUp(now);
  }
}

void TaskQueueImpl::ReloadImmediateWorkQueue() {
  // Refills only an empty work queue: the swap in TakeIncomingImmediateTasks replaces the target's
  // contents and checks that it is empty.
  if (immediate_work_queue_->IsWorkQueueEmpty()) {
    immediate_work_queue_->ReloadFromIncoming();
  }
  if (throttler_) {
    throttler_->OnHasImmediateTask();
  }
}

void TaskQueueImpl::TakeIncomingImmediateTasks(WorkQueue::TaskDeque* tasks) {
  AutoLock lock(any_thread_lock_);
  CHECK(tasks->empty());
  tasks->swap(immediate_incoming_);
  if (delayed_fence_) {
    for (const QueuedTask& task : *tasks) {
      // Tasks without a recorded queue time never meet a delayed fence.
      if (!task.queue_time.is_null() && task.queue_time >= *delayed_fence_) {
        delayed_fence_.reset();
        current_fence_ = task.task_rank();
        immediate_work_queue_->SetFenceQuietly(*current_fence_);
        delayed_work_queue_->SetFenceQuietly(*current_fence_);
        break;
      }
    }
  }
  UpdateCrossThreadStateLocked();
}

bool TaskQueueImpl::RemoveCancelledDelayedTasksFromFront(CachedNow& now) {
  std::vector<QueuedTask> removed;
  while (!delayed_incoming_.empty() && delayed_incoming_.top().IsCancelled()) {
    removed.push_back(delayed_incoming_.take_top());
  }
  if (removed.empty()) {
    return false;
  }
  RefreshWakeUp(now);
  return true;
}

// An unregistered queue has given up its heap, so the index no longer means anything. Only
// removing the top can change the wake-up, and the wake-up may be refreshed only on the bound
// thread.
void TaskQueueImpl::RemoveCancelledTaskAt(HeapIndex index) {
  if (unregistered_) {
    return;
  }
  CHECK(index.IsValid() && index.index() < delayed_incoming_.size());
  const bool was_top = index.index() == 0;
  QueuedTask task = delayed_incoming_.take(index);
  if (was_top && thread_binding_->IsOnBoundThread()) {
    CachedNow now(main_thread_clock());
    RefreshWakeUp(now);
  }
}

// Sweeps the incoming deque and both work queues but not the delayed heap, which ReclaimMemory
// handles. Live tasks keep their relative order.
void TaskQueueImpl::RemoveCancelledTasks() {
  thread_binding_->CheckInSequence();
  // The queue sizes around the sweep, for crash reports of a sweep gone
  // wrong.
  struct SizeKeys {
    debug::CrashKeyString* pre_incoming =
        debug::AllocateCrashKey("pre_rct_immediate_incoming_queue_size", 32);
    debug::CrashKeyString* pre_immediate =
        debug::AllocateCrashKey("pre_rct_immediate_work_queue_size", 32);
    debug::CrashKeyString* pre_delayed =
        debug::AllocateCrashKey("pre_rct_delayed_work_queue_size", 32);
    debug::CrashKeyString* post_incoming =
        debug::AllocateCrashKey("post_rct_immediate_incoming_queue_size", 32);
    debug::CrashKeyString* post_immediate =
        debug::AllocateCrashKey("post_rct_immediate_work_queue_size", 32);
    debug::CrashKeyString* post_delayed =
        debug::AllocateCrashKey("post_rct_delayed_work_queue_size", 32);
  };
  // Static, so the crash keys are allocated once and reused by later sweeps.
  static const SizeKeys keys;
  std::vector<OnceClosure> removed;
  {
    AutoLock lock(any_thread_lock_);
    debug::SetCrashKey(keys.pre_incoming,
                       std::to_string(immediate_incoming_.size()));
    WorkQueue::TaskDeque kept;
    for (QueuedTask& task : immediate_incoming_) {
      if (task.IsCancelled()) {
        removed.push_back(std::move(task.callback));
      } else {
        kept.push_back(std::move(task));
      }
    }
    immediate_incoming_.swap(kept);
    debug::SetCrashKey(keys.post_incoming,
                       std::to_string(immediate_incoming_.size()));
  }
  debug::SetCrashKey(keys.pre_immediate,
                     std::to_string(immediate_work_queue_->Size()));
  immediate_work_queue_->DropCancelledTasks(/*front_only=*/false);
  debug::SetCrashKey(keys.post_immediate,
                     std::to_string(immediate_work_queue_->Size()));
  debug::SetCrashKey(keys.pre_delayed,
                     std::to_string(delayed_work_queue_->Size()));
  delayed_work_queue_->DropCancelledTasks(/*front_only=*/false);
  debug::SetCrashKey(keys.post_delayed,
                     std::to_string(delayed_work_queue_->Size()));
  // The callbacks die outside the lock, so their destruction may post.
  removed.clear();
}

void TaskQueueImpl::ReclaimMemory(TimeTicks now) {
  // The record blocks kept for reuse since the last reclamation: a queue
  // that went idle gives them back.
  {
    AutoLock lock(any_thread_lock_);
    immediate_incoming_.ReleaseSpareBlocks();
  }
  if (immediate_work_queue_) {
    immediate_work_queue_->ReleaseSpareBlocks();
    delayed_work_queue_->ReleaseSpareBlocks();
  }
  if (delayed_incoming_.empty()) {
    return;
  }
  WorkQueue::RemovedTasks removed =
      delayed_incoming_.TakeIf<WorkQueue::RemovedTasks>(
          [](const QueuedTask& task) { return task.IsCancelled(); });
  // Only now, with the heap consistent again, may a destructor post.
  removed.clear();
  // Unregistration has already withdrawn the queue's wake-up, so there is nothing to refresh.
  if (unregistered_) {
    return;
  }
  CachedNow cached_now(now);
  RefreshWakeUp(cached_now);
}

// Puts a task that was taken out but could not run yet back at the front, ahead of tasks that were
// behind it. If the queue has been unregistered meanwhile, the task is dropped.
void TaskQueueImpl::ReturnDeferredTask(QueuedTask task, WorkQueueKind kind) {
  if (unregistered_) {
    return;
  }
  if (kind == WorkQueueKind::kDelayed) {
    delayed_work_queue_->PushToFront(std::move(task));
    return;
  }
  if (immediate_work_queue_->IsWorkQueueEmpty()) {
    // A concurrent post must not request a reload of a queue that is about
    // to be non-empty.
    AutoLock lock(any_thread_lock_);
    reload_flag_.SetActive(false);
    any_thread_immediate_work_queue_empty_ = false;
  }
  immediate_work_queue_->PushToFront(std::move(task));
}

// Fences --------------------------------------------------------------------

void TaskQueueImpl::SetFence(FencePosition position) {
  thread_binding_->CheckInSequence();
  if (position == FencePosition::kBeginningOfTime) {
    PlaceFence(TaskRank::BlockingFence());
  } else {
    PlaceFence(TaskRank{sequence_manager_->NextEnqueueOrder(), {}, 0});
  }
}

void TaskQueueImpl::PlaceFence(TaskRank fence) {
  delayed_fence_.reset();
  const std::optional<TaskRank> previous = current_fence_;
  current_fence_ = fence;
  bool unblocked = immediate_work_queue_->PlaceFence(fence);
  unblocked |= delayed_work_queue_->PlaceFence(fence);
  {
    AutoLock lock(any_thread_lock_);
    // The work queues report only their own tasks, so the incoming deque is checked here. With the
    // old fence at 10 and the front task at 12, a new fence at 15 frees it and one at 11 does not.
    // A front below the old fence was never held, so it does not count as unblocked.
    if (!unblocked && previous && *previous < fence &&
        !immediate_incoming_.empty()) {
      const TaskRank front = immediate_incoming_.front().task_rank();
      unblocked = front >= *previous && front < fence;
    }
    UpdateCrossThreadStateLocked();
  }
  if (unblocked && IsEnabled()) {
    OnQueueUnblocked();
  }
}

// Drops any present fence, which may release tasks at once, then waits for the first task at or
// after the given time. MoveReadyDelayedTasks or TakeIncomingImmediateTasks then places the real
// fence at that task's rank.
void TaskQueueImpl::SetDelayedFence(TimeTicks time) {
  thread_binding_->CheckInSequence();
  ClearFence();
  delayed_fence_ = time;
}

void TaskQueueImpl::ClearFence() {
  thread_binding_->CheckInSequence();
  const std::optional<TaskRank> previous = current_fence_;
  current_fence_.reset();
  delayed_fence_.reset();
  bool unblocked = immediate_work_queue_->LiftFence();
  unblocked |= delayed_work_queue_->LiftFence();
  {
    AutoLock lock(any_thread_lock_);
    if (!unblocked && previous && !immediate_incoming_.empty()) {
      unblocked = immediate_incoming_.front().task_rank() >= *previous;
    }
    UpdateCrossThreadStateLocked();
  }
  // Done after the lock is released, since OnQueueUnblocked wakes the manager.
  if (unblocked && IsEnabled()) {
    OnQueueUnblocked();
  }
}

void TaskQueueImpl::OnQueueUnblocked() {
  unblocked_order_ = sequence_manager_->NextEnqueueOrder();
  // A queue below normal priority keeps the maximum set by ChangePriority, so its tasks go on
  // counting as blocked at normal priority.
  if (priority_ <= sequence_manager_->default_priority()) {
    unblocked_at_normal_priority_order_ = unblocked_order_;
  }
  sequence_manager_->ScheduleWork();
}

bool TaskQueueImpl::IsFenceActive() const {
  if (current_fence_) {
    return true;
  }
  // A delayed fence whose time has passed counts as active even if no task has met it yet.
  return delayed_fence_ && main_thread_clock()->NowTicks() > *delayed_fence_;
}

bool TaskQueueImpl::IsFenceBlocking() const {
  if (!current_fence_) {
    return false;
  }
  if (!immediate_work_queue_->IsHeldByFence() ||
      !delayed_work_queue_->IsHeldByFence()) {
    return false;
  }
  // Both work queues may be held while a task ahead of the fence still waits in the incoming
  // deque. As the deque is sorted, its front settles the question.
  AutoLock lock(any_thread_lock_);
  return immediate_incoming_.empty() ||
         immediate_incoming_.front().task_rank() >= *current_fence_;
}

bool TaskQueueImpl::WasBlockedAtNormalPriority(
    EnqueueOrder enqueue_order) const {
  return enqueue_order < unblocked_at_normal_priority_order_;
}

// Refreshes the copies that PostImmediateTaskImpl reads on other threads; the caller must hold the
// lock. Without a throttler, a post to a fenced queue does not wake the manager, as the new task
// would be held anyway. With one, the wake-up still happens, so that the throttler can hear of the
// immediate task.
void TaskQueueImpl::UpdateCrossThreadStateLocked() {
  any_thread_immediate_work_queue_empty_ =
      !immediate_work_queue_ || immediate_work_queue_->IsWorkQueueEmpty();
  post_should_schedule_work_ =
      throttler_ ? IsEnabled() : IsEnabled() && !current_fence_;
}

// Throttling, hooks and observers -------------------------------------------

void TaskQueueImpl::AttachThrottler(WakeUpThrottler* throttler) {
  thread_binding_->CheckInSequence();
  throttler_ = throttler;
  AutoLock lock(any_thread_lock_);
  UpdateCrossThreadStateLocked();
}

void TaskQueueImpl::DetachThrottler() {
  thread_binding_->CheckInSequence();
  throttler_ = nullptr;
  {
    AutoLock lock(any_thread_lock_);
    UpdateCrossThreadStateLocked();
  }
  // The present wake-up may have been shaped by the throttler, so it is worked out afresh from the
  // heap.
  CachedNow now(main_thread_clock());
  RefreshWakeUp(now);
}

void TaskQueueImpl::SetReportPostsWhileDisabled(bool report) {
  if (report == report_posts_while_disabled_ ||
      (report &&
       !TRACE_EVENT_CATEGORY_ENABLED("disabled-by-default-lifecycles"))) {
    return;
  }
  // Only disabled queues report, and no queue of this system is disabled;
  // the flag is kept for the manager's dumps.
  report_posts_while_disabled_ = report;
}

void TaskQueueImpl::SetTaskStartHook(TaskStartHook hook) {
  start_hook_ = std::move(hook);
}

void TaskQueueImpl::SetTaskEndHook(TaskEndHook hook) {
  end_hook_ = std::move(hook);
}

void TaskQueueImpl::SetRunTraceWriter(RunTraceWriter writer) {
  run_trace_writer_ = std::move(writer);
}

// The hook stays installed for as long as the returned handle lives; discarding the handle removes
// it again.
std::unique_ptr<PostHookHandle> TaskQueueImpl::AddPostHook(PostHook hook) {
  auto handle = std::make_unique<PostHookHandle>(this, thread_binding_);
  AutoLock lock(any_thread_lock_);
  PostHookEntry entry{handle.get(), std::move(hook)};
  // Entries are kept sorted by handle address, which the binary search depends on. Erasing an
  // entry keeps that order.
  auto position = std::lower_bound(
      post_hooks_.begin(), post_hooks_.end(), entry.handle,
      [](const PostHookEntry& e, PostHookHandle* h) { return e.handle < h; });
  post_hooks_.insert(position, std::move(entry));
  return handle;
}

void TaskQueueImpl::RemovePostHook(PostHookHandle* handle) {
  // Declared outside the lock so that the hook and whatever it has bound are destroyed after the
  // lock is released.
  PostHook removed;
  {
    AutoLock lock(any_thread_lock_);
    auto position = std::find_if(
        post_hooks_.begin(), post_hooks_.end(),
        [handle](const PostHookEntry& e) { return e.handle == handle; });
    if (position != post_hooks_.end()) {
      removed = std::move(position->hook);
      post_hooks_.erase(position);
    }
  }
}

void TaskQueueImpl::NotifyWillProcessTask(const QueuedTask& task,
                                          bool was_blocked) {
  for (TaskObserver& observer : task_observers_) {
    observer.WillProcessTask(task, was_blocked);
  }
}

void TaskQueueImpl::NotifyDidProcessTask(const QueuedTask& task) {
  for (TaskObserver& observer : task_observers_) {
    observer.DidProcessTask(task);
  }
}

void TaskQueueImpl::OnTaskStarted(const QueuedTask& task,
                                  const TaskTimes& times) {
  if (!start_hook_.is_null()) {
    start_hook_.Run(task, times);
  }
}

void TaskQueueImpl::OnTaskCompleted(const QueuedTask& task,
                                    TaskTimes* times,
                                    CachedNow& now) {
  if (!end_hook_.is_null()) {
    end_hook_.Run(task, times, now);
  }
}

// Lets the caller skip measuring when neither hook would look at the times.
bool TaskQueueImpl::NeedsTaskTimes() const {
  return !start_hook_.is_null() || !end_hook_.is_null();
}

// Unregistration and dumps ----------------------------------------------------

void TaskQueueImpl::UnregisterTaskQueue() {
  TRACE_EVENT("base", "TaskQueueImpl::UnregisterTaskQueue");
  weak_factory_.InvalidateWeakRefs();
  {
    ScopedAllowBaseSyncPrimitivesOutsideBlockingScope allow(
        Location("UnregisterTaskQueue",
                 "../../base/task/sequence_manager/task_queue_impl", 319));
    // Blocks until permits already given out are returned, including that of a task being run
    // synchronously on another thread. After that no runner can be using outer_, so it may be
    // cleared.
    poster_->operations_controller().ShutdownAndWaitForZeroOperations();
  }
  poster_->outer_ = nullptr;

  WorkQueue::TaskDeque incoming;
  std::vector<PostHookEntry> hooks;
  {
    AutoLock lock(any_thread_lock_);
    any_thread_unregistered_ = true;
    incoming.swap(immediate_incoming_);
    for (PostHookEntry& entry : post_hooks_) {
      // Detaches the handles, so that destroying one later does not call RemovePostHook on this
      // queue.
      entry.handle->queue_ = nullptr;
    }
    hooks.swap(post_hooks_);
  }
  // Set before the tasks die: a destructor that cancels a delayed task then returns early from
  // RemoveCancelledTaskAt instead of indexing a heap that has been moved away.
  unregistered_ = true;
  if (wake_up_queue_) {
    wake_up_queue_->ForgetQueue(this);
  }
  start_hook_.Reset();
  end_hook_.Reset();
  wake_up_queue_ = nullptr;
  throttler_ = nullptr;
  reload_flag_.ReleaseFlag();

  // Moved into locals so the members are already empty if a destructor looks at the queue. Posts
  // made to this queue by those destructors are refused, as the poster has been shut down.
  DelayedIncomingHeap delayed = std::move(delayed_incoming_);
  WorkQueue::TaskDeque delayed_work = delayed_work_queue_->TakeAllTasks();
  WorkQueue::TaskDeque immediate_work = immediate_work_queue_->TakeAllTasks();
  // Every task dies outside the lock, so its destruction may post.
  delayed.clear();
}

bool TaskQueueImpl::IsUnregistered() const {
  AutoLock lock(any_thread_lock_);
  return any_thread_unregistered_;
}

// Reports only on the queue's thread, because the sizes of the work queues and the heap are read
// without a lock. It takes the queue lock itself, so callers must have released it.
void TaskQueueImpl::TraceQueueSize() {
  if (!TRACE_EVENT_CATEGORY_ENABLED("disabled-by-default-sequence_manager") ||
      !IsCurrentThread(*thread_binding_)) {
    return;
  }
  size_t total = delayed_work_queue_->Size() + immediate_work_queue_->Size() +
                 delayed_incoming_.size();
  {
    AutoLock lock(any_thread_lock_);
    total += immediate_incoming_.size();
  }
  trace_event::TracedDictionary args;
  args.Add("value", static_cast<int64_t>(total));
  trace_event::EmitTraceEvent(
      TRACE_EVENT_CATEGORY("disabled-by-default-sequence_manager"),
      trace_event::TraceEventPhase::kInstant, GetQueueName(), std::move(args));
}

Value::Dict TaskQueueImpl::DumpState(TimeTicks now, bool verbose) const {
  AutoLock lock(any_thread_lock_);
  Value::Dict state;
  state.Set("name", GetQueueName());
  // The containers are emptied at unregistration, so the name and the flag are all that is
  // reported.
  if (any_thread_unregistered_) {
    state.Set("unregistered", true);
    return state;
  }
  char id[32];
  snprintf(id, sizeof(id), "0x%llx",
           static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(this)));
  state.Set("task_queue_id", id);
  state.Set("enabled", IsEnabled());
  state.Set("any_thread_.immediate_incoming_queuesize",
            static_cast<int>(immediate_incoming_.size()));
  state.Set("delayed_incoming_queue_size",
            static_cast<int>(delayed_incoming_.size()));
  state.Set("immediate_work_queue_size",
            static_cast<int>(immediate_work_queue_->Size()));
  state.Set("delayed_work_queue_size",
            static_cast<int>(delayed_work_queue_->Size()));
  if (!delayed_incoming_.empty()) {
    state.Set("delay_to_next_task_ms",
              TimeDeltaAsDouble(delayed_incoming_.top().delayed_run_time -
                                main_thread_clock()->NowTicks()));
  }
  if (current_fence_) {
    Value::Dict fence;
    fence.Set("enqueue_order", static_cast<int>(current_fence_->enqueue_order));
    // A fence set at the current order carries a null run time, while one placed by
    // MoveReadyDelayedTasks carries the run time of the delayed task that met it.
    fence.Set("activated_in_wake_up",
              !current_fence_->latest_delayed_run_time.is_null());
    state.Set("current_fence", std::move(fence));
  }
  if (delayed_fence_) {
    state.Set("delayed_fence_seconds_from_now",
              TimeDeltaAsDouble(*delayed_fence_ - now, 1000000.0));
  }
  // Listing each task can make the dump large, so it needs either the argument or the verbose
  // trace category. The lock stays held throughout, which blocks posters while the lists are
  // built.
  if (verbose ||
      TRACE_EVENT_CATEGORY_ENABLED(
          "disabled-by-default-sequence_manager.verbose_snapshots")) {
    Value::List incoming;
    for (const QueuedTask& task : immediate_incoming_) {
      incoming.Append(Value(TaskAsValue(task, now)));
    }
    state.Set("immediate_incoming_queue", std::move(incoming));
    state.Set("delayed_work_queue", delayed_work_queue_->Dump(now));
    state.Set("immediate_work_queue", immediate_work_queue_->Dump(now));
    Value::List delayed;
    for (const QueuedTask& task : delayed_incoming_.elements()) {
      delayed.Append(Value(TaskAsValue(task, now)));
    }
    state.Set("delayed_incoming_queue", std::move(delayed));
  }
  state.Set("priority", static_cast<int>(priority_));
  return state;
}

}  // namespace base::sequence_manager
