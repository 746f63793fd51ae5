/*
 * Runs tasks that must stay on one thread, on workers that are either dedicated to one runner or
 * shared between runners with like attributes. A post passes the task tracker, waits in the
 * delayed task manager if it has a run time, then joins its runner's sequence. A sequence that
 * needs queuing goes into the worker's own queue, and the worker is woken if it was marked asleep
 * and the work may run. COM workers also turn Windows messages into tasks. The manager lists the
 * workers under its lock_, while runners reach it by raw pointer after checking a global flag.
 */
#include "base/task/thread_pool/pooled_single_thread_task_runner_manager.h"

#include <windows.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/check.h"
#include "base/debug/crash_logging.h"
#include "base/feature_list.h"
#include "base/features.h"
#include "base/functional/bind.h"
#include "base/immediate_crash.h"
#include "base/task/thread_pool/delayed_task_manager.h"
#include "base/task/thread_pool/task.h"
#include "base/task/thread_pool/task_source.h"
#include "base/task/thread_pool/task_source_queue.h"
#include "base/task/thread_pool/task_tracker.h"
#include "base/task/thread_pool/worker_thread.h"
#include "base/threading/platform_thread.h"
#include "base/win/com_apartment_scope.h"

namespace base::internal {

namespace {

// Global rather than a member, so that a runner can ask about the manager without touching an
// object that may be gone.
std::atomic<bool> g_manager_is_alive{false};
std::atomic<bool> g_utility_environment_in_use{false};

struct Environment {
  const char* name;
  ThreadType thread_type;
};

// EnvironmentIndexFor returns plain indexes into this table, so the order is fixed: pairs of
// foreground, utility and background, with the blocking variant at the odd index. The name becomes
// the end of the worker's thread name.
constexpr Environment kEnvironments[] = {
    {"Foreground", ThreadType::kDefault},
    {"ForegroundBlocking", ThreadType::kDefault},
    {"Utility", ThreadType::kUtility},
    {"UtilityBlocking", ThreadType::kUtility},
    {"Background", ThreadType::kBackground},
    {"BackgroundBlocking", ThreadType::kBackground},
};

constexpr char kManagerFile[] =
    "base/task/thread_pool/pooled_single_thread_task_runner_manager.cc";

// The priority class a queue entry of effective priority `priority` runs
// under.
TaskPriority PriorityClassOf(int32_t priority) {
  return priority == 0 ? TaskPriority::kBestEffort
                       : TaskPriority::kUserBlocking;
}

}  // namespace

// The delegate of a plain single-thread worker: a queue of its runners'
// sequences and whether the worker is awake.
class PooledSingleThreadTaskRunnerManager::SingleThreadWorkerDelegate
    : public WorkerDelegate {
 public:
  SingleThreadWorkerDelegate(std::string thread_name,
                             WorkerThreadLabel label,
                             TrackedRef<TaskTracker> task_tracker)
      : task_tracker_(std::move(task_tracker)),
        thread_name_(std::move(thread_name)),
        label_(label) {}

  WorkerThreadLabel GetThreadLabel() const override { return label_; }

  // Runs on the worker's own thread. Until the id is stored here, RunsTasksOnCurrentThread answers
  // false for every caller.
  void OnMainEntry(WorkerThread*) override {
    thread_id_.store(PlatformThread::CurrentThreadId(),
                     std::memory_order_release);
    PlatformThread::SetThreadName(thread_name_);
  }

  AdmittedTaskSource FetchWork(WorkerThread*) override {
    AutoLock lock(lock_);
    return FetchWorkLocked();
  }

  AdmittedTaskSource ExchangeTaskSource(AdmittedTaskSource task_source,
                                        WorkerThread*) override {
    Requeue(std::move(task_source));
    AutoLock lock(lock_);
    return FetchWorkLocked();
  }

  // Never reclaimed: sleeps until woken.
  TimeDelta GetSleepTimeout() override { return TimeDelta::Max(); }

  // Queues a sequence that became non-empty and wakes the worker when its
  // work may run. The transaction ends before the sequence is queued.
  void PushSequenceAndWakeUp(AdmittedTaskSource sequence,
                             TaskSource::Transaction transaction,
                             WorkerThread* worker) {
    bool wake_up = false;
    {
      // The caller's transaction already holds the sequence, so lock_ is taken second, the same
      // order as in Requeue. Taking them the other way round in one place could deadlock.
      AutoLock lock(lock_);
      const SortKey key = sequence->CurrentSortKey();
      transaction.Release();
      queue_.Push(std::move(sequence), key);
      wake_up = MarkAwakeIfWorkMayRunLocked();
    }
    // The decision is made under lock_ but the signal is sent after it is released, so the woken
    // worker does not run straight into a lock that is still held.
    if (wake_up) {
      worker->WakeUp();
    }
  }

  // Work that was queued while its priority was not allowed to run caused no wake-up, so the
  // worker has to be checked again when the policy changes.
  void DidUpdateCanRunPolicy(WorkerThread* worker) {
    bool wake_up = false;
    {
      AutoLock lock(lock_);
      wake_up = MarkAwakeIfWorkMayRunLocked();
    }
    if (wake_up) {
      worker->WakeUp();
    }
  }

  // Destroys the queued work now (the worker is joined).
  void ClearQueue() {
    // Declared outside the locked block so that the tasks are destroyed after lock_ is released.
    // Destroying a task can run arbitrary destructors, and one that came back to this delegate
    // would otherwise deadlock.
    TaskSourceQueue queue;
    {
      AutoLock lock(lock_);
      queue.Swap(queue_);
    }
    queue.MarkClearOnDestroy();
  }

  bool RunsTasksOnCurrentThread() const {
    const PlatformThreadId id = thread_id_.load(std::memory_order_acquire);
    return id != kInvalidThreadId && id == PlatformThread::CurrentThreadId();
  }

 protected:
  // Needs lock_ held. Only the top entry is examined; if it may not run, the worker gets nothing.
  // Clearing awake_ in the same locked section as the check means that a later push sees a
  // sleeping worker and signals it.
  AdmittedTaskSource FetchWorkLocked() {
    if (queue_.IsEmpty() || !task_tracker_->CanRunPriority(PriorityClassOf(
                                queue_.TopSortKey().priority))) {
      awake_ = false;
      return AdmittedTaskSource();
    }
    AdmittedTaskSource task_source = queue_.PopTop();
    task_source->BeginRun();
    return task_source;
  }

  // Puts back a source that came back from a run, and drops wake-ups
  // signalled while it ran. The source's lock comes before ours.
  void Requeue(AdmittedTaskSource task_source) {
    // Optional because a worker may come back without a source, in which case only the event is
    // reset. It is declared before the lock so that the source is held first.
    std::optional<TaskSource::Transaction> transaction;
    if (task_source) {
      transaction.emplace(task_source->BeginTransaction());
      // The answer does not matter: a sequence always goes back.
      task_source->ShouldRequeue(TimeTicks::Now(), &*transaction);
    }
    AutoLock lock(lock_);
    if (task_source) {
      const SortKey key = task_source->CurrentSortKey();
      transaction->Release();
      queue_.Push(std::move(task_source), key);
    }
    // Both ExchangeTaskSource overrides look for work right after this call, so a signal left from
    // before would mainly cause an extra wake-up.
    wake_up_event().Reset();
  }

  // Needs lock_ held. Returns true only on the change from asleep to awake, so one sleeping period
  // gets one signal from here. With two pushes in a row to a sleeping worker, the first sets
  // awake_ and returns true, and the second finds it set and returns false.
  bool MarkAwakeIfWorkMayRunLocked() {
    if (awake_ || queue_.IsEmpty() ||
        !task_tracker_->CanRunPriority(
            PriorityClassOf(queue_.TopSortKey().priority))) {
      return false;
    }
    awake_ = true;
    return true;
  }

  // Guards awake_ and queue_, and get_work_first_ in the COM delegate.
  Lock lock_;
  // Starts false so that the first runnable push signals the worker.
  bool awake_ = false;
  const TrackedRef<TaskTracker> task_tracker_;

 private:
  const std::string thread_name_;
  const WorkerThreadLabel label_;
  // Written by the worker and read from other threads without lock_, hence atomic; the release
  // store pairs with the acquire load in RunsTasksOnCurrentThread.
  std::atomic<PlatformThreadId> thread_id_{kInvalidThreadId};
  TaskSourceQueue queue_;
};

// A single-thread worker in a COM single-threaded apartment that takes
// tasks and Windows messages in turn.
class PooledSingleThreadTaskRunnerManager::ComStaWorkerDelegate
    : public SingleThreadWorkerDelegate {
 public:
  // Messages get a sequence of their own, with no runner behind it. Its shutdown behaviour matches
  // the one passed to WillPostTask for each message, and the two should be changed together.
  ComStaWorkerDelegate(std::string thread_name,
                       WorkerThreadLabel label,
                       TrackedRef<TaskTracker> task_tracker)
      : SingleThreadWorkerDelegate(std::move(thread_name),
                                   label,
                                   std::move(task_tracker)),
        message_pump_sequence_(MakeSharedRef<Sequence>(
            TaskAttributes()
                .WithPriority(TaskPriority::kUserBlocking)
                .WithShutdownBehaviour(TaskShutdownBehaviour::kSkipOnShutdown)
                .MayBlock(),
            nullptr,
            TaskSourceExecutionMode::kParallel,
            static_cast<int32_t>(TaskPriority::kUserBlocking),
            false)) {}

  // COM apartments belong to a thread, so the apartment is entered here on the worker itself and
  // not in the constructor, which runs on the creating thread.
  void OnMainEntry(WorkerThread* worker) override {
    SingleThreadWorkerDelegate::OnMainEntry(worker);
    com_scope_.emplace(win::ComApartmentScope::Apartment::kSingleThreaded);
    if (!com_scope_->Succeeded()) {
      // The result is recorded before the crash so that it ends up in the report. It is written as
      // a signed decimal: 0x80010106, for example, appears as -2147417850.
      static debug::CrashKeyString* const key = debug::AllocateCrashKey(
          "WorkerThreadCOMDelegate-hr", debug::CrashKeySize::Size32);
      debug::SetCrashKey(
          key, std::to_string(static_cast<int32_t>(com_scope_->hr())));
      ImmediateCrash();
    }
  }

  AdmittedTaskSource FetchWork(WorkerThread*) override {
    return GetWorkFromWindowsMessageQueue();
  }

  AdmittedTaskSource ExchangeTaskSource(AdmittedTaskSource task_source,
                                        WorkerThread*) override {
    Requeue(std::move(task_source));
    return GetWorkFromWindowsMessageQueue();
  }

  // Waits for the wake-up event and for window messages together, since a thread that owns an
  // apartment must keep serving messages while it has no tasks.
  void WaitForWork() override {
    const TimeDelta timeout = GetSleepTimeout();
    DWORD milliseconds = INFINITE;
    if (!timeout.is_max()) {
      const int64_t ms = timeout.InMilliseconds();
      // INFINITE is the largest DWORD, so a finite timeout has to stay below it or it would turn
      // into an endless wait. A timeout of 30 seconds passes as 30000.
      CHECK(ms >= 0 && ms < static_cast<int64_t>(INFINITE));
      milliseconds = static_cast<DWORD>(ms);
    }
    HANDLE event = wake_up_event().handle();
    // Any input message ends the wait too.
    ::MsgWaitForMultipleObjectsEx(1, &event, milliseconds,
                                  QS_ALLINPUT | QS_TOUCH | QS_POINTER, 0);
  }

  // Leaves the apartment on the thread that entered it, as COM requires; leaving it to the
  // delegate's destructor could do this on another thread.
  void OnMainExit(WorkerThread*) override { com_scope_.reset(); }

 private:
  // After a message the next call prefers a task; after a task, a message.
  AdmittedTaskSource GetWorkFromWindowsMessageQueue() {
    {
      AutoLock lock(lock_);
      awake_ = true;
      // With both tasks and messages waiting, the turns go like this: the flag is true, so a task
      // is taken and the flag turns false; the next call skips this block, takes a message and
      // turns the flag true again. Neither side can starve the other.
      if (get_work_first_) {
        AdmittedTaskSource work = FetchWorkLocked();
        if (work) {
          get_work_first_ = false;
          return work;
        }
        awake_ = true;
      }
    }
    AdmittedTaskSource message_work;
    MSG msg;
    // Called without lock_, because PeekMessageW also delivers messages sent from other threads. A
    // window procedure run that way may post to this same worker, which needs lock_.
    if (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE) != FALSE) {
      // The message is only wrapped here and is dispatched when the worker runs the task, on this
      // same thread. MSG is bound by value because the local is gone by then.
      PoolTask task = MakePoolTask(
          Location("GetWorkFromWindowsMessageQueue", kManagerFile, 426),
          BindOnce(
              [](MSG msg) {
                ::TranslateMessage(&msg);
                ::DispatchMessageW(&msg);
              },
              msg),
          TimeTicks::Now(), TimeDelta());
      // The message has already been taken off the Windows queue, so one that the tracker refuses
      // is not seen again.
      if (task_tracker_->WillPostTask(&task,
                                      TaskShutdownBehaviour::kSkipOnShutdown)) {
        Sequence::Transaction transaction =
            message_pump_sequence_->BeginTransaction();
        message_work =
            task_tracker_->RegisterTaskSource(message_pump_sequence_);
        if (message_work) {
          transaction.PushTask(std::move(task));
          // FetchWorkLocked does this for queued sources; this one goes straight to the worker, so
          // it has to be done here.
          message_work->BeginRun();
        }
      } else {
        LeakRefusedTask(std::move(task));
      }
    }
    AutoLock lock(lock_);
    if (message_work) {
      get_work_first_ = true;
      return message_work;
    }
    if (get_work_first_) {
      awake_ = false;
      return AdmittedTaskSource();
    }
    // No message was found on a message turn, so a task is taken instead. The flag stays false,
    // and the next call looks for a message first again.
    return FetchWorkLocked();
  }

