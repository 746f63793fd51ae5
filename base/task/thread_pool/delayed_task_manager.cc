/*
 * Keeps delayed pool tasks in a heap and arms one wake-up on the service thread for the task at
 * its top. Adding a task, from whichever thread, changes the heap under the lock and posts a
 * re-arm request only when the top's time or policy changed. When the wake-up fires, ripe and
 * cancelled tasks are popped, the next wake-up is armed, and then each popped task goes to its
 * callback. The lock guards the heap, the runner and the precise-delay limit; the wake-up handle
 * is instead confined to the service thread. Before Start, tasks only collect.
 */
#include "base/task/thread_pool/delayed_task_manager.h"

#include <algorithm>
#include <utility>

#include "base/check.h"
#include "base/features.h"
#include "base/functional/bind.h"
#include "base/synchronization/waitable_event.h"
#include "base/threading/thread_restrictions.h"
#include "base/time/default_tick_clock.h"

namespace base::internal {

namespace {

constexpr char kFile[] = "base/task/thread_pool/delayed_task_manager.cc";

// Signals its event when it is destroyed, whether the task holding it ran
// or was dropped unrun.
class SignalOnDestruction {
 public:
  explicit SignalOnDestruction(WaitableEvent* event) : event_(event) {}
  // Empties the source, so the event is signalled once, by the last holder. Without this, each
  // temporary destroyed while the object moves into a bound task would signal too early.
  SignalOnDestruction(SignalOnDestruction&& other) noexcept
      : event_(std::exchange(other.event_, nullptr)) {}
  SignalOnDestruction& operator=(SignalOnDestruction&&) = delete;
  ~SignalOnDestruction() {
    if (event_) {
      event_->Signal();
    }
  }

