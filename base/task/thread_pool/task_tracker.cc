/*
 * Decides which tasks may be posted and run as shutdown proceeds, runs them inside the scopes they
 * need, and lets callers wait for shutdown or for all work to finish. A source is registered,
 * passed to RunAndPopNextTask once per task and unregistered at the end. One atomic, `state_`,
 * joins the shutdown flag with a count of the items that shutdown must wait for, so both can be
 * read and changed in one step. StartShutdown has to come before CompleteShutdown. Where both
 * locks are held, `flush_lock_` is taken before `shutdown_lock_`.
 */
#include "base/task/thread_pool/task_tracker.h"

#include <utility>

#include "base/check.h"
#include "base/command_line.h"
#include "base/logging.h"
#include "base/task/block_shutdown_fizzle_scope.h"
#include "base/task/current_task_runner.h"
#include "base/threading/sequence_local_storage_map.h"
#include "base/threading/sequence_token.h"
#include "base/threading/thread_restrictions.h"
#include "base/trace_event/trace_event.h"

namespace base::internal {

namespace {

// `state_` keeps the shutdown flag in bit 0 and counts blocking items in steps of 2. Two items
// make 4, shutdown turns that into 5, the first item to end leaves 3, and the decrement that finds
// 3 belongs to the last item and signals.
constexpr int32_t kShutdownStartedBit = 1;
constexpr int32_t kBlockingItemStep = 2;
// Shutdown started with one blocking item left.
constexpr int32_t kLastBlockingItemAfterShutdown =
    kShutdownStartedBit + kBlockingItemStep;

constexpr char kTaskTrackerFile[] = "base/task/thread_pool/task_tracker.cc";

bool ReadLogBestEffortTasksSwitch() {
  return CommandLine::HasCurrent() &&
         CommandLine::Current()->HasSwitch("log-best-effort-tasks");
}

// Keeps its own marker on the stack so a crash report shows which kind of
// task was running.
[[gnu::noinline]] void RunMarked(void (*run)(TaskAnnotator&, PoolTask&),
                                 TaskAnnotator& annotator,
                                 PoolTask& task,
                                 int marker) {
  // Volatile, so the marker is really written to this frame and not optimised away.
  volatile int frame_marker = marker;
  run(annotator, task);
  (void)frame_marker;
}

void RunWithSlice(TaskAnnotator& annotator, PoolTask& task) {
  TRACE_EVENT("base", "ThreadPool_RunTask", task.posted_from);
  annotator.RunTask("ThreadPool_RunTask", task);
}

}  // namespace

TaskTracker::TaskTracker()
    : log_best_effort_tasks_(ReadLogBestEffortTasksSwitch()),
      state_(std::make_unique<std::atomic<int32_t>>(0)),
      flush_cv_(&flush_lock_),
      tracked_ref_factory_(this) {}

TaskTracker::~TaskTracker() = default;

bool TaskTracker::WillPostTask(PoolTask* task,
                               TaskShutdownBehaviour shutdown_behaviour) {
  CHECK(!task->callback.is_null());
  task->sequence_num =
      num_tasks_posted_.fetch_add(1, std::memory_order_relaxed);
  if (HasShutdownStarted()) {
    // Once shutdown has begun, an immediate block-shutdown task posted outside a fizzle scope is
    // the one kind that gets through. RunTask opens such a scope around continue-on-shutdown
    // tasks, so whatever they post from then on is refused.
    if (shutdown_behaviour != TaskShutdownBehaviour::kBlockShutdown ||
        !task->delayed_run_time.is_null() || BlockShutdownFizzleCount() > 0) {
      return false;
    }
    // Orders this post after StartShutdown has finished.
    AutoLock lock(shutdown_lock_);
  }
  task_annotator_.WillQueueTask("ThreadPool_PostTask", *task);
  return true;
}

bool TaskTracker::WillPostTaskNow(const PoolTask& task, TaskPriority priority) {
  // A delayed task whose time came after shutdown began is dropped.
  if (!task.delayed_run_time.is_null() && HasShutdownStarted()) {
    return false;
  }
  if (priority == TaskPriority::kBestEffort && log_best_effort_tasks_ &&
      logging::ShouldLog(logging::LOGGING_INFO)) {
    logging::LogMessage(kTaskTrackerFile, 335, logging::LOGGING_INFO).stream()
        << task.posted_from.ToString();
  }
  return true;
}

AdmittedTaskSource TaskTracker::RegisterTaskSource(
    SharedRef<TaskSource> task_source) {
  CHECK(task_source);
  if (task_source->shutdown_behaviour() ==
      TaskShutdownBehaviour::kBlockShutdown) {
    // Adding and reading the old value in one atomic step means that either StartShutdown finds
    // this item in the count or this call finds the shutdown bit.
    const int32_t old =
        state_->fetch_add(kBlockingItemStep, std::memory_order_acq_rel);
    if (old & kShutdownStartedBit) {
      AutoLock lock(shutdown_lock_);
    }
  } else if (HasShutdownStarted()) {
    return AdmittedTaskSource();
  }
  num_incomplete_task_sources_.fetch_add(1, std::memory_order_relaxed);
  return AdmittedTaskSource(std::move(task_source), this);
}

SharedRef<TaskSource> TaskTracker::UnregisterTaskSource(
    SharedRef<TaskSource> task_source) {
  if (task_source->shutdown_behaviour() ==
      TaskShutdownBehaviour::kBlockShutdown) {
    DecrementBlockingItems();
  }
  if (num_incomplete_task_sources_.fetch_sub(1, std::memory_order_acq_rel) ==
      1) {
    {
      // FlushForTesting tests the count and begins to wait under this lock, so taking it here
      // keeps the broadcast from falling between the two. It must be released before
      // RunFlushCallbacks, which takes it again.
      AutoLock lock(flush_lock_);
      flush_cv_.Broadcast();
    }
    RunFlushCallbacks();
  }
  return task_source;
}

void TaskTracker::DecrementBlockingItems() {
  const int32_t old =
      state_->fetch_sub(kBlockingItemStep, std::memory_order_acq_rel);
  if (old == kLastBlockingItemAfterShutdown) {
    AutoLock lock(shutdown_lock_);
    CHECK(shutdown_event_);
    shutdown_event_->Signal();
  }
}

void TaskTracker::RunFlushCallbacks() {
  std::vector<OnceClosure> callbacks;
  {
    AutoLock lock(flush_lock_);
    // Swapping the list out gives each callback to one thread and runs it without the lock, so a
    // callback may itself call FlushAsyncForTesting.
    callbacks.swap(flush_callbacks_);
  }
  for (OnceClosure& callback : callbacks) {
    std::move(callback).Run();
    callback.Reset();
  }
}

AdmittedTaskSource TaskTracker::RunAndPopNextTask(
    AdmittedTaskSource task_source) {
  CHECK(task_source);
  const TaskShutdownBehaviour behaviour = task_source->shutdown_behaviour();
  bool can_run = false;
  switch (behaviour) {
    case TaskShutdownBehaviour::kSkipOnShutdown: {
      // A running skip-on-shutdown task blocks shutdown.
      const int32_t old =
          state_->fetch_add(kBlockingItemStep, std::memory_order_acq_rel);
      // The step just added must be undone through DecrementBlockingItems, since it may have
      // hidden the end of the last item. From 3 it makes 5; a block-shutdown item that ends then
      // leaves 3 without a signal, and this decrement finds 3 and signals.
      if (old & kShutdownStartedBit) {
        DecrementBlockingItems();
      } else {
        can_run = true;
      }
      break;
    }
    case TaskShutdownBehaviour::kBlockShutdown:
      can_run = true;
      break;
    case TaskShutdownBehaviour::kContinueOnShutdown:
      // Not counted as a blocking item, so shutdown may begin and complete while such a task runs.
      can_run = !HasShutdownStarted();
      break;
    default:
      ImmediateCrash();
  }

  std::optional<PoolTask> task;
  TaskAttributes attributes;
  {
    TaskSource::Transaction transaction = task_source->BeginTransaction();
    // A source that may not run gives up its tasks in one clear task. That still goes through
    // RunTask, so the bound objects die inside the scopes of their source.
    task = can_run ? task_source->TakeNextTask(&transaction)
                   : task_source->Clear(&transaction);
    attributes = transaction.attributes();
  }

  if (task) {
    if (!task->delayed_run_time.is_null() && HasShutdownStarted()) {
      // Shutdown may have begun since the task was queued. The late delayed task is replaced by a
      // no-op one, which still passes through RunTask.
      task->callback = MakeNoOpTask(std::move(task->callback));
    }
    RunTask(std::move(*task), task_source.get(), attributes);
  }

  if (can_run && behaviour == TaskShutdownBehaviour::kSkipOnShutdown) {
    // Must follow RunTask, or shutdown could complete while the task is still running.
    DecrementBlockingItems();
  }

  // True means that more work waits, so the caller gets the source back to queue it again.
  if (task_source->FinishRun()) {
    return task_source;
  }
  task_source.Reset();
  return AdmittedTaskSource();
}

void TaskTracker::RunTask(PoolTask task,
                          TaskSource* task_source,
                          const TaskAttributes& attributes) {
  const ExecutionEnvironment environment =
      task_source->ExecutionEnvironmentOf();
  const TaskShutdownBehaviour behaviour = task_source->shutdown_behaviour();
  const bool continue_on_shutdown =
      behaviour == TaskShutdownBehaviour::kContinueOnShutdown;

  std::optional<ScopedDisallowSingleton> disallow_singleton;
  std::optional<BlockShutdownFizzleScope> fizzle;
  if (continue_on_shutdown) {
    disallow_singleton.emplace();
    fizzle.emplace();
  }
  std::optional<ScopedDisallowBlocking> disallow_blocking;
  if (!attributes.may_block()) {
    disallow_blocking.emplace();
  }
  std::optional<ScopedDisallowBaseSyncPrimitives> disallow_sync;
  if (!attributes.with_base_sync_primitives()) {
    disallow_sync.emplace();
  }
  {
    TaskScope task_scope(environment.token,
                         task_source->execution_mode() ==
                             TaskSourceExecutionMode::kSingleThread);
    TaskPriorityScope priority_scope(attributes.priority());
    ContextPriorityScope context_priority_scope(*task_source);

    // A source without storage of its own gets a map that lasts for this one task. It is declared
    // before `storage_scope`, so it outlives the scope that points to it.
    std::optional<SequenceLocalStorageMap> own_storage;
    SequenceLocalStorageMap* storage = environment.sequence_local_storage;
    if (!storage) {
      storage = &own_storage.emplace();
    }
    ScopedThreadLocalSet storage_scope(storage);

    std::optional<SequencedRunnerScope> sequenced_scope;
    std::optional<SingleThreadRunnerScope> single_thread_scope;
    if (environment.sequenced_task_runner) {
      sequenced_scope.emplace(
          SharedRef<SequenceTaskRunner>(environment.sequenced_task_runner));
    } else if (environment.single_thread_task_runner) {
      single_thread_scope.emplace(SharedRef<SingleThreadTaskRunner>(
          environment.single_thread_task_runner));
    }

    switch (behaviour) {
      case TaskShutdownBehaviour::kContinueOnShutdown:
        RunContinueOnShutdown(task);
        break;
      case TaskShutdownBehaviour::kSkipOnShutdown:
        RunSkipOnShutdown(task);
        break;
      case TaskShutdownBehaviour::kBlockShutdown:
        RunBlockShutdown(task);
        break;
    }
    // The callback and its bound objects die while the scopes are in place.
    task.callback.Reset();
  }
}

void TaskTracker::RunContinueOnShutdown(PoolTask& task) {
  RunMarked(&RunWithSlice, task_annotator_, task, 0xC0);
}

void TaskTracker::RunSkipOnShutdown(PoolTask& task) {
  RunMarked(&RunWithSlice, task_annotator_, task, 0x5C);
}

void TaskTracker::RunBlockShutdown(PoolTask& task) {
  RunMarked(&RunWithSlice, task_annotator_, task, 0xB5);
}

bool TaskTracker::CanRunPriority(TaskPriority priority) const {
  switch (can_run_policy()) {
    case CanRunPolicy::kAll:
      return true;
    case CanRunPolicy::kForegroundOnly:
      return priority > TaskPriority::kBestEffort;
    case CanRunPolicy::kNone:
      return false;
  }
  return false;
}

void TaskTracker::SetCanRunPolicy(CanRunPolicy policy) {
  can_run_policy_.exchange(policy, std::memory_order_relaxed);
}

bool TaskTracker::HasShutdownStarted() const {
  return (state_->load(std::memory_order_acquire) & kShutdownStartedBit) != 0;
}

bool TaskTracker::IsShutdownComplete() const {
  AutoLock lock(shutdown_lock_);
  return shutdown_event_ && shutdown_event_->IsSignaled();
}

void TaskTracker::StartShutdown() {
  AutoLock lock(shutdown_lock_);
  // The event has to exist before the bit is set, because DecrementBlockingItems checks for it
  // once it finds the bit.
  shutdown_event_ = std::make_unique<WaitableEvent>(
      WaitableEvent::ResetPolicy::kManual,
      WaitableEvent::InitialState::kNotSignaled);
  int32_t old = state_->load(std::memory_order_relaxed);
  while (!state_->compare_exchange_weak(old, old | kShutdownStartedBit,
                                        std::memory_order_acq_rel)) {
  }
  // A failed exchange reloads `old`, so this is the exact value the bit was added to. Below 2
  // there was no blocking item to wait for; with 4, the signal is left to the end of the last
  // item.
  if (old < kBlockingItemStep) {
    shutdown_event_->Signal();
  }
}

void TaskTracker::CompleteShutdown() {
  ScopedAllowBaseSyncPrimitives allow_wait;
  WaitableEvent* event = nullptr;
  {
    AutoLock lock(shutdown_lock_);
    CHECK(shutdown_event_);
    // Just the pointer is taken under the lock. Waiting with the lock held would block
    // DecrementBlockingItems, which needs it to signal.
    event = shutdown_event_.get();
  }
  event->Wait(Location("CompleteShutdown", kTaskTrackerFile, 247));
  {
    AutoLock lock(flush_lock_);
    // A completed shutdown ends a flush even if sources are still registered, so its waiters are
    // woken here too.
    flush_cv_.Broadcast();
  }
  RunFlushCallbacks();
}

void TaskTracker::FlushForTesting() {
  ScopedAllowBaseSyncPrimitives allow_wait;
  AutoLock lock(flush_lock_);
  while (num_incomplete_task_sources_.load(std::memory_order_acquire) != 0 &&
         !IsShutdownComplete()) {
    flush_cv_.Wait(Location("FlushForTesting", kTaskTrackerFile, 264));
  }
}

void TaskTracker::FlushAsyncForTesting(OnceClosure callback) {
  {
    AutoLock lock(flush_lock_);
    // Stored before the count is read. In the opposite order the last source could unregister in
    // between and leave the callback stranded. With nothing pending, the callback may run on this
    // thread before the call returns.
    flush_callbacks_.push_back(std::move(callback));
  }
  if (num_incomplete_task_sources_.load(std::memory_order_acquire) == 0 ||
      IsShutdownComplete()) {
    RunFlushCallbacks();
  }
}

}  // namespace base::internal