  bool get_work_first_ = true;
  const SharedRef<Sequence> message_pump_sequence_;
  std::optional<win::ComApartmentScope> com_scope_;
};

// A runner whose tasks all run on one pool thread.
class PooledSingleThreadTaskRunnerManager::PooledSingleThreadTaskRunner
    : public SingleThreadTaskRunner {
 public:
  PooledSingleThreadTaskRunner(PooledSingleThreadTaskRunnerManager* manager,
                               const TaskAttributes& attributes,
                               SharedRef<WorkerThread> worker,
                               SingleThreadTaskRunnerThreadMode thread_mode,
                               int32_t context_priority,
                               bool inherit)
      : manager_(manager),
        worker_(std::move(worker)),
        thread_mode_(thread_mode),
        sequence_(
            MakeSharedRef<Sequence>(attributes,
                                    this,
                                    TaskSourceExecutionMode::kSingleThread,
                                    context_priority,
                                    inherit)) {}

  bool PostDelayedTask(const Location& from_here,
                       OnceClosure task,
                       TimeDelta delay) override {
    if (!IsAlive()) {
      return false;
    }
    return PostPoolTask(
        MakePoolTask(from_here, std::move(task), TimeTicks::Now(), delay));
  }

  bool PostNonNestableDelayedTask(const Location& from_here,
                                  OnceClosure task,
                                  TimeDelta delay) override {
    // A pool thread runs no nested loops.
    return PostDelayedTask(from_here, std::move(task), delay);
  }

  bool PostDelayedTaskAt(const Location& from_here,
                         OnceClosure task,
                         TimeTicks run_time,
                         RunTimePolicy delay_policy) override {
    if (!IsAlive()) {
      return false;
    }
    return PostPoolTask(MakePoolTaskAt(
        from_here, std::move(task), TimeTicks::Now(), run_time, delay_policy));
  }

  // Compares threads, not sequences, so two runners that share a worker both answer true inside
  // each other's tasks.
  bool RunsTasksInCurrentSequence() const override {
    return IsAlive() && delegate()->RunsTasksOnCurrentThread();
  }

 private:
  // A dedicated worker serves this runner alone and is given up with it. A shared worker may have
  // other runners, so it stays with the manager.
  ~PooledSingleThreadTaskRunner() override {
    if (thread_mode_ == SingleThreadTaskRunnerThreadMode::kDedicated &&
        IsAlive()) {
      manager_->UnregisterWorkerThread(worker_.get());
    }
  }

  // The cast holds because CreateTaskRunnerImpl gives its workers either this delegate or the COM
  // one derived from it.
  SingleThreadWorkerDelegate* delegate() const {
    return static_cast<SingleThreadWorkerDelegate*>(worker_->delegate());
  }

  // For a delayed task, true means only that it was accepted for waiting. If the push is refused
  // once the delay is over, nobody is told.
  bool PostPoolTask(PoolTask task) {
    TaskTracker* tracker = manager_->task_tracker_.get();
    if (!tracker->WillPostTask(&task, sequence_->shutdown_behaviour())) {
      LeakRefusedTask(std::move(task));
      return false;
    }
    if (!task.delayed_run_time.is_null()) {
      // The callback holds a reference to the runner, which keeps the runner, its sequence and a
      // dedicated worker until the delay has passed. The manager may be gone by then, so it is
      // checked again before the push.
      manager_->delayed_task_manager_->AddDelayedTask(
          std::move(task),
          BindOnce(
              [](SharedRef<PooledSingleThreadTaskRunner> runner,
                 PoolTask task) {
                if (IsAlive()) {
                  runner->PushToSingleThreadWorker(std::move(task));
                }
              },
              SharedRef<PooledSingleThreadTaskRunner>(this)));
      return true;
    }
    return PushToSingleThreadWorker(std::move(task));
  }

  bool PushToSingleThreadWorker(PoolTask task) {
    TaskTracker* tracker = manager_->task_tracker_.get();
    Sequence::Transaction transaction = sequence_->BeginTransaction();
    // Asked before the sequence is marked, so a refusal leaves it as it
    // was.
    if (!tracker->WillPostTaskNow(task, sequence_->priority_unsafe())) {
      LeakRefusedTask(std::move(task));
      return false;
    }
    AdmittedTaskSource admitted;
    // When this returns false the sequence is neither registered nor pushed again, and the task
    // simply joins it.
    if (transaction.MarkQueued()) {
      admitted = tracker->RegisterTaskSource(sequence_);
      if (!admitted) {
        LeakRefusedTask(std::move(task));
        return false;
      }
    }
    // The task goes in before the sequence reaches the worker's queue, so the worker cannot pop a
    // sequence that still lacks it. The transaction then moves into the push, which ends it.
    transaction.PushTask(std::move(task));
    if (admitted) {
      delegate()->PushSequenceAndWakeUp(std::move(admitted),
                                        std::move(transaction), worker_.get());
    }
    return true;
  }

  PooledSingleThreadTaskRunnerManager* const manager_;
  const SharedRef<WorkerThread> worker_;
  const SingleThreadTaskRunnerThreadMode thread_mode_;
  const SharedRef<Sequence> sequence_;
};

