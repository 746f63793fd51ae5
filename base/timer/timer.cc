#include "base/timer/timer.h"

#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/task/current_task_runner.h"
#include "base/task/task_runner.h"

namespace base {

// Timer.

Timer::Timer() = default;

Timer::~Timer() {
  // No OnStop here: the derived part is already gone.
  CancelPendingRun();
  scheduled_task_.Reset();
  task_runner_.reset();
}

void Timer::SetTaskRunner(SharedRef<SequenceTaskRunner> task_runner) {
  task_runner_ = std::move(task_runner);
}

void Timer::Stop() {
  CancelPendingRun();
  OnStop();
}

void Timer::Reset() {
  CheckUserTask();
  CancelPendingRun();
  ScheduleNewTask(delay_);
}

void Timer::StartInternal(const Location& posted_from, TimeDelta delay) {
  posted_from_ = posted_from;
  delay_ = delay;
  Reset();
}

void Timer::CancelPendingRun() {
  if (delayed_task_handle_.IsValid())
    delayed_task_handle_.CancelTask();
}

void Timer::ScheduleNewTask(TimeDelta delay) {
  if (scheduled_task_.is_null())
    scheduled_task_ =
        BindRepeating(&Timer::OnScheduledTaskInvoked, Unretained(this));
  SharedRef<SequenceTaskRunner> runner =
      task_runner_ ? task_runner_ : CurrentSequencedTaskRunner();
  const TimeDelta post_delay = delay.is_positive() ? delay : TimeDelta();
  // The old handle is not cancelled: Reset did that, and inside a run it
  // belongs to the run in progress.
  delayed_task_handle_ = runner->PostCancelableDelayedTask(
      posted_from_, OnceClosure(scheduled_task_), post_delay);
  desired_run_time_ = TimeTicks::Now() + post_delay;
}

// static
void Timer::OnScheduledTaskInvoked(Timer* timer) {
  timer->RunUserTask();
}

// OneShotTimer.

OneShotTimer::OneShotTimer() = default;

OneShotTimer::~OneShotTimer() = default;

void OneShotTimer::Start(const Location& posted_from,
                         TimeDelta delay,
                         OnceClosure task) {
  user_task_ = std::move(task);
  StartInternal(posted_from, delay);
}

void OneShotTimer::RunNow() {
  RunUserTask();
}

void OneShotTimer::OnStop() {
  user_task_.Reset();
}

void OneShotTimer::RunUserTask() {
  // The task may destroy or restart the timer: nothing of the timer is
  // touched once it runs.
  OnceClosure task = std::move(user_task_);
  Stop();
  CHECK(!task.is_null());
  std::move(task).Run();
}

void OneShotTimer::CheckUserTask() const {
  CHECK(!user_task_.is_null());
}

// RepeatingTimer.

RepeatingTimer::RepeatingTimer() = default;

RepeatingTimer::~RepeatingTimer() = default;

void RepeatingTimer::Start(const Location& posted_from,
                           TimeDelta delay,
                           RepeatingClosure task) {
  user_task_ = std::move(task);
  StartInternal(posted_from, delay);
}

void RepeatingTimer::OnStop() {}

void RepeatingTimer::RunUserTask() {
  // The next run is posted before this one, so runs follow one delay after
  // the start of the previous one.
  RepeatingClosure task = user_task_;
  ScheduleNewTask(GetCurrentDelay());
  task.Run();
}

void RepeatingTimer::CheckUserTask() const {}

}  // namespace base
