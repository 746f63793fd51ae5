/*
 * Runs queued task sources on a set of worker threads that grows and shrinks with demand.
 * EnqueueTaskSource puts a source in a priority queue, and BalanceAwakeWorkers wakes or creates
 * workers. A worker pulls work through FetchWork, hands it back through ExchangeTaskSource, and
 * goes idle when nothing may run. The queue, the idle set, the counters and the limits are shared
 * under one group lock; wake-ups, thread starts, posts and releases wait until it is dropped.
 * Where a source's lock and the group lock are both needed, the source's comes first. Blocked
 * tasks raise the limits for a while, so that other work can go on.
 */
#include "base/task/thread_pool/thread_group_impl.h"

#include <roapi.h>
#include <windows.h>

#include <algorithm>
#include <utility>

#include "absl/container/inlined_vector.h"
#include "base/check.h"
#include "base/features.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/metrics/histogram_functions.h"
#include "base/native_library.h"
#include "base/task/task_runner.h"
#include "base/task/thread_pool/task_tracker.h"
#include "base/task/thread_pool/worker_thread_observer.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/trace_event/trace_event.h"

namespace base::internal {

namespace {

// The group whose worker runs on this thread, or null on a thread that no group has bound. It is
// compared by address and not dereferenced here.
thread_local const ThreadGroup* g_current_thread_group = nullptr;

// The two background values work together. With polls at 12 s and 24 s, a worker that blocked at 9
// s is 3 s old at the first poll and is passed over, then 15 s old at the second and is counted.
constexpr TimeDelta kBackgroundMayBlockThreshold = Seconds(10);
constexpr TimeDelta kBackgroundBlockedWorkersPoll = Seconds(12);

// The task priority whose can-run rule applies to an effective priority.
TaskPriority CanRunClassOf(int32_t effective_priority) {
  // The boundary lies at zero: -3 and 0 both follow the best-effort rule, while 1 already follows
  // the user-blocking one. IsBestEffort must use the same boundary, or the counters and the
  // can-run checks would disagree.
  return effective_priority <= 0 ? TaskPriority::kBestEffort
                                 : TaskPriority::kUserBlocking;
}

bool IsBestEffort(int32_t effective_priority) {
  return effective_priority <= 0;
}

// Packs a key into one word so that it fits a single atomic. The priority takes the low 32 bits
// and the worker count the bits above. A key of priority 0 with no workers packs to 0, the same
// value that stands for "nobody needs to yield".
uint64_t PackSortKey(const SortKey& key) {
  // The cast to uint32_t first keeps a negative priority from sign-extending into the worker
  // count: priority -1 with 3 workers gives 0x3FFFFFFFF, and unpacking yields -1 and 3 again.
  return static_cast<uint64_t>(static_cast<uint32_t>(key.priority)) |
         (static_cast<uint64_t>(key.worker_count) << 32);
}

int32_t PackedPriority(uint64_t packed) {
  return static_cast<int32_t>(static_cast<uint32_t>(packed & 0xFFFFFFFFu));
}

uint8_t PackedWorkerCount(uint64_t packed) {
  return static_cast<uint8_t>((packed >> 32) & 0xFFu);
}

// The Windows Runtime's apartment calls, from combase.dll (the library
// every supported Windows and Wine ship).
struct RoFunctions {
  using Initialize = HRESULT(WINAPI*)(RO_INIT_TYPE);
  using Uninitialize = void(WINAPI*)();
  Initialize initialize = nullptr;
  Uninitialize uninitialize = nullptr;
};

const RoFunctions& GetRoFunctions() {
  // Looked up once, on first use, under the language's thread-safe static initialization. If the
  // library does not load, both pointers stay null and that result is kept for good, so callers
  // must check them.
  static const RoFunctions functions = [] {
    RoFunctions result;
    NativeLibraryLoadError error;
    HMODULE combase = PinSystemLibrary(L"combase.dll", &error);
    if (combase) {
      result.initialize = reinterpret_cast<RoFunctions::Initialize>(
          GetFunctionPointerFromNativeLibrary(combase, "RoInitialize"));
      result.uninitialize = reinterpret_cast<RoFunctions::Uninitialize>(
          GetFunctionPointerFromNativeLibrary(combase, "RoUninitialize"));
    }
    return result;
  }();
  return functions;
}

}  // namespace

// ThreadGroup ---------------------------------------------------------------

ThreadGroup::~ThreadGroup() = default;

// Tells whether the calling thread is one of this group's workers; it depends on OnMainEntry
// having bound the thread and on OnMainExit not having unbound it yet.
bool ThreadGroup::IsWorkerOfGroup() const {
  return g_current_thread_group == this;
}

// static
bool ThreadGroup::CurrentThreadHasGroup() {
  return g_current_thread_group != nullptr;
}

void ThreadGroup::BindToCurrentThread() {
  g_current_thread_group = this;
}

// static
void ThreadGroup::UnbindFromCurrentThread() {
  g_current_thread_group = nullptr;
}

// Deferred actions ------------------------------------------------------------

// Decisions taken under the group lock, carried out after it is released:
// wake-ups, thread starts, the blocked-worker poll and source releases.
class ThreadGroupImpl::DeferredWorkerActions {
 public:
  explicit DeferredWorkerActions(ThreadGroupImpl* group) : group_(group) {}
  DeferredWorkerActions(const DeferredWorkerActions&) = delete;
  DeferredWorkerActions& operator=(const DeferredWorkerActions&) = delete;
  // Carries out the collected actions at the end of the scope. Users declare this object before
  // their AutoLock, so the lock is released first. That order is required: StartWorker takes the
  // group lock itself when a thread start fails.
  ~DeferredWorkerActions() {
    for (const SharedRef<WorkerThread>& worker : workers_to_wake_up_) {
      worker->WakeUp();
    }
    // Starts come after wake-ups because a new worker can be in both lists. Signalled beforehand,
    // it finds its wake-up pending on entry instead of going to sleep and being woken at once.
    for (const SharedRef<WorkerThread>& worker : workers_to_start_) {
      group_->StartWorker(worker.get());
    }
    if (must_schedule_adjust_max_tasks_) {
      group_->ScheduleAdjustMaxTasks();
    }
    task_sources_to_release_.clear();
  }

  // Takes a reference, so the worker stays alive between the release of the lock and the wake-up
  // even if the group drops it meanwhile.
  void ScheduleWakeUp(WorkerThread* worker) {
    workers_to_wake_up_.emplace_back(worker);
  }
  void ScheduleStart(WorkerThread* worker) {
    workers_to_start_.emplace_back(worker);
  }
  void ScheduleAdjustMaxTasks() { must_schedule_adjust_max_tasks_ = true; }
  void ScheduleReleaseTaskSource(AdmittedTaskSource task_source) {
    task_sources_to_release_.push_back(std::move(task_source));
  }