PooledSingleThreadTaskRunnerManager::PooledSingleThreadTaskRunnerManager(
    TrackedRef<TaskTracker> task_tracker,
    DelayedTaskManager* delayed_task_manager)
    : task_tracker_(std::move(task_tracker)),
      delayed_task_manager_(delayed_task_manager) {
  // A second manager alive at the same time fails here, since the flag can describe only one.
  CHECK(!g_manager_is_alive.exchange(true));
}

PooledSingleThreadTaskRunnerManager::~PooledSingleThreadTaskRunnerManager() {
  // Cleared before the workers are released, so that runners destroyed from here on no longer call
  // back into the manager.
  g_manager_is_alive.store(false);
  g_utility_environment_in_use.store(false);
  // Swapped out under the lock but released at the end of the function, when lock_ is free again.
  std::vector<SharedRef<WorkerThread>> workers;
  {
    AutoLock lock(lock_);
    workers.swap(workers_);
  }
}

bool PooledSingleThreadTaskRunnerManager::IsAlive() {
  return g_manager_is_alive.load(std::memory_order_acquire);
}

void PooledSingleThreadTaskRunnerManager::Start(
    WorkerThreadObserver* worker_thread_observer) {
  worker_thread_observer_ = worker_thread_observer;
  g_utility_environment_in_use.store(
      FeatureList::IsEnabled(features::kUseUtilityThreadGroup));
  std::vector<SharedRef<WorkerThread>> workers;
  {
    // Setting started_ and copying the list in one locked section means that each worker is
    // started once: it is either in this copy, or its creator sees started_ set and starts it.
    AutoLock lock(lock_);
    started_ = true;
    inherit_importance_ =
        FeatureList::IsEnabled(features::kInheritTaskImportanceByDefault);
    workers = workers_;
  }
  for (const SharedRef<WorkerThread>& worker : workers) {
    worker->Start(worker_thread_observer_);
  }
}

