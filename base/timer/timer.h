// Timers run a task after a delay on a sequence, through a cancelable
// delayed post to that sequence's task runner. A `OneShotTimer` runs its
// task once per `Start`; a `RepeatingTimer` every delay until stopped.
// Stopping or destroying a timer cancels the pending run. A timer belongs
// to one sequence: it is started, reset, stopped and destroyed there.
#ifndef BASE_TIMER_TIMER_H_
#define BASE_TIMER_TIMER_H_

#include "base/functional/callback.h"
#include "base/location.h"
#include "base/memory/ref_counted.h"
#include "base/task/delayed_task_handle.h"
#include "base/time/time.h"

namespace base {

class SequenceTaskRunner;

class Timer {
 public:
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  // Cancels the pending run.
  virtual ~Timer();

  // The runner of later schedulings; a run already pending stays where it
  // was posted. Without one the current sequence's runner is used.
  virtual void SetTaskRunner(SharedRef<SequenceTaskRunner> task_runner);
  // Cancels the pending run.
  virtual void Stop();
  // Starts the delay again from now with the stored task and delay.
  virtual void Reset();

  bool IsRunning() const { return delayed_task_handle_.IsValid(); }
  TimeDelta GetCurrentDelay() const { return delay_; }
  TimeTicks desired_run_time() const { return desired_run_time_; }

 protected:
  Timer();

  virtual void OnStop() = 0;
  virtual void RunUserTask() = 0;
  virtual void CheckUserTask() const = 0;

  // Stores the location and delay of a new start, then `Reset`s.
  void StartInternal(const Location& posted_from, TimeDelta delay);
  void ScheduleNewTask(TimeDelta delay);
  void CancelPendingRun();

 private:
  static void OnScheduledTaskInvoked(Timer* timer);

  SharedRef<SequenceTaskRunner> task_runner_;
  Location posted_from_;
  DelayedTaskHandle delayed_task_handle_;
  // Reaches the timer through a plain pointer: stopping or destroying the
  // timer cancels the pending run first.
  RepeatingClosure scheduled_task_;
  TimeDelta delay_;
  TimeTicks desired_run_time_;
};

class OneShotTimer : public Timer {
 public:
  OneShotTimer();
  ~OneShotTimer() override;

  // (Re)starts with a new task; a pending run is cancelled.
  void Start(const Location& posted_from, TimeDelta delay, OnceClosure task);

  // Runs the pending task now, as its delay had passed. Fatal when the
  // timer holds no task.
  void RunNow();

 private:
  void OnStop() override;
  void RunUserTask() override;
  void CheckUserTask() const override;

  OnceClosure user_task_;
};

class RepeatingTimer : public Timer {
 public:
  RepeatingTimer();
  ~RepeatingTimer() override;

  // (Re)starts with a new task; a pending run is cancelled.
  void Start(const Location& posted_from,
             TimeDelta delay,
             RepeatingClosure task);

 private:
  void OnStop() override;
  void RunUserTask() override;
  void CheckUserTask() const override;

  RepeatingClosure user_task_;
};

}  // namespace base

#endif  // BASE_TIMER_TIMER_H_