 private:
  ThreadGroupImpl* const group_;
  std::vector<AdmittedTaskSource> task_sources_to_release_;
  absl::InlinedVector<SharedRef<WorkerThread>, 2> workers_to_start_;
  bool must_schedule_adjust_max_tasks_ = false;
  absl::InlinedVector<SharedRef<WorkerThread>, 2> workers_to_wake_up_;
};

// A source that leaves for another group after a task ran; it is queued
// there once this group's lock is released.
class ThreadGroupImpl::DeferredReenqueue {
 public:
  DeferredReenqueue() = default;
  DeferredReenqueue(const DeferredReenqueue&) = delete;
  DeferredReenqueue& operator=(const DeferredReenqueue&) = delete;
  // Enqueues with the source's transaction still held but this group's lock already released, so
  // the destination's lock is not nested inside this one's.
  ~DeferredReenqueue() {
    if (task_source_) {
      destination_->EnqueueTaskSource(std::move(*task_source_));
    }
  }

  void Schedule(AdmittedTaskSourceAndTransaction task_source,
                ThreadGroup* destination) {
    // There is room for one source, which is enough because a worker hands back at most one per
    // exchange.
    CHECK(!task_source_);
    task_source_.emplace(std::move(task_source));
    destination_ = destination;
  }

 private:
  std::optional<AdmittedTaskSourceAndTransaction> task_source_;
  // Not owned, and meaningful only while task_source_ is set.
  ThreadGroup* destination_ = nullptr;
};

// Group worker delegate -------------------------------------------------------

class ThreadGroupImpl::GroupWorkerDelegate : public WorkerDelegate,
                                             public BlockingObserver {
 public:
  GroupWorkerDelegate(TrackedRef<ThreadGroupImpl> group, bool is_excess)
      : group_(std::move(group)), is_excess_(is_excess) {}
  GroupWorkerDelegate(const GroupWorkerDelegate&) = delete;
  GroupWorkerDelegate& operator=(const GroupWorkerDelegate&) = delete;
  ~GroupWorkerDelegate() override = default;

  // WorkerDelegate:
  WorkerThreadLabel GetThreadLabel() const override {
    return WorkerThreadLabel::kPooled;
  }
  void OnMainEntry(WorkerThread* worker) override;
  AdmittedTaskSource FetchWork(WorkerThread* worker) override;
  AdmittedTaskSource ExchangeTaskSource(AdmittedTaskSource task_source,
                                        WorkerThread* worker) override;
  TimeDelta GetSleepTimeout() override;
  void OnMainExit(WorkerThread* worker) override;
  void RecordUnnecessaryWakeup() override;

  // BlockingObserver:
  void BlockingStarted(BlockingType blocking_type) override;
  void BlockingTypeUpgraded() override;
  void BlockingEnded() override;

  // The rest runs with the group lock held.

  // Raises the group's limits on behalf of this worker (a blocked worker
  // found by the poll, or a continue-on-shutdown task at shutdown start).
  void RaiseLimitsForWorker();
  // A null start time means the worker is not inside a counted blocking scope. The comparison
  // includes equality, so a threshold of zero matches a worker as soon as it blocks.
  bool BlockedLongerThan(TimeTicks now, TimeDelta threshold) const {
    return !blocking_start_time_.is_null() &&
           now - blocking_start_time_ >= threshold;
  }
  bool IsRunningContinueOnShutdownTask() const {
    return current_shutdown_behaviour_ ==
           TaskShutdownBehaviour::kContinueOnShutdown;
  }
  // From here until the task ends, the blocking callbacks leave the limits and the unresolved
  // counts alone. ExchangeTaskSource takes the raise back when the task returns.
  void MarkRaisedForShutdown() { raised_for_shutdown_ = true; }

 private:
  AdmittedTaskSource GetWorkLockRequired(DeferredWorkerActions& actions,
                                         WorkerThread* worker);
  bool IsRunningBestEffortTask() const {
    return current_task_priority_ && IsBestEffort(*current_task_priority_);
  }

  // Not owned. Set on the worker's own thread before the blocking observer is installed, since
  // BlockingStarted dereferences it.
  WorkerThread* worker_ = nullptr;
  bool com_initialized_ = false;
  // Set under the group lock when a task is taken and cleared when it comes back. The worker's own
  // thread also reads it without the lock to see whether it is in a task; other threads need the
  // lock, as in the poll and at shutdown start.
  std::optional<int32_t> current_task_priority_;
  std::optional<TaskShutdownBehaviour> current_shutdown_behaviour_;
  // Null outside a blocking scope. Written under the group lock because the poll reads it from
  // another thread.
  TimeTicks blocking_start_time_;
  const TrackedRef<ThreadGroupImpl> group_;
  // Fixed at creation. Excess workers sleep with a timeout and may be reclaimed; the others sleep
  // without limit.
  const bool is_excess_;
  // Records whether the present blocking scope has raised max_tasks_. If so, BlockingEnded must
  // lower the limit; if not, it must take back the unresolved count. Setting this flag without
  // doing the matching change would leave the counters off for good.
  bool raised_max_tasks_since_blocked_ = false;
  bool raised_max_best_effort_tasks_since_blocked_ = false;
  bool raised_for_shutdown_ = false;
};

void ThreadGroupImpl::GroupWorkerDelegate::OnMainEntry(WorkerThread* worker) {
  if (group_->worker_environment_ == WorkerEnvironment::kComMta) {
    const RoFunctions& ro = GetRoFunctions();
    CHECK(ro.initialize && ro.uninitialize);
    // A thread already in the multithreaded apartment gets S_FALSE, which counts as success and
    // still needs a matching uninitialize call. A thread in another apartment mode fails the check
    // below.
    const HRESULT hr = ro.initialize(RO_INIT_MULTITHREADED);
    CHECK(SUCCEEDED(hr));
    com_initialized_ = true;
  }
  PlatformThread::SetThreadName("ThreadPool" + group_->thread_group_label_ +
                                "Worker");
  group_->BindToCurrentThread();
  worker_ = worker;
  SetBlockingObserverForCurrentThread(this);
  if (group_->profiler_)
    group_->profiler_->OnWorkerThreadStarted(worker);
  // Signalled last, so that a thread waiting in StartWorker goes on only after the binding and the
  // observer are in place.
  if (group_->synchronous_thread_start_for_testing_) {
    group_->worker_started_for_testing_.Signal();
  }
}

void ThreadGroupImpl::GroupWorkerDelegate::OnMainExit(WorkerThread* worker) {
  // No profiler samples the thread once it has left its loop.
  if (group_->profiler_)
    group_->profiler_->OnWorkerThreadExiting(worker);
  SetBlockingObserverForCurrentThread(nullptr);
  UnbindFromCurrentThread();
  if (com_initialized_) {
    GetRoFunctions().uninitialize();
    com_initialized_ = false;
  }
  // Counted after the rest of the teardown, so WaitForWorkersCleanedUpForTesting returns once the
  // worker is unbound and its apartment is closed. The broadcast reaches waiters with different
  // target counts.
  AutoLock auto_lock(group_->lock_);
  ++group_->num_workers_cleaned_up_for_testing_;
  group_->workers_cleaned_up_cv_.Broadcast();
}

TimeDelta ThreadGroupImpl::GroupWorkerDelegate::GetSleepTimeout() {
  // The choice between no timeout and a timed sleep. With a reclaim time of 30 s, an excess worker
  // sleeps for 33 s.
  if (!is_excess_) {
    return TimeDelta::Max();
  }
  // A little longer than the reclaim time, so that an excess worker that
  // waited behind another idle worker is old enough to go when it wakes.
  return Microseconds(
      static_cast<double>(group_->suggested_reclaim_time_.InMicroseconds()) *
      1.1);
}

void ThreadGroupImpl::GroupWorkerDelegate::RecordUnnecessaryWakeup() {
  UmaHistogramExactLinear(group_->unnecessary_wakeup_histogram_, 1, 2);
  TRACE_EVENT_INSTANT("wakeup.flow", "ThreadPool.UnnecessaryWakeup");
}

// Picks the next source for `worker`, with the group lock held. An empty result means the worker
// is on the idle set, or has just been reclaimed, and should not run anything. On success the task
// is already counted as running, so the caller must later return it through ExchangeTaskSource.
AdmittedTaskSource ThreadGroupImpl::GroupWorkerDelegate::GetWorkLockRequired(
    DeferredWorkerActions& actions,
    WorkerThread* worker) {
  ThreadGroupImpl* const group = group_.get();
  // A worker still on the idle set was not woken for work (its sleep timed
  // out, or the wake-up was meant for a worker that left since).
  if (group->IsOnIdleSet(worker)) {
    // Reclaiming needs an excess worker, no join in progress and enough idle time. A worker
    // without a last-used time has not been idle after work and is kept.
    if (is_excess_ && !group->worker_reclaim_disallowed_) {
      const TimeTicks last_used = worker->GetLastUsedTime();
      if (!last_used.is_null() &&
          TimeTicks::Now() - last_used >= group->suggested_reclaim_time_) {
        group->ReclaimWorker(worker);
      }
    }
    return AdmittedTaskSource();
  }

  // Sheds surplus workers after a limit was lowered. With five workers awake and max_tasks_ back
  // at 4, the first one to ask for work goes idle even if the queue is not empty; with four awake
  // the next one carries on.
  if (group->NumberOfAwakeWorkers() > group->max_tasks_) {
    group->idle_workers_.Insert(worker);
    return AdmittedTaskSource();
  }

  AdmittedTaskSource task_source;
  int32_t priority = 0;
  // Loops because TakeTopTaskSource can drop a source that may not run and return nothing; the
  // next top is then examined under the same rules. The priority is read before the source is
  // popped, as its key leaves the queue with it.
  while (!task_source && !group->queue_.IsEmpty()) {
    priority = group->queue_.TopSortKey().priority;
    if (!group->task_tracker_->CanRunPriority(CanRunClassOf(priority))) {
      break;
    }
    // Stopping here is enough: the queue gives out the highest priority first, so once the top is
    // best-effort, everything below it is too.
    if (IsBestEffort(priority) && group->num_running_best_effort_tasks_ >=
                                      group->max_best_effort_tasks_) {
      break;
    }
    task_source = group->TakeTopTaskSource(actions);
  }
  if (!task_source) {
    group->idle_workers_.Insert(worker);
    return AdmittedTaskSource();
  }

  group->CountTaskStarted(priority);
  // Remembers the priority the task was counted under. CountTaskEnded must get this same value,
  // not the source's present priority, which may change during the run and would then lower the
  // wrong counters.
  current_task_priority_ = priority;
  current_shutdown_behaviour_ = task_source->shutdown_behaviour();
  // Further queued work wakes further workers, in a cascade.
  group->BalanceAwakeWorkers(actions);
  return task_source;
}

AdmittedTaskSource ThreadGroupImpl::GroupWorkerDelegate::FetchWork(
    WorkerThread* worker) {
  AdmittedTaskSource task_source;
  {
    DeferredWorkerActions actions(group_.get());
    AutoLock auto_lock(group_->lock_);
    task_source = GetWorkLockRequired(actions, worker);
  }
  group_->NotifyProfilerOfWork(worker, static_cast<bool>(task_source));
  return task_source;
}

// Ends the task that just ran and fetches the next one under a single hold of the group lock, so
// no other thread sees the group between the two. An empty `task_source` still ends a task: the
// counters are updated and only the requeueing is skipped.
AdmittedTaskSource ThreadGroupImpl::GroupWorkerDelegate::ExchangeTaskSource(
    AdmittedTaskSource task_source,
    WorkerThread* worker) {
  // The source's lock comes before the group's.
  std::optional<AdmittedTaskSourceAndTransaction> returned;
  if (task_source) {
    returned.emplace(AdmittedTaskSourceAndTransaction::FromAdmittedTaskSource(
        std::move(task_source)));
  }
  // A wake-up signalled while the task ran is stale: the worker looks for
  // work right away.
  wake_up_event_.Reset();

  // The declaration order sets the clean-up order: the lock goes first, then the reenqueue into
  // another group, then the wake-ups and releases.
  DeferredWorkerActions actions(group_.get());
  DeferredReenqueue reenqueue;
  AdmittedTaskSource next;
  {
    AutoLock auto_lock(group_->lock_);
    ThreadGroupImpl* const group = group_.get();
    // Takes back the raise made at shutdown start. This must come before current_task_priority_ is
    // cleared, because that value decides whether the best-effort limit was raised as well.
    if (raised_for_shutdown_) {
      group->LowerMaxTasks();
      if (IsRunningBestEffortTask()) {
        group->LowerMaxBestEffortTasks();
      }
      raised_for_shutdown_ = false;
      raised_max_tasks_since_blocked_ = false;
      raised_max_best_effort_tasks_since_blocked_ = false;
    }
    CHECK(current_task_priority_);
    group->CountTaskEnded(*current_task_priority_);
    current_task_priority_.reset();
    current_shutdown_behaviour_.reset();

    // Requeued after the finished task is uncounted and before new work is chosen, so the source
    // competes with the rest of the queue and this same worker may take it again.
    if (returned) {
      group->RequeueAfterRun(actions, reenqueue, std::move(*returned));
      returned.reset();
    }
    next = GetWorkLockRequired(actions, worker);
  }
  group_->NotifyProfilerOfWork(worker, static_cast<bool>(next));
  return next;
}

void ThreadGroupImpl::GroupWorkerDelegate::BlockingStarted(
    BlockingType blocking_type) {
  // Blocking outside a task (e.g. at main entry) changes no counter.
  if (!current_task_priority_) {
    return;
  }
  worker_->RaiseForShutdownIfBlocked();

  DeferredWorkerActions actions(group_.get());
  AutoLock auto_lock(group_->lock_);
  ThreadGroupImpl* const group = group_.get();
  blocking_start_time_ = TimeTicks::Now();
  if (raised_for_shutdown_) {
    return;
  }
  // Counted for both blocking types. Even a will-block scope raises just max_tasks_ at once; the
  // best-effort limit waits for the poll to find the worker blocked long enough.
  if (IsRunningBestEffortTask()) {
    ++group->num_unresolved_best_effort_may_block_;
  }
  // A scope that will block frees its slot immediately: max_tasks_ goes from 4 to 5 and another
  // worker can be woken now. A scope that may block is merely noted, and the poll raises the limit
  // if it lasts.
  if (blocking_type == BlockingType::kWillBlock) {
    raised_max_tasks_since_blocked_ = true;
    group->RaiseMaxTasks();
    group->BalanceAwakeWorkers(actions);
  } else {
    ++group->num_unresolved_may_block_;
  }
  group->MaybeScheduleBlockedWorkerPoll(actions);
}

void ThreadGroupImpl::GroupWorkerDelegate::BlockingTypeUpgraded() {
  if (!current_task_priority_) {
    return;
  }
  DeferredWorkerActions actions(group_.get());
  AutoLock auto_lock(group_->lock_);
  ThreadGroupImpl* const group = group_.get();
  // A scope already counted (by the poll or at shutdown start) is not
  // counted twice, and one raised for shutdown never was unresolved.
  if (raised_max_tasks_since_blocked_ || raised_for_shutdown_) {
    return;
  }
  // BlockingStarted counted this scope as unresolved because it had not raised the limit. The
  // count moves over to the raise, so that BlockingEnded undoes exactly one of the two.
  --group->num_unresolved_may_block_;
  raised_max_tasks_since_blocked_ = true;
  group->RaiseMaxTasks();
  group->BalanceAwakeWorkers(actions);
}

// Undoes what the scope did: a limit that was raised is lowered, otherwise the unresolved count is
// taken back, separately for all tasks and for best-effort ones. Limits can only fall here, so
// nobody needs waking. The worker keeps running its task even if that leaves more workers awake
// than allowed; the surplus goes idle when it next asks for work.
void ThreadGroupImpl::GroupWorkerDelegate::BlockingEnded() {
  if (!current_task_priority_) {
    return;
  }
  AutoLock auto_lock(group_->lock_);
  ThreadGroupImpl* const group = group_.get();
  blocking_start_time_ = TimeTicks();
  if (!raised_for_shutdown_) {
    if (raised_max_tasks_since_blocked_) {
      group->LowerMaxTasks();
    } else {
      --group->num_unresolved_may_block_;
    }
    if (IsRunningBestEffortTask()) {
      if (raised_max_best_effort_tasks_since_blocked_) {
        group->LowerMaxBestEffortTasks();
      } else {
        --group->num_unresolved_best_effort_may_block_;
      }
    }
  }
  raised_max_tasks_since_blocked_ = false;
  raised_max_best_effort_tasks_since_blocked_ = false;
}

void ThreadGroupImpl::GroupWorkerDelegate::RaiseLimitsForWorker() {
  ThreadGroupImpl* const group = group_.get();
  const bool blocked = !blocking_start_time_.is_null();
  // A scope that already raised max_tasks_ is not given a second raise, but its best-effort limit
  // may still be due below. For a blocked worker the raise replaces the unresolved count. For one
  // that is not blocked, as at shutdown start, no flag is set here, since raised_for_shutdown_
  // records what has to be undone.
  if (!raised_max_tasks_since_blocked_) {
    group->RaiseMaxTasks();
    if (blocked) {
      raised_max_tasks_since_blocked_ = true;
      --group->num_unresolved_may_block_;
    }
  }
  if (IsRunningBestEffortTask() &&
      !raised_max_best_effort_tasks_since_blocked_) {
    group->RaiseMaxBestEffortTasks();
    if (blocked) {
      raised_max_best_effort_tasks_since_blocked_ = true;
      --group->num_unresolved_best_effort_may_block_;
    }
  }
}

// ThreadGroupImpl -------------------------------------------------------------

ThreadGroupImpl::ThreadGroupImpl(std::string_view histogram_label,
                                 std::string_view thread_group_label,
                                 ThreadType thread_type_hint,
                                 TrackedRef<TaskTracker> task_tracker,
                                 TrackedRef<ThreadGroupDelegate> delegate)
    : task_tracker_(std::move(task_tracker)),
      delegate_(std::move(delegate)),
      histogram_label_(histogram_label),
      thread_group_label_(thread_group_label),
      thread_type_hint_(thread_type_hint),
      unnecessary_wakeup_histogram_("ThreadPool.UnnecessaryWakeup." +
                                    std::string(histogram_label)),
      worker_started_for_testing_(WaitableEvent::ResetPolicy::kAutomatic,
                                  WaitableEvent::InitialState::kNotSignaled),
      workers_cleaned_up_cv_(&lock_),
      tracked_ref_factory_(this) {
  CHECK(task_tracker_);
}

ThreadGroupImpl::~ThreadGroupImpl() {
  // Workers keep the group alive through their delegates; without a join
  // the wait of the tracked-reference factory would never end.
  AutoLock auto_lock(lock_);
  CHECK(workers_.empty());
}

void ThreadGroupImpl::Start(size_t max_tasks,
                            size_t max_best_effort_tasks,
                            TimeDelta suggested_reclaim_time,
                            SharedRef<TaskRunner> service_thread_task_runner,
                            WorkerThreadObserver* worker_thread_observer,
                            WorkerEnvironment worker_environment,
                            bool synchronous_thread_start_for_testing,
                            std::optional<TimeDelta> may_block_threshold) {
  CHECK(max_tasks > 0);
  const bool background = thread_type_hint_ == ThreadType::kBackground;
  // An explicit threshold wins over the thread type. The poll period has no such override.
  if (may_block_threshold) {
    may_block_threshold_ = *may_block_threshold;
  } else if (background) {
    may_block_threshold_ = kBackgroundMayBlockThreshold;
  } else {
    may_block_threshold_ = features::kMayBlockThreshold.Get();
  }
  blocked_workers_poll_period_ = background
                                     ? kBackgroundBlockedWorkersPoll
                                     : features::kBlockedWorkersPoll.Get();

  // Made before any worker exists and outside the lock: it posts to the
  // service thread.
  if (ThreadGroupProfilerFactory factory = GetThreadGroupProfilerFactory()) {
    profiler_ = factory(service_thread_task_runner,
                        static_cast<int>(thread_type_hint_));
  }
  DeferredWorkerActions actions(this);
  AutoLock auto_lock(lock_);
  // Zero doubles as "not started": until this point BalanceAwakeWorkers does nothing, so sources
  // queued early just wait. It also makes a second Start fail.
  CHECK(max_tasks_ == 0);
  // Only this value is capped here; DesiredAwakeWorkers applies the cap on workers again when it
  // uses max_tasks_.
  initial_max_tasks_ = std::min(max_tasks, kMaxNumberOfWorkers);
  max_tasks_baseline_ = max_tasks;
  max_tasks_ = max_tasks;
  max_best_effort_tasks_ = max_best_effort_tasks;
  suggested_reclaim_time_ = suggested_reclaim_time;
  worker_environment_ = worker_environment;
  // Moved only now, because the profiler factory above still needs it. A null runner turns the
  // blocked-worker poll off.
  service_thread_task_runner_ = std::move(service_thread_task_runner);
  worker_thread_observer_ = worker_thread_observer;
  synchronous_thread_start_for_testing_ = synchronous_thread_start_for_testing;
  // Wakes workers for sources queued before the start. With an empty queue both the desired and
  // the awake count are 0, and one idle worker is made in advance.
  BalanceAwakeWorkers(actions);
}

void ThreadGroupImpl::EnqueueTaskSource(
    AdmittedTaskSourceAndTransaction task_source_and_transaction) {
  DeferredWorkerActions actions(this);
  AutoLock auto_lock(lock_);
  AdmittedTaskSource& task_source = task_source_and_transaction.task_source;
  if (task_source->queue_position() >= 0) {
    // Another worker queued it already.
    task_source_and_transaction.transaction.Release();
    actions.ScheduleReleaseTaskSource(std::move(task_source));
    return;
  }
  // Read while the transaction still holds the source's lock, so the key is consistent with the
  // source at the time it is queued.
  const SortKey sort_key = task_source->CurrentSortKey();
  // Once queued, another worker may run and release the source.
  task_source_and_transaction.transaction.Release();
  queue_.Push(std::move(task_source), sort_key);
  BalanceAwakeWorkers(actions);
}

// Moves a queued source to the place its new key calls for. A source that is not queued, for
// example one that is running, needs no move; its current key is read when it is queued again.
// Balancing follows because a change between best-effort and foreground alters how many workers
// are wanted.
void ThreadGroupImpl::ResortTaskSource(TaskSource::Transaction transaction) {
  DeferredWorkerActions actions(this);
  {
    AutoLock auto_lock(lock_);
    TaskSource* const task_source = transaction.task_source();
    if (task_source->queue_position() >= 0) {
      queue_.Resort(task_source, task_source->CurrentSortKey());
    }
    BalanceAwakeWorkers(actions);
  }
  transaction.Release();
}

AdmittedTaskSource ThreadGroupImpl::ExtractTaskSource(TaskSource* task_source) {
  AutoLock auto_lock(lock_);
  AdmittedTaskSource removed = queue_.Remove(task_source);
  // The removed source may have been the top, and running tasks should not be asked to yield to it
  // any longer.
  RefreshMaxAllowedSortKey();
  return removed;
}

// Tells a running task whether to give up its worker. It takes no lock: it reads a published copy
// of the top key, which may be slightly stale, so the answer is a hint. A priority that may no
// longer run yields regardless of the queue.
bool ThreadGroupImpl::ShouldWorkerYield(const SortKey& sort_key) {
  if (!task_tracker_->CanRunPriority(CanRunClassOf(sort_key.priority))) {
    return true;
  }
  const uint64_t max_allowed =
      max_allowed_sort_key_.load(std::memory_order_relaxed);
  if (max_allowed == 0) {
    return false;
  }
  const int32_t max_priority = PackedPriority(max_allowed);
  if (sort_key.priority > max_priority) {
    return false;
  }
  // At equal priority a task yields only if it would still have more workers than the waiting
  // source gains. Against a waiting count of 1, a task with 3 workers yields (2 is less than 3),
  // while one with 2 stays, which avoids swapping places endlessly.
  if (sort_key.priority == max_priority &&
      PackedWorkerCount(max_allowed) + 1 >= sort_key.worker_count) {
    return false;
  }
  // One stored key makes at most one worker yield.
  const uint64_t previous =
      max_allowed_sort_key_.exchange(0, std::memory_order_relaxed);
  // If two workers read the same key, the exchange hands it to one and 0 to the other, which
  // stays. The test on the priority also means that nobody yields to a source of priority 0,
  // whatever its worker count.
  return PackedPriority(previous) != 0;
}

size_t ThreadGroupImpl::GetMaxConcurrentNonBlockedTasks() const {
  AutoLock auto_lock(lock_);
  return initial_max_tasks_;
}

size_t ThreadGroupImpl::NumberOfIdleWorkersForTesting() const {
  AutoLock auto_lock(lock_);
  return idle_workers_.Size();
}

size_t ThreadGroupImpl::NumberOfWorkersForTesting() const {
  AutoLock auto_lock(lock_);
  return workers_.size();
}

size_t ThreadGroupImpl::GetMaxTasksForTesting() const {
  AutoLock auto_lock(lock_);
  return max_tasks_;
}

size_t ThreadGroupImpl::GetMaxBestEffortTasksForTesting() const {
  AutoLock auto_lock(lock_);
  return max_best_effort_tasks_;
}

// The policy feeds into AdditionalWorkersFor, so the number of workers wanted may have changed
// with the queue untouched. Running tasks learn of a stricter policy through ShouldWorkerYield.
void ThreadGroupImpl::DidUpdateCanRunPolicy() {
  DeferredWorkerActions actions(this);
  AutoLock auto_lock(lock_);
  BalanceAwakeWorkers(actions);
}

void ThreadGroupImpl::OnShutdownStarted() {
  DeferredWorkerActions actions(this);
  AutoLock auto_lock(lock_);
  if (max_tasks_ != 0 && !join_started_) {
    // Shutdown does not wait for continue-on-shutdown tasks; they must not
    // hold back the work it does wait for.
    for (const SharedRef<WorkerThread>& worker : workers_) {
      // The cast holds because CreateAndRegisterWorker gives each worker it makes a
      // GroupWorkerDelegate.
      auto* delegate = static_cast<GroupWorkerDelegate*>(worker->delegate());
      if (delegate->IsRunningContinueOnShutdownTask()) {
        delegate->MarkRaisedForShutdown();
        delegate->RaiseLimitsForWorker();
      }
    }
    BalanceAwakeWorkers(actions);
  }
  shutdown_started_ = true;
}

// Changes the base limit without stopping running tasks; surplus workers go idle as they come back
// for work. A value above the initial limit is cut to it. With a baseline of 8 and two raises,
// max_tasks_ is 10; restricting to 3 gives 10 - 8 + 3 = 5.
void ThreadGroupImpl::RestrictMaxTasks(size_t max_tasks) {
  AutoLock auto_lock(lock_);
  const size_t new_baseline = std::min(initial_max_tasks_, max_tasks);
  // Raises made for blocked workers stay.
  max_tasks_ = max_tasks_ - max_tasks_baseline_ + new_baseline;
  max_tasks_baseline_ = new_baseline;
  RefreshMaxAllowedSortKey();
}

void ThreadGroupImpl::LiftMaxTasksRestriction() {
  // Going back to the initial limit reverses the shift and keeps the raises: from 5 with a
  // baseline of 3, an initial limit of 8 gives 5 - 3 + 8 = 10.
  RestrictMaxTasks(initial_max_tasks_);
}

void ThreadGroupImpl::IncrementMaxBestEffortTasks() {
  DeferredWorkerActions actions(this);
  AutoLock auto_lock(lock_);
  RaiseMaxBestEffortTasks();
  // Queued best-effort work may run now.
  BalanceAwakeWorkers(actions);
}

void ThreadGroupImpl::DecrementMaxBestEffortTasks() {
  AutoLock auto_lock(lock_);
  LowerMaxBestEffortTasks();
}

// Moves the queued sources on one side of `threshold` to another group, which must also be a
// ThreadGroupImpl. The two group locks are taken one after the other, not nested, so groups
// handing off to each other cannot deadlock on them.
void ThreadGroupImpl::HandOffTaskSources(int32_t threshold,
                                         HandOffDirection direction,
                                         ThreadGroup* destination) {
  CHECK(destination && destination != this);
  TaskSourceQueue moved;
  {
    AutoLock auto_lock(lock_);
    // With threshold 0 and priorities 5, 2, 0 and -1, the loop puts 5 and 2 in `kept`. The first
    // swap makes them the queue, and the second puts 0 and -1 in `moved`.
    if (direction == HandOffDirection::kAtOrBelow) {
      // The entries above the threshold stay; the rest leave with the old
      // queue.
      TaskSourceQueue kept;
      while (!queue_.IsEmpty() && queue_.TopSortKey().priority > threshold) {
        const SortKey sort_key = queue_.TopSortKey();
        kept.Push(queue_.PopTop(), sort_key);
      }
      queue_.Swap(kept);
      moved.Swap(kept);
    } else {
      while (!queue_.IsEmpty() && queue_.TopSortKey().priority >= threshold) {
        const SortKey sort_key = queue_.TopSortKey();
        moved.Push(queue_.PopTop(), sort_key);
      }
    }
    RefreshMaxAllowedSortKey();
  }
  static_cast<ThreadGroupImpl*>(destination)->TakeTaskSources(moved);
}

void ThreadGroupImpl::TakeTaskSources(TaskSourceQueue& from) {
  DeferredWorkerActions actions(this);
  AutoLock auto_lock(lock_);
  while (!from.IsEmpty()) {
    const SortKey sort_key = from.TopSortKey();
    queue_.Push(from.PopTop(), sort_key);
  }
  BalanceAwakeWorkers(actions);
}

void ThreadGroupImpl::JoinForTesting() {
  // Before the workers go: an exiting worker waits for its profiler.
  if (profiler_)
    profiler_->Shutdown();
  // A copy, because the joins must run without the lock: an exiting worker takes it in OnMainExit.
  // The flags set below keep the list stable meanwhile, as no worker is added by balancing and
  // none reclaims itself.
  std::vector<SharedRef<WorkerThread>> workers;
  {
    AutoLock auto_lock(lock_);
    // Tasks still queued die with the group, while the pool still exists.
    queue_.MarkClearOnDestroy();
    join_started_ = true;
    worker_reclaim_disallowed_ = true;
    workers = workers_;
  }
  for (const SharedRef<WorkerThread>& worker : workers) {
    worker->JoinForTesting();
  }
  // Declared outside the locked scope so that the group's references are dropped after the lock is
  // released.
  std::vector<SharedRef<WorkerThread>> released;
  {
    AutoLock auto_lock(lock_);
    idle_workers_.Clear();
    released.swap(workers_);
  }
}

void ThreadGroupImpl::NotifyProfilerOfWork(WorkerThread* worker,
                                           bool has_work) {
  if (!profiler_)
    return;
  if (has_work)
    profiler_->OnWorkerThreadActive(worker);
  else
    profiler_->OnWorkerThreadIdle(worker);
}

void ThreadGroupImpl::WaitForWorkersCleanedUpForTesting(size_t n) {
  AutoLock auto_lock(lock_);
  // The loop guards against spurious wake-ups and broadcasts for earlier workers. The count is not
  // reset here, so `n` covers all exits since the group was made.
  while (num_workers_cleaned_up_for_testing_ < n) {
    workers_cleaned_up_cv_.Wait(FROM_HERE);
  }
}

// Counts the workers that queued work of one class could use beyond those already running; 0 if
// the class may not run now.
size_t ThreadGroupImpl::AdditionalWorkersFor(bool best_effort) const {
  const size_t queued =
      best_effort ? queue_.NumBestEffort() : queue_.NumForeground();
  if (queued == 0 || !task_tracker_->CanRunPriority(
                         best_effort ? TaskPriority::kBestEffort
                                     : TaskPriority::kUserBlocking)) {
    return 0;
  }
  const bool top_is_best_effort = IsBestEffort(queue_.TopSortKey().priority);
  if (top_is_best_effort == best_effort) {
    // The top may take more than one worker.
    const size_t concurrency = queue_.TopTaskSource()->RemainingConcurrency();
    // The top source already counts once in `queued`, hence the -1. Three queued sources whose top
    // can take 4 workers give 3 + 4 - 1 = 6. One queued source with no room left would give 0, so
    // the result is held at 1 or more.
    return std::max<size_t>(1, queued + concurrency - 1);
  }
  return queued;
}

// Example: 3 foreground tasks run and 2 more workers are wanted; 1 best-effort task runs, 5 more
// are wanted and the best-effort limit is 2. Best-effort comes to 2 and the sum to 3 + 2 + 2 = 7,
// which max_tasks_ of 6 cuts to 6. Best-effort tasks already running stay counted even if their
// limit has since dropped below them.
size_t ThreadGroupImpl::DesiredAwakeWorkers() const {
  const size_t best_effort_running = num_running_best_effort_tasks_;
  const size_t foreground_running = num_running_tasks_ - best_effort_running;
  const size_t best_effort_wanted =
      std::max(best_effort_running,
               std::min(max_best_effort_tasks_,
                        best_effort_running + AdditionalWorkersFor(true)));
  const size_t desired =
      foreground_running + AdditionalWorkersFor(false) + best_effort_wanted;
  return std::min({desired, max_tasks_, kMaxNumberOfWorkers});
}

size_t ThreadGroupImpl::NumberOfAwakeWorkers() const {
  return workers_.size() - idle_workers_.Size();
}

// Brings the number of awake workers towards the desired one and must run under the lock after
// changes in the queue or the limits. With more awake than desired it wakes and stops nobody; the
// surplus goes idle by itself on finding no work.
void ThreadGroupImpl::BalanceAwakeWorkers(DeferredWorkerActions& actions) {
  if (max_tasks_ == 0 || join_started_) {
    return;
  }
  const size_t desired = DesiredAwakeWorkers();
  const size_t awake = NumberOfAwakeWorkers();
  if (awake < desired) {
    // Every woken worker balances again when it takes work, so demand is
    // met in a cascade without waking a crowd at once.
    const size_t to_wake = std::min<size_t>(desired - awake, 2);
    for (size_t i = 0; i < to_wake; ++i) {
      // Called before each take so that there is an idle worker to take, created if needed. Take
      // still returns null when the worker limits forbid a new one.
      KeepOneIdleWorker(actions);
      WorkerThread* const worker = idle_workers_.Take();
      if (!worker) {
        break;
      }
      actions.ScheduleWakeUp(worker);
    }
  } else if (awake == desired) {
    KeepOneIdleWorker(actions);
  }
  RefreshMaxAllowedSortKey();
  MaybeScheduleBlockedWorkerPoll(actions);
}

// Keeps a spare worker ready, so that the next wake-up need not wait for a thread to be created.
// It does nothing once the group has max_tasks_ workers or the fixed maximum.
void ThreadGroupImpl::KeepOneIdleWorker(DeferredWorkerActions& actions) {
  if (workers_.size() < kMaxNumberOfWorkers && idle_workers_.IsEmpty() &&
      workers_.size() < max_tasks_) {
    idle_workers_.Insert(CreateAndRegisterWorker(actions));
  }
}

WorkerThread* ThreadGroupImpl::CreateAndRegisterWorker(
    DeferredWorkerActions& actions) {
  CHECK(workers_.size() < kMaxNumberOfWorkers);
  // Judged by the list before this worker joins it. With an initial limit of 4, the first four
  // workers are permanent and a fifth, made while the limit is raised, is excess.
  const bool is_excess = workers_.size() >= initial_max_tasks_;
  SharedRef<WorkerThread> worker = MakeSharedRef<WorkerThread>(
      thread_type_hint_,
      std::make_unique<GroupWorkerDelegate>(
          tracked_ref_factory_.GetTrackedRef(), is_excess),
      task_tracker_, next_worker_sequence_number_++);
  // Listed now but started after the lock is released, so a worker can be counted, and even taken
  // from the idle set, before its thread exists.
  workers_.push_back(worker);
  actions.ScheduleStart(worker.get());
  return worker.get();
}

void ThreadGroupImpl::ReclaimWorker(WorkerThread* worker) {
  // Runs on `worker`'s own thread, which holds a reference to it.
  worker->Cleanup();
  idle_workers_.Remove(worker);
  auto it = std::find_if(
      workers_.begin(), workers_.end(),
      [worker](const SharedRef<WorkerThread>& w) { return w.get() == worker; });
  CHECK(it != workers_.end());
  // Drops the group's reference. From here on the worker no longer counts towards the limits, so
  // KeepOneIdleWorker may create a replacement.
  workers_.erase(it);
}

void ThreadGroupImpl::StartWorker(WorkerThread* worker) {
  if (worker->Start(worker_thread_observer_)) {
    if (synchronous_thread_start_for_testing_) {
      worker_started_for_testing_.Wait(FROM_HERE);
    }
    return;
  }
  // The system refused a thread: forget the worker, so that the group does
  // not count it as idle or awake. The next change of the queue tries again.
  // Released after the lock.
  SharedRef<WorkerThread> dropped;
  AutoLock auto_lock(lock_);
  idle_workers_.Remove(worker);
  auto it = std::find_if(
      workers_.begin(), workers_.end(),
      [worker](const SharedRef<WorkerThread>& w) { return w.get() == worker; });
  // The list may have changed between registration and this point, as the lock was not held, so a
  // missing worker is accepted.
  if (it != workers_.end()) {
    dropped = std::move(*it);
    workers_.erase(it);
  }
}

bool ThreadGroupImpl::IsOnIdleSet(WorkerThread* worker) const {
  // Avoids a search of the set: a worker with a last-used time is taken to be idle, and the one
  // Peek returns covers a worker that has none yet. This relies on the last-used time being null
  // while a worker is awake.
  return idle_workers_.Peek() == worker || !worker->GetLastUsedTime().is_null();
}

void ThreadGroupImpl::RefreshMaxAllowedSortKey() {
  // With a free slot the waiting source can be run by another worker, so no task has to make way:
  // at a limit of 4, three running tasks publish 0 and four publish the top key. Relaxed ordering
  // is enough, because no other data is read on the strength of this value.
  if (queue_.IsEmpty() || num_running_tasks_ < max_tasks_) {
    max_allowed_sort_key_.store(0, std::memory_order_relaxed);
    return;
  }
  max_allowed_sort_key_.store(PackSortKey(queue_.TopSortKey()),
                              std::memory_order_relaxed);
}

void ThreadGroupImpl::MaybeScheduleBlockedWorkerPoll(
    DeferredWorkerActions& actions) {
  // At most one poll is pending at a time.
  if (adjust_max_tasks_posted_ || !service_thread_task_runner_) {
    return;
  }
  const size_t best_effort_wanted = AdditionalWorkersFor(true);
  const size_t foreground_wanted = AdditionalWorkersFor(false);
  // The 1 stands for an idle worker kept ready.
  const bool best_effort_held_back =
      num_running_best_effort_tasks_ + best_effort_wanted >
          max_best_effort_tasks_ &&
      num_unresolved_best_effort_may_block_ > 0;
  // With a limit of 4, four running tasks and nothing queued, 4 + 1 exceeds 4, so one unresolved
  // blocked worker is reason to poll. With three running, 3 + 1 fits and no poll is needed.
  const bool held_back =
      num_running_tasks_ + best_effort_wanted + foreground_wanted + 1 >
          max_tasks_ &&
      num_unresolved_may_block_ > 0;
  if (best_effort_held_back || held_back) {
    adjust_max_tasks_posted_ = true;
    actions.ScheduleAdjustMaxTasks();
  }
}

void ThreadGroupImpl::ScheduleAdjustMaxTasks() {
  // The reference keeps the group's destruction waiting until the poll ran
  // or was dropped with the service thread's queue.
  service_thread_task_runner_->PostDelayedTask(
      Location("ScheduleAdjustMaxTasks",
               "base/task/thread_pool/thread_group_impl.cc", 1056),
      BindOnce(
          [](TrackedRef<ThreadGroupImpl> group) {
            group->PollBlockedWorkers();
          },
          tracked_ref_factory_.GetTrackedRef()),
      blocked_workers_poll_period_);
}

void ThreadGroupImpl::PollBlockedWorkers() {
  DeferredWorkerActions actions(this);
  AutoLock auto_lock(lock_);
  // Cleared before the balancing at the end, which would otherwise take this poll for a pending
  // one and post no successor.
  adjust_max_tasks_posted_ = false;
  const TimeTicks now = TimeTicks::Now();
  for (const SharedRef<WorkerThread>& worker : workers_) {
    auto* delegate = static_cast<GroupWorkerDelegate*>(worker->delegate());
    if (delegate->BlockedLongerThan(now, may_block_threshold_)) {
      delegate->RaiseLimitsForWorker();
    }
  }
  // Posts the next poll while unresolved blocked workers remain.
  BalanceAwakeWorkers(actions);
}

void ThreadGroupImpl::CountTaskStarted(int32_t priority) {
  ++num_running_tasks_;
  if (IsBestEffort(priority)) {
    ++num_running_best_effort_tasks_;
  }
  RefreshMaxAllowedSortKey();
}

void ThreadGroupImpl::CountTaskEnded(int32_t priority) {
  // The counters are unsigned; going below zero would wrap to a huge value and make the group look
  // full.
  CHECK(num_running_tasks_ > 0);
  --num_running_tasks_;
  if (IsBestEffort(priority)) {
    CHECK(num_running_best_effort_tasks_ > 0);
    --num_running_best_effort_tasks_;
  }
  RefreshMaxAllowedSortKey();
}

// Each raise needs one matching LowerMaxTasks, tracked by the delegate's flags. The published key
// is refreshed because a raise may free a slot and remove the need to yield.
void ThreadGroupImpl::RaiseMaxTasks() {
  ++max_tasks_;
  RefreshMaxAllowedSortKey();
}

void ThreadGroupImpl::LowerMaxTasks() {
  CHECK(max_tasks_ > 0);
  --max_tasks_;
  RefreshMaxAllowedSortKey();
}

void ThreadGroupImpl::RaiseMaxBestEffortTasks() {
  ++max_best_effort_tasks_;
  RefreshMaxAllowedSortKey();
}

void ThreadGroupImpl::LowerMaxBestEffortTasks() {
  CHECK(max_best_effort_tasks_ > 0);
  --max_best_effort_tasks_;
  RefreshMaxAllowedSortKey();
}

// Decides where a source goes after a run, with both its transaction and the group lock held.
void ThreadGroupImpl::RequeueAfterRun(
    DeferredWorkerActions& actions,
    DeferredReenqueue& reenqueue,
    AdmittedTaskSourceAndTransaction task_source) {
  TaskSource* const source = task_source.task_source.get();
  // Asked again after each run, because the priority or the thread policy may have changed while
  // the task ran.
  ThreadGroup* const destination = delegate_->GetThreadGroupForAttributes(
      source->effective_priority(), source->thread_policy());
  const bool requeue_now =
      source->ShouldRequeue(TimeTicks::Now(), &task_source.transaction);
  if (destination != this) {
    reenqueue.Schedule(std::move(task_source), destination);
  } else if (source->queue_position() >= 0 || !requeue_now) {
    task_source.transaction.Release();
    actions.ScheduleReleaseTaskSource(std::move(task_source.task_source));
  } else {
    const SortKey sort_key = source->CurrentSortKey();
    // Released before the push, as in EnqueueTaskSource, but after the sort key has been read
    // under it.
    task_source.transaction.Release();
    queue_.Push(std::move(task_source.task_source), sort_key);
  }
  BalanceAwakeWorkers(actions);
}

// Claims a run on the top source, which must exist, and returns it. BeginRun decides the outcome:
// a source that may not run is removed and nothing is returned, a saturated one leaves the queue
// with this worker, and one with room for more is returned and queued again.
AdmittedTaskSource ThreadGroupImpl::TakeTopTaskSource(
    DeferredWorkerActions& actions) {
  TaskSource* const top = queue_.TopTaskSource();
  switch (top->BeginRun()) {
    case TaskSource::RunStatus::kDisallowed:
      actions.ScheduleReleaseTaskSource(queue_.PopTop());
      return AdmittedTaskSource();
    case TaskSource::RunStatus::kAllowedSaturated:
      return queue_.PopTop();
    case TaskSource::RunStatus::kAllowedNotSaturated:
      break;
  }
  // Room for more workers: the source stays queued under a second
  // admission.
  AdmittedTaskSource again =
      task_tracker_->RegisterTaskSource(SharedRef<TaskSource>(top));
  // Popped before it is pushed again, since a source has a single queue position. If the second
  // admission was refused, this worker still runs the source but no other is invited.
  AdmittedTaskSource taken = queue_.PopTop();
  if (again) {
    // The key is read anew after BeginRun, so the source is placed by its present state and not by
    // the key it was queued under. `taken` keeps `top` alive here.
    queue_.Push(std::move(again), top->CurrentSortKey());
  }
  return taken;
}

}  // namespace base::internal