void PooledSingleThreadTaskRunnerManager::DidUpdateCanRunPolicy() {
  std::vector<SharedRef<WorkerThread>> workers;
  {
    AutoLock lock(lock_);
    if (!started_) {
      return;
    }
    workers = workers_;
  }
  // The copy holds references, so the workers stay alive although lock_ is not held while they are
  // woken.
  for (const SharedRef<WorkerThread>& worker : workers) {
    static_cast<SingleThreadWorkerDelegate*>(worker->delegate())
        ->DidUpdateCanRunPolicy(worker.get());
  }
}

SharedRef<SingleThreadTaskRunner>
PooledSingleThreadTaskRunnerManager::CreateSingleThreadTaskRunner(
    const TaskAttributes& attributes,
    SingleThreadTaskRunnerThreadMode thread_mode) {
  return CreateTaskRunnerImpl(attributes, thread_mode, false);
}

SharedRef<SingleThreadTaskRunner>
PooledSingleThreadTaskRunnerManager::CreateComStaTaskRunner(
    const TaskAttributes& attributes,
    SingleThreadTaskRunnerThreadMode thread_mode) {
  return CreateTaskRunnerImpl(attributes, thread_mode, true);
}

// Called with lock_ held, as it reads inherit_importance_. Effective priority 0 that prefers
// background gives 4, or 5 if it may block. Priority 1 that prefers background gives 2 or 3 when
// the utility environment is in use, otherwise 0 or 1. Anything above 1, or without that
// preference, gives 0 or 1.
size_t PooledSingleThreadTaskRunnerManager::EnvironmentIndexFor(
    const TaskAttributes& attributes) const {
  const int32_t effective = EffectivePriorityOf(
      attributes, CurrentContextPriority(), inherit_importance_);
  const bool prefers_background =
      attributes.thread_policy() == ThreadPolicy::kPreferBackground;
  const bool background = effective == 0 && prefers_background;
  const bool blocking =
      attributes.may_block() || attributes.with_base_sync_primitives();
  if (background || effective > 1 || !prefers_background) {
    if (background) {
      return blocking ? 5 : 4;
    }
    return blocking ? 1 : 0;
  }
  if (g_utility_environment_in_use.load()) {
    return blocking ? 3 : 2;
  }
  return blocking ? 1 : 0;
}

