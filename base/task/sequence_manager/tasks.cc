/*
 * Turns posts into queue records and answers the timing and cancellation questions asked of them.
 * A TaskPost carries either a delay or a run time; a QueuedTask takes over its callback, runner
 * and cancellation handle but copies just a run time. From then on the record passes its heap slot
 * to a live handle target, and MarkRunning decides at the end whether the task may still run. The
 * remaining functions describe a task for state dumps.
 */
#include "base/task/sequence_manager/tasks.h"

#include <limits>
#include <utility>

#include "base/task/sequence_manager/delayed_task_handle_target.h"
#include "base/task/task_runner.h"

namespace base::sequence_manager {

TimeTicks EarliestRunTime(TimeTicks run_time,
                          TimeDelta leeway,
                          RunTimePolicy policy) {
  // With a run time of 100 ms and a leeway of 8 ms, kFlexibleEarly opens the window at 92 ms;
  // another policy leaves it at 100 ms.
  return policy == RunTimePolicy::kFlexibleEarly ? run_time - leeway : run_time;
}

TimeTicks LatestRunTime(TimeTicks run_time,
                        TimeDelta leeway,
                        RunTimePolicy policy) {
  // For 100 ms and 8 ms, kFlexibleLate closes the window at 108 ms; otherwise it closes at the run
  // time.
  return policy == RunTimePolicy::kFlexibleLate ? run_time + leeway : run_time;
}

TaskPost::TaskPost(const Location& location,
                   OnceClosure callback,
                   TimeDelta delay,
                   Nestable nestable,
                   uint8_t task_type,
                   SharedRef<SequenceTaskRunner> task_runner)
    : TaskPost(location,
               std::move(callback),
               TimeTicks(),
               RunTimePolicy::kFlexibleLate,
               nestable,
               task_type,
               std::move(task_runner)) {
  // Replaces the null TimeTicks set by the delegated constructor. The variant now holds a
  // TimeDelta, which is how is_immediate tells the two kinds of post apart.
  delay_or_run_time = delay;
}

TaskPost::TaskPost(const Location& location,
                   OnceClosure callback,
                   TimeTicks run_time,
                   RunTimePolicy delay_policy,
                   Nestable nestable,
                   uint8_t task_type,
                   SharedRef<SequenceTaskRunner> task_runner)
    : callback(std::move(callback)),
      location(location),
      nestable(nestable),
      task_type(task_type),
      delay_or_run_time(run_time),
      delay_policy(delay_policy),
      task_runner(std::move(task_runner)) {}

TaskPost::TaskPost(TaskPost&& other) noexcept = default;
TaskPost& TaskPost::operator=(TaskPost&& other) noexcept = default;
TaskPost::~TaskPost() = default;

bool TaskPost::is_immediate() const {
  if (const TimeDelta* delay = std::get_if<TimeDelta>(&delay_or_run_time)) {
    // A negative delay is not zero and so does not count as immediate.
    return delay->is_zero();
  }
  return std::get<TimeTicks>(delay_or_run_time).is_null();
}

QueuedTask::QueuedTask() = default;

// cancelable_ is set from the member, not from post, whose handle has been moved from by then;
// this relies on cancellation_handle being declared before cancelable_.
QueuedTask::QueuedTask(TaskPost&& post,
                       int32_t sequence_num,
                       EnqueueOrder enqueue_order,
                       TimeTicks queue_time,
                       TimeDelta leeway)
    : posted_from(post.location),
      queue_time(queue_time),
      leeway(leeway),
      delay_policy(post.delay_policy),
      sequence_num(sequence_num),
      callback(std::move(post.callback)),
      nestable(post.nestable),
      task_type(post.task_type),
      task_runner(std::move(post.task_runner)),
      enqueue_order(enqueue_order),
      cancellation_handle(std::move(post.cancellation_handle)),
      cancelable_(static_cast<bool>(cancellation_handle)) {
  if (const TimeTicks* run_time =
          std::get_if<TimeTicks>(&post.delay_or_run_time)) {
    delayed_run_time = *run_time;
  }
}

QueuedTask::QueuedTask(QueuedTask&& other) noexcept = default;
QueuedTask& QueuedTask::operator=(QueuedTask&& other) noexcept = default;
QueuedTask::~QueuedTask() = default;

bool QueuedTask::IsCancelled() const {
  return callback.IsCancelled();
}

void QueuedTask::SetHeapIndex(HeapIndex index) {
  heap_index_ = index;
  if (cancellation_handle) {
    cancellation_handle->SetHeapIndex(index);
  }
}

void QueuedTask::ClearHeapIndex() {
  heap_index_ = HeapIndex::Invalid();
  if (cancellation_handle) {
    cancellation_handle->ClearHeapIndex();
  }
}

bool QueuedTask::MarkRunning() {
  if (cancellation_handle) {
    cancellation_handle->MarkRunning();
    return true;
  }
  // A cancelable task whose target is no longer valid was cancelled.
  return !cancelable_;
}

double TimeDeltaAsDouble(TimeDelta delta, double per) {
  // Infinite spans are caught before the division, which would turn them into large finite
  // numbers. A finite 5000 microseconds gives 5.0 with per at 1000.
  if (delta.is_max()) {
    return std::numeric_limits<double>::infinity();
  }
  if (delta.is_min()) {
    return -std::numeric_limits<double>::infinity();
  }
  return static_cast<double>(delta.InMicroseconds()) / per;
}

Value::Dict TaskAsValue(const QueuedTask& task, TimeTicks now) {
  Value::Dict dict;
  dict.Set("posted_from", task.posted_from.ToString());
  if (task.enqueue_order != kNoEnqueueOrder) {
    dict.Set("enqueue_order", static_cast<int>(task.enqueue_order));
  }
  dict.Set("sequence_num", task.sequence_num);
  dict.Set("nestable", task.nestable == Nestable::kNestable);
  dict.Set("is_cancelled", task.IsCancelled());
  dict.Set("delayed_run_time",
           TimeDeltaAsDouble(task.delayed_run_time.since_origin()));
  // A null run time is reported as 0.0; subtracting now from it would give a misleading negative
  // span.
  dict.Set("delayed_run_time_milliseconds_from_now",
           task.delayed_run_time.is_null()
               ? 0.0
               : TimeDeltaAsDouble(task.delayed_run_time - now));
  return dict;
}

}  // namespace base::sequence_manager
