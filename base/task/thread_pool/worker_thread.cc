/*
 * Runs the life of one pool thread, from its creation through a loop of waiting, fetching and
 * running tasks to its release. `Start` takes a self-reference and creates the thread, whose
 * `ThreadMain` picks an entry function by label and so reaches `RunWorker`. Other threads steer
 * the loop through two atomic flags and the delegate's wake-up event. `thread_lock_` guards the
 * handle and the last-used time, while the two thread-type scopes belong to the worker's own
 * thread.
 */
#include "base/task/thread_pool/worker_thread.h"

#include <algorithm>
#include <utility>

#include "allocator/thread_cache.h"
#include "base/check.h"
#include "base/debug/alias.h"
#include "base/location.h"
#include "base/task/thread_pool/task_tracker.h"
#include "base/task/thread_pool/worker_thread_observer.h"
#include "base/trace_event/trace_event.h"

namespace base::internal {

namespace {

// The first sleep of any worker of the process, in microseconds of the tick
// clock; 0 until then.
std::atomic<int64_t> g_first_sleep_time_us{0};

constexpr TimeDelta kPurgeDelayFirstMinute = Seconds(60);
constexpr TimeDelta kPurgeDelayAfterFirstMinute = Seconds(1);

void EmitActiveEvent(trace_event::TraceEventPhase phase,
                     const void* flow_terminator) {
  trace_event::TraceCategory* const category = TRACE_EVENT_CATEGORY("base");
  if (!category->is_enabled()) {
    return;
  }
  trace_event::TracedDictionary args;
  if (flow_terminator) {
    args.Add(
        "terminating_flow_id",
        static_cast<int64_t>(reinterpret_cast<uintptr_t>(flow_terminator)));
  }
  trace_event::EmitTraceEvent(category, phase, "WorkerThread active",
                              std::move(args));
}

}  // namespace

void ResetFirstWorkerSleepForTesting() {
  g_first_sleep_time_us.store(0, std::memory_order_relaxed);
}

WorkerDelegate::WorkerDelegate()
    : wake_up_event_(WaitableEvent::ResetPolicy::kAutomatic,
                     WaitableEvent::InitialState::kNotSignaled) {
  // A worker waits on it only while idle; the wait is not a blocking call
  // of a task.
  wake_up_event_.declare_only_used_while_idle();
}

WorkerDelegate::~WorkerDelegate() = default;

// Waits in up to two parts so that the purge can happen in between. With a sleep timeout of 300 s
// and a purge delay of 60.7 s it waits 60.7 s, purges, then waits the remaining 239.3 s. A signal
// during the purge is kept and ends the second wait at once.
void WorkerDelegate::WaitForWork() {
  const TimeDelta sleep = GetSleepTimeout();
  const TimeDelta purge = GetSleepDurationBeforePurge(TimeTicks::Now());
  if (TimedWait(std::min(sleep, purge))) {
    return;
  }
  // Slept past the purge delay: give back what this thread's allocator
  // caches hold.
  partition_alloc::ThreadCachePurge();
  if (purge < sleep) {
    TimedWait(sleep.is_max() ? TimeDelta::Max() : sleep - purge);
  }
}

bool WorkerDelegate::TimedWait(TimeDelta timeout) {
  return wake_up_event_.TimedWait(
      timeout,
      Location("TimedWait", "base/task/thread_pool/worker_thread.cc", 55));
}

TimeDelta WorkerDelegate::GetSleepDurationBeforePurge(TimeTicks now) {
  const int64_t now_us = now.since_origin().InMicroseconds();
  int64_t first_us = 0;
  // The caller that finds 0 stores its own time; for others the exchange fails and loads the
  // stored time into `first_us`. Relaxed order is enough, as no other data is published through
  // the value.
  if (g_first_sleep_time_us.compare_exchange_strong(
          first_us, now_us, std::memory_order_relaxed)) {
    first_us = now_us;
  }
  const TimeTicks first_sleep = TimeTicks() + Microseconds(first_us);
  // With a first sleep at 10.3 s, a worker sleeping at 10.3 s aims at 70.3 s, rounded up to 71 s,
  // and gets 60.7 s. One sleeping at 100.3 s is past 70.3 s, aims at 101.3 s, rounded up to 102 s,
  // and gets 1.7 s.
  const TimeDelta delay = now <= first_sleep + kPurgeDelayFirstMinute
                              ? kPurgeDelayFirstMinute
                              : kPurgeDelayAfterFirstMinute;
  // Purge wake-ups of all workers fall on whole seconds of the tick clock,
  // so that sleeping workers wake together.
  const TimeTicks wake =
      (now + delay).SnappedToNextTick(TimeTicks(), Seconds(1));
  return wake - now;
}

WorkerThread::WorkerThread(ThreadType thread_type_hint,
                           std::unique_ptr<WorkerDelegate> delegate,
                           TrackedRef<TaskTracker> task_tracker,
                           size_t sequence_num,
                           const void* flow_terminator)
    : task_tracker_(std::move(task_tracker)),
      thread_type_hint_(thread_type_hint),
      sequence_num_(sequence_num),
      flow_terminator_(flow_terminator ? flow_terminator : this),
      delegate_(std::move(delegate)) {
  CHECK(task_tracker_);
  CHECK(delegate_);
  CHECK(thread_type_hint_ == ThreadType::kBackground ||
        thread_type_hint_ == ThreadType::kUtility ||
        thread_type_hint_ == ThreadType::kDefault ||
        thread_type_hint_ == ThreadType::kAboveNormal ||
        thread_type_hint_ == ThreadType::kHighest);
}

// `RunWorker` drops the self-reference at its end, so this can run on the worker's own thread,
// which can't join itself; the handle is detached instead. It is null after a join.
WorkerThread::~WorkerThread() {
  AutoLock auto_lock(thread_lock_);
  if (!thread_handle_.is_null()) {
    PlatformThread::Detach(thread_handle_);
    thread_handle_ = PlatformThreadHandle();
  }
}

bool WorkerThread::Start(WorkerThreadObserver* worker_thread_observer) {
  // Held across the creation, so that a join or the destructor waits until `thread_handle_` is
  // written.
  AutoLock auto_lock(thread_lock_);
  CHECK(thread_handle_.is_null());
  if (should_exit_.load(std::memory_order_relaxed) ||
      join_called_for_testing_.load(std::memory_order_relaxed)) {
    return true;
  }
  // The observer and `self_` are set before the thread exists, since it may use both before
  // `CreateWithType` returns here.
  worker_thread_observer_ = worker_thread_observer;
  self_ = SharedRef<WorkerThread>(this);
  if (!PlatformThread::CreateWithType(0, this, &thread_handle_,
                                      thread_type_hint_)) {
    thread_handle_ = PlatformThreadHandle();
    // No thread will drop the self-reference, and keeping it would leak the worker.
    self_.reset();
    return false;
  }
  return true;
}

// The event keeps a signal sent while the worker is busy until its next wait. Several such signals
// count as one, so a wake-up doesn't tell how much work there is.
void WorkerThread::WakeUp() {
  trace_event::TraceCategory* const category =
      TRACE_EVENT_CATEGORY("wakeup.flow");
  if (category->is_enabled()) {
    trace_event::TracedDictionary args;
    args.Add("flow_id", static_cast<int64_t>(
                            reinterpret_cast<uintptr_t>(flow_terminator_)));
    trace_event::EmitTraceEvent(category,
                                trace_event::TraceEventPhase::kInstant,
                                "WorkerThread::WakeUp", std::move(args));
  }
  delegate_->wake_up_event().Signal();
}

void WorkerThread::Cleanup() {
  // Stored before the signal: in the other order the worker could wake, find no request and go
  // back to sleep.
  should_exit_.store(true, std::memory_order_release);
  delegate_->wake_up_event().Signal();
}

bool WorkerThread::ShouldExit() const {
  return should_exit_.load(std::memory_order_acquire);
}

void WorkerThread::JoinForTesting() {
  join_called_for_testing_.store(true, std::memory_order_release);
  delegate_->wake_up_event().Signal();
  PlatformThreadHandle handle;
  {
    // Taking the handle out leaves nothing for the destructor to detach or a second call to join.
    // The join runs without the lock, so that a worker that takes it on its way out can still end.
    AutoLock auto_lock(thread_lock_);
    std::swap(handle, thread_handle_);
  }
  if (!handle.is_null()) {
    PlatformThread::Join(handle);
  }
}

void WorkerThread::BeginUnusedPeriod() {
  AutoLock auto_lock(thread_lock_);
  last_used_time_ = TimeTicks::Now();
}

void WorkerThread::EndUnusedPeriod() {
  AutoLock auto_lock(thread_lock_);
  last_used_time_ = TimeTicks();
}

TimeTicks WorkerThread::GetLastUsedTime() const {
  AutoLock auto_lock(thread_lock_);
  return last_used_time_;
}

void WorkerThread::RaiseForShutdownIfBlocked() {
  // The scope is missing outside the loop and once `MaybeRaiseForShutdown` has made the raise
  // permanent; an existing boost needs no second one.
  if (!boostable_scope_ || boostable_scope_->boost() ||
      !task_tracker_->HasShutdownStarted()) {
    return;
  }
  if (thread_type_hint_ == ThreadType::kBackground ||
      thread_type_hint_ == ThreadType::kUtility) {
    boostable_scope_->Boost(ThreadType::kDefault);
  }
}

bool WorkerThread::ShouldLeaveLoop() const {
  return should_exit_.load(std::memory_order_acquire) ||
         join_called_for_testing_.load(std::memory_order_acquire) ||
         task_tracker_->IsShutdownComplete();
}

void WorkerThread::MaybeRaiseForShutdown() {
  if (permanent_default_type_ || !task_tracker_->HasShutdownStarted()) {
    return;
  }
  if (thread_type_hint_ != ThreadType::kBackground &&
      thread_type_hint_ != ThreadType::kUtility) {
    return;
  }
  // Replaces the scope, boosted or not, with the lasting setting. Without the scope,
  // `RaiseForShutdownIfBlocked` does nothing from then on.
  if (boostable_scope_) {
    permanent_default_type_ = boostable_scope_->Clear(ThreadType::kDefault);
    boostable_scope_.reset();
  } else {
    permanent_default_type_ =
        std::make_unique<ThreadTypeScope>(ThreadType::kDefault);
  }
}

void WorkerThread::ThreadMain() {
  const bool background = thread_type_hint_ == ThreadType::kBackground;
  switch (delegate_->GetThreadLabel()) {
    case WorkerThreadLabel::kPooled:
      background ? RunBackgroundPooledWorker() : RunPooledWorker();
      return;
    case WorkerThreadLabel::kShared:
      background ? RunBackgroundSharedWorker() : RunSharedWorker();
      return;
    case WorkerThreadLabel::kDedicated:
      background ? RunBackgroundDedicatedWorker() : RunDedicatedWorker();
      return;
    case WorkerThreadLabel::kSharedCom:
      background ? RunBackgroundSharedComWorker() : RunSharedComWorker();
      return;
    case WorkerThreadLabel::kDedicatedCom:
      background ? RunBackgroundDedicatedComWorker() : RunDedicatedComWorker();
      return;
  }
  CHECK(false);
}

// Distinct, never-inlined frames, so that a crash stack names the kind of
// worker. The line number keeps the bodies from being folded together.
#define WORKER_ENTRY(name)                                     \
  __attribute__((noinline, noipa)) void WorkerThread::name() { \
    const int line_number = __LINE__;                          \
    RunWorker();                                               \
    debug::Alias(&line_number);                                \
  }

// `line_number` is used after `RunWorker` returns, which keeps the call from becoming a tail call
// that would drop this frame. It is a local, as the worker may be gone by then.
WORKER_ENTRY(RunPooledWorker)
WORKER_ENTRY(RunBackgroundPooledWorker)
WORKER_ENTRY(RunSharedWorker)
WORKER_ENTRY(RunBackgroundSharedWorker)
WORKER_ENTRY(RunDedicatedWorker)
WORKER_ENTRY(RunBackgroundDedicatedWorker)
WORKER_ENTRY(RunSharedComWorker)
WORKER_ENTRY(RunBackgroundSharedComWorker)
WORKER_ENTRY(RunDedicatedComWorker)
WORKER_ENTRY(RunBackgroundDedicatedComWorker)

#undef WORKER_ENTRY

void WorkerThread::RunWorker() {
  TRACE_EVENT_INSTANT("base", "WorkerThread born");
  EmitActiveEvent(trace_event::TraceEventPhase::kBegin, nullptr);

  if (worker_thread_observer_) {
    worker_thread_observer_->OnWorkerThreadMainEntry();
  }
  delegate_->OnMainEntry(this);

  // A scope that starts below every type raises nothing by itself; a
  // blocked task after shutdown started is raised through it.
  boostable_scope_.reset();
  boostable_scope_.emplace(ThreadType::kBackground);

  // A new worker also waits before its first fetch, so it needs a signal or a timeout to get
  // going. Exit is tested again after the wait, as the signal may have been an exit request.
  while (!ShouldLeaveLoop()) {
    EmitActiveEvent(trace_event::TraceEventPhase::kEnd, nullptr);
    delegate_->WaitForWork();
    EmitActiveEvent(trace_event::TraceEventPhase::kBegin, flow_terminator_);

    if (ShouldLeaveLoop()) {
      break;
    }
    MaybeRaiseForShutdown();

    AdmittedTaskSource task_source = delegate_->FetchWork(this);
    if (!task_source) {
      if (!ShouldLeaveLoop()) {
        delegate_->RecordUnnecessaryWakeup();
      }
      continue;
    }
    // Runs one task per pass until the delegate returns nothing; exit requests aren't tested in
    // here. The exchange happens even when `returned` is empty, since it also supplies the next
    // source.
    while (task_source) {
      AdmittedTaskSource returned =
          task_tracker_->RunAndPopNextTask(std::move(task_source));
      AdmittedTaskSource next =
          delegate_->ExchangeTaskSource(std::move(returned), this);
      // Shutdown may have started during the task just run; the next one then runs at the raised
      // type.
      MaybeRaiseForShutdown();
      task_source = std::move(next);
    }
  }

  // The scopes act on the current thread, so they end here and not in the destructor, which may
  // run on another thread.
  permanent_default_type_.reset();
  boostable_scope_.reset();
  delegate_->OnMainExit(this);
  if (worker_thread_observer_) {
    worker_thread_observer_->OnWorkerThreadMainExit();
  }
  // The worker may be destroyed here: touch nothing of it afterwards.
  SharedRef<WorkerThread> self = std::move(self_);
  self.reset();
  // Reads no member, not even `flow_terminator_`, and closes the active stretch that was open when
  // the loop ended.
  EmitActiveEvent(trace_event::TraceEventPhase::kEnd, nullptr);
  TRACE_EVENT_INSTANT("base", "WorkerThread dead");
}

}  // namespace base::internal