SharedRef<SingleThreadTaskRunner>
PooledSingleThreadTaskRunnerManager::CreateTaskRunnerImpl(
    const TaskAttributes& attributes,
    SingleThreadTaskRunnerThreadMode thread_mode,
    bool com_sta) {
  const int32_t context_priority = CurrentContextPriority();
  const bool shared = thread_mode == SingleThreadTaskRunnerThreadMode::kShared;
  SharedRef<WorkerThread> worker;
  bool start_now = false;
  bool inherit = false;
  {
    AutoLock lock(lock_);
    inherit = inherit_importance_;
    const size_t environment = EnvironmentIndexFor(attributes);
    // Work that continues past shutdown gets shared workers of its own and never shares a thread
    // with the other shutdown behaviours.
    const size_t column = attributes.shutdown_behaviour() ==
                                  TaskShutdownBehaviour::kContinueOnShutdown
                              ? 0
                              : 1;
    // Null for a dedicated runner, which therefore gets a new worker each time. The slots are raw
    // pointers; the references that keep the workers alive are in workers_.
    WorkerThread** slot =
        shared ? &(com_sta ? shared_com_workers_
                           : shared_workers_)[environment][column]
               : nullptr;
    if (slot && *slot) {
      worker = SharedRef<WorkerThread>(*slot);
    } else {
      // A shared COM worker in environment 3, for example, is named
      // ThreadPoolSingleThreadCOMSTASharedUtilityBlocking.
      const std::string name =
          std::string(com_sta ? "ThreadPoolSingleThreadCOMSTA"
                              : "ThreadPoolSingleThread") +
          (shared ? "Shared" : "") + kEnvironments[environment].name;
      const WorkerThreadLabel label =
          com_sta ? (shared ? WorkerThreadLabel::kSharedCom
                            : WorkerThreadLabel::kDedicatedCom)
                  : (shared ? WorkerThreadLabel::kShared
                            : WorkerThreadLabel::kDedicated);
      std::unique_ptr<WorkerDelegate> delegate;
      if (com_sta) {
        delegate =
            std::make_unique<ComStaWorkerDelegate>(name, label, task_tracker_);
      } else {
        delegate = std::make_unique<SingleThreadWorkerDelegate>(name, label,
                                                                task_tracker_);
      }
      worker = MakeSharedRef<WorkerThread>(
          kEnvironments[environment].thread_type, std::move(delegate),
          task_tracker_, workers_.size());
      ++next_worker_id_;
      workers_.push_back(worker);
      if (slot) {
        *slot = worker.get();
      }
      // Read under the same lock that added the worker. Before Start this is false, and Start
      // picks the worker up from the list.
      start_now = started_;
    }
  }
  if (start_now) {
    worker->Start(worker_thread_observer_);
  }
  return SharedRef<SingleThreadTaskRunner>(
      new PooledSingleThreadTaskRunner(this, attributes, std::move(worker),
                                       thread_mode, context_priority, inherit));
}