 private:
  WaitableEvent* event_;
};

}  // namespace

bool DelayedTaskManager::LaterEntry::operator()(const Entry& a,
                                                const Entry& b) const {
  // std heaps keep the largest on top: "larger" means due earlier.
  const TimeTicks a_latest = a.task.latest_delayed_run_time();
  const TimeTicks b_latest = b.task.latest_delayed_run_time();
  // With a latest run time of 30 ms for a and 20 ms for b this returns true, so b sits nearer the
  // top.
  if (a_latest != b_latest) {
    return a_latest > b_latest;
  }
  // Equal times fall back to posting order: of numbers 5 and 3, 3 comes out first.
  return a.task.sequence_num > b.task.sequence_num;
}

// The closures hold a raw pointer to this object, which is why the destructor has to get rid of
// the armed wake-up. A null clock selects the default one, and the 36 ms limit applies until Start
// reads the feature value.
DelayedTaskManager::DelayedTaskManager(const TickClock* tick_clock)
    : process_ripe_tasks_closure_(
          BindRepeating(&DelayedTaskManager::ProcessRipeTasks,
                        Unretained(this))),
      schedule_process_ripe_tasks_closure_(BindRepeating(
          &DelayedTaskManager::ScheduleProcessRipeTasksOnServiceThread,
          Unretained(this))),
      tick_clock_(tick_clock ? tick_clock : DefaultTickClock::GetInstance()),
      max_precise_delay_(Milliseconds(36)) {}

DelayedTaskManager::~DelayedTaskManager() {
  SharedRef<SequenceTaskRunner> runner;
  {
    AutoLock lock(queue_lock_);
    runner = service_runner_;
  }
  // The armed wake-up waits in the service thread's own queue, which that
  // thread reads between its tasks without a lock of ours: only the service
  // thread may cancel or drop it while it runs. The destruction waits until
  // the handle is gone, run or dropped with the task, so the wake-up cannot
  // reach this manager afterwards.
  if (runner && !runner->RunsTasksInCurrentSequence()) {
    WaitableEvent handle_gone;
    runner->PostTask(FROM_HERE,
                     BindOnce([](DelayedTaskHandle handle,
                                 SignalOnDestruction) { handle.CancelTask(); },
                              std::move(wake_up_handle_),
                              SignalOnDestruction(&handle_gone)));
    ScopedAllowBaseSyncPrimitivesOutsideBlockingScope allow(FROM_HERE);
    handle_gone.Wait(FROM_HERE);
  }
  // Covers the cases that skipped the post: Start was never called, or this already runs on the
  // service thread.
  wake_up_handle_.CancelTask();
  std::vector<Entry> entries;
  {
    AutoLock lock(queue_lock_);
    // Swapped out so that the tasks are destroyed when the function returns, after the lock is
    // released; destructors of their bound arguments then run without it.
    entries.swap(delayed_tasks_);
    service_runner_.reset();
  }
}

void DelayedTaskManager::Start(SharedRef<SequenceTaskRunner> service_runner) {
  CHECK(service_runner);
  SharedRef<SequenceTaskRunner> runner;
  {
    AutoLock lock(queue_lock_);
    // From here on AddDelayedTask posts its own re-arm requests; the post below serves only tasks
    // that were already waiting. Those keep the policy chosen under the earlier limit.
    service_runner_ = std::move(service_runner);
    max_precise_delay_ = features::kMaxPreciseDelay.Get();
    if (delayed_tasks_.empty() ||
        delayed_tasks_.front().task.delayed_run_time.is_max()) {
      return;
    }
    runner = service_runner_;
  }
  runner->PostTask(Location("Start", kFile, 75),
                   schedule_process_ripe_tasks_closure_);
}

void DelayedTaskManager::AddDelayedTask(PoolTask task,
                                        PostTaskNowCallback callback) {
  CHECK(!task.callback.is_null());
  CHECK(!task.delayed_run_time.is_null());
  SharedRef<SequenceTaskRunner> runner;
  {
    AutoLock lock(queue_lock_);
    // With a 36 ms limit, a precise task delayed by 10 ms stays precise, while one delayed by 36
    // ms or more becomes flexible-late.
    if (task.delay_policy == RunTimePolicy::kPrecise &&
        task.delayed_run_time - task.queue_time >= max_precise_delay_) {
      task.delay_policy = RunTimePolicy::kFlexibleLate;
    }
    // The old top is recorded before the push, because the push may replace it. An empty heap
    // counts as a top that never comes due.
    const bool had_top = !delayed_tasks_.empty();
    const TimeTicks old_time =
        had_top ? delayed_tasks_.front().task.delayed_run_time
                : TimeTicks::Max();
    const RunTimePolicy old_policy =
        had_top ? delayed_tasks_.front().task.delay_policy
                : RunTimePolicy::kFlexibleLate;
    delayed_tasks_.push_back(Entry{std::move(task), std::move(callback)});
    std::push_heap(delayed_tasks_.begin(), delayed_tasks_.end(), LaterEntry());
    const PoolTask& top = delayed_tasks_.front().task;
    if (!service_runner_) {
      return;
    }
    // The armed wake-up still fits. With a top due in 20 ms, adding a task due in 30 ms posts
    // nothing.
    if (top.delayed_run_time == old_time && top.delay_policy == old_policy) {
      return;
    }
    if (top.delayed_run_time.is_max()) {
      return;
    }
    runner = service_runner_;
  }
  runner->PostTask(Location("AddDelayedTask", kFile, 116),
                   schedule_process_ripe_tasks_closure_);
}

void DelayedTaskManager::ProcessRipeTasks() {
  std::vector<Entry> ripe;
  std::optional<TimeTicks> next_time;
  SharedRef<SequenceTaskRunner> runner;
  {
    AutoLock lock(queue_lock_);
    if (!service_runner_) {
      return;
    }
    const TimeTicks now = tick_clock_->NowTicks();
    while (!delayed_tasks_.empty()) {
      const PoolTask& top = delayed_tasks_.front().task;
      // Ripeness uses the earliest run time although the heap is ordered by the latest. Only the
      // top is tested, so a cancelled task further down stays until those above it have left.
      if (top.earliest_delayed_run_time() > now && !top.IsCancelled()) {
        break;
      }
      std::pop_heap(delayed_tasks_.begin(), delayed_tasks_.end(), LaterEntry());
      ripe.push_back(std::move(delayed_tasks_.back()));
      delayed_tasks_.pop_back();
    }
    if (!delayed_tasks_.empty()) {
      next_time = delayed_tasks_.front().task.delayed_run_time;
    }
    runner = service_runner_;
  }
  // Arming comes before the callbacks run, so the time they take does not put off the next wake-up
  // request.
  if (next_time && !next_time->is_max()) {
    if (runner->RunsTasksInCurrentSequence()) {
      ScheduleProcessRipeTasksOnServiceThread();
    } else {
      runner->PostTask(Location("ProcessRipeTasks", kFile, 157),
                       schedule_process_ripe_tasks_closure_);
    }
  }
  // The lock is free by now, so a callback may itself call AddDelayedTask, which takes it.
  for (Entry& entry : ripe) {
    std::move(entry.callback).Run(std::move(entry.task));
  }
}

void DelayedTaskManager::ScheduleProcessRipeTasksOnServiceThread() {
  TimeTicks run_time;
  RunTimePolicy policy;
  SharedRef<SequenceTaskRunner> runner;
  {
    // Reads the top afresh, since the heap may have changed after this run was requested. Several
    // queued requests therefore all end up arming for the current top.
    AutoLock lock(queue_lock_);
    if (delayed_tasks_.empty()) {
      return;
    }
    run_time = delayed_tasks_.front().task.delayed_run_time;
    policy = delayed_tasks_.front().task.delay_policy;
    if (run_time.is_max()) {
      return;
    }
    runner = service_runner_;
  }
  // Cancelling first keeps at most one wake-up armed, however often this runs.
  wake_up_handle_.CancelTask();
  wake_up_handle_ = runner->PostCancelableDelayedTaskAt(
      Location("ScheduleProcessRipeTasksOnServiceThread", kFile, 235),
      process_ripe_tasks_closure_, run_time, policy);
}

void DelayedTaskManager::Shutdown() {
  SharedRef<SequenceTaskRunner> runner;
  {
    AutoLock lock(queue_lock_);
    runner = service_runner_;
  }
  if (!runner) {
    return;
  }
  // The handle may be touched only on the service thread, so the cancel is posted there. Waiting
  // tasks stay in the heap until the destructor drops them.
  runner->PostTask(Location("Shutdown", kFile, 192),
                   BindOnce(
                       [](DelayedTaskManager* manager) {
                         manager->wake_up_handle_.CancelTask();
                       },
                       Unretained(this)));
}

std::optional<TimeTicks> DelayedTaskManager::NextScheduledRunTimeForTesting() {
  AutoLock lock(queue_lock_);
  if (delayed_tasks_.empty()) {
    return std::nullopt;
  }
  return delayed_tasks_.front().task.delayed_run_time;
}

size_t DelayedTaskManager::NumWaitingForTesting() {
  AutoLock lock(queue_lock_);
  return delayed_tasks_.size();
}

TimeDelta DelayedTaskManager::max_precise_delay_for_testing() {
  AutoLock lock(queue_lock_);
  return max_precise_delay_;
}

}  // namespace base::internal