void PooledSingleThreadTaskRunnerManager::UnregisterWorkerThread(
    WorkerThread* worker) {
  // Outlives the locked block, so both the cleanup and the release of this reference happen
  // without lock_.
  SharedRef<WorkerThread> removed;
  {
    AutoLock lock(lock_);
    // Joined workers are out of the list while they are joined.
    if (joining_) {
      return;
    }
    auto it = std::find_if(workers_.begin(), workers_.end(),
                           [worker](const SharedRef<WorkerThread>& w) {
                             return w.get() == worker;
                           });
    // A dedicated worker stays in the list until its runner unregisters it, so a miss means that
    // the bookkeeping is broken.
    CHECK(it != workers_.end());
    removed = std::move(*it);
    workers_.erase(it);
  }
  removed->Cleanup();
}

void PooledSingleThreadTaskRunnerManager::JoinForTesting() {
  std::vector<SharedRef<WorkerThread>> workers;
  {
    AutoLock lock(lock_);
    // Set together with the swap: a dedicated runner destroyed during the join would otherwise
    // look for its worker in a list it has left and fail the CHECK in UnregisterWorkerThread.
    joining_ = true;
    workers.swap(workers_);
  }
  // Joining without lock_ is necessary, as a task that is still running may create or destroy a
  // runner and need the lock to finish.
  for (const SharedRef<WorkerThread>& worker : workers) {
    worker->JoinForTesting();
    // Queued tasks die now, while the task tracker exists.
    static_cast<SingleThreadWorkerDelegate*>(worker->delegate())->ClearQueue();
  }
  {
    AutoLock lock(lock_);
    // Puts the workers back, so that dedicated runners that outlive the join can still find and
    // unregister theirs.
    workers.swap(workers_);
    joining_ = false;
  }
  ReleaseSharedWorkers();
}

void PooledSingleThreadTaskRunnerManager::ReleaseSharedWorkers() {
  SharedWorkerTable shared;
  SharedWorkerTable shared_com;
  {
    AutoLock lock(lock_);
    // The slots are emptied before any reference is dropped, so a new shared runner creates a
    // fresh worker instead of picking up a pointer to one being released.
    shared = shared_workers_;
    shared_com = shared_com_workers_;
    shared_workers_ = {};
    shared_com_workers_ = {};
  }
  for (const SharedWorkerTable* table : {&shared, &shared_com}) {
    for (const auto& row : *table) {
      for (WorkerThread* worker : row) {
        if (!worker) {
          continue;
        }
        // Declared before the lock and so destroyed after it: if this is the last reference, the
        // worker is destroyed with lock_ free.
        SharedRef<WorkerThread> removed;
        AutoLock lock(lock_);
        auto it = std::find_if(workers_.begin(), workers_.end(),
                               [worker](const SharedRef<WorkerThread>& w) {
                                 return w.get() == worker;
                               });
        // A worker missing from the list is simply passed over here, unlike in
        // UnregisterWorkerThread.
        if (it != workers_.end()) {
          removed = std::move(*it);
          workers_.erase(it);
        }
      }
    }
  }
}

}  // namespace base::internal
