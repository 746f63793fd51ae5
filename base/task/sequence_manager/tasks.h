// The task records of the sequence manager and its ordering and timing
// vocabulary.
#ifndef BASE_TASK_SEQUENCE_MANAGER_TASKS_H_
#define BASE_TASK_SEQUENCE_MANAGER_TASKS_H_

#include <stdint.h>

#include <array>
#include <compare>
#include <variant>

#include "base/functional/callback.h"
#include "base/location.h"
#include "base/memory/ref_counted.h"
#include "base/memory/weak_ref.h"
#include "base/task/delay_policy.h"
#include "base/task/sequence_manager/enqueue_order.h"
#include "base/task/sequence_manager/indexed_heap.h"
#include "base/task/task_runner.h"
#include "base/time/time.h"
#include "base/values.h"

namespace base::sequence_manager {

class DelayedTaskHandleTarget;

// Whether a task may run inside a nested run loop.
enum class Nestable : uint8_t {
  kNonNestable = 0,
  kNestable = 1,
};

// The window a delayed run time leaves under a policy and a leeway; all
// arithmetic saturates.
TimeTicks EarliestRunTime(TimeTicks run_time,
                          TimeDelta leeway,
                          RunTimePolicy policy);
TimeTicks LatestRunTime(TimeTicks run_time,
                        TimeDelta leeway,
                        RunTimePolicy policy);

// When a queue next needs its thread. A null time means immediately.
struct WakeUp {
  TimeTicks time;
  TimeDelta leeway;
  RunTimePolicy delay_policy = RunTimePolicy::kFlexibleLate;

  TimeTicks earliest_time() const {
    return EarliestRunTime(time, leeway, delay_policy);
  }
  TimeTicks latest_time() const {
    return LatestRunTime(time, leeway, delay_policy);
  }
  bool is_immediate() const { return time.is_null(); }

  bool operator==(const WakeUp& other) const = default;
};

// The order in which two ready tasks run: enqueue order, then latest
// delayed run time (null for immediate tasks), then the sequence number by
// the sign of its 32-bit difference, so that a wrap keeps the order.
struct TaskRank {
  EnqueueOrder enqueue_order = kNoEnqueueOrder;
  TimeTicks latest_delayed_run_time;
  int32_t sequence_num = 0;

  // The blocking fence: before every task.
  static TaskRank BlockingFence() {
    return TaskRank{kBlockingFenceOrder, {}, 0};
  }

  // Inline: the selector and the ready-work heaps compare ranks on every
  // task, and an out-of-line call makes them pass ranks through memory.
  bool operator<(const TaskRank& other) const {
    if (enqueue_order != other.enqueue_order) {
      return enqueue_order < other.enqueue_order;
    }
    if (latest_delayed_run_time != other.latest_delayed_run_time) {
      return latest_delayed_run_time < other.latest_delayed_run_time;
    }
    // The sign of the wrapped difference keeps the order across the wrap.
    const uint32_t difference = static_cast<uint32_t>(sequence_num) -
                                static_cast<uint32_t>(other.sequence_num);
    return static_cast<int32_t>(difference) < 0;
  }
  bool operator>(const TaskRank& other) const { return other < *this; }
  bool operator<=(const TaskRank& other) const { return !(other < *this); }
  bool operator>=(const TaskRank& other) const { return !(*this < other); }
  bool operator==(const TaskRank& other) const = default;
};

// What a task runner hands to its queue.
struct TaskPost {
  TaskPost(const Location& location,
           OnceClosure callback,
           TimeDelta delay,
           Nestable nestable = Nestable::kNestable,
           uint8_t task_type = 0,
           SharedRef<SequenceTaskRunner> task_runner = nullptr);
  TaskPost(const Location& location,
           OnceClosure callback,
           TimeTicks run_time,
           RunTimePolicy delay_policy,
           Nestable nestable = Nestable::kNestable,
           uint8_t task_type = 0,
           SharedRef<SequenceTaskRunner> task_runner = nullptr);
  TaskPost(TaskPost&& other) noexcept;
  TaskPost& operator=(TaskPost&& other) noexcept;
  ~TaskPost();

  // A zero delay or a null run time.
  bool is_immediate() const;

  OnceClosure callback;
  Location location;
  Nestable nestable = Nestable::kNestable;
  uint8_t task_type = 0;
  std::variant<TimeDelta, TimeTicks> delay_or_run_time;
  RunTimePolicy delay_policy = RunTimePolicy::kFlexibleLate;
  SharedRef<SequenceTaskRunner> task_runner;
  WeakRef<DelayedTaskHandleTarget> cancellation_handle;
};

// The record a queue stores and hands out. Move-only; a queued task never
// has a null callback.
class QueuedTask {
 public:
  QueuedTask();
  // Takes over the post; the delayed run time is the post's run time when it
  // carries one, null otherwise.
  QueuedTask(TaskPost&& post,
             int32_t sequence_num,
             EnqueueOrder enqueue_order,
             TimeTicks queue_time,
             TimeDelta leeway = TimeDelta());
  QueuedTask(QueuedTask&& other) noexcept;
  QueuedTask& operator=(QueuedTask&& other) noexcept;
  ~QueuedTask();

  TimeTicks latest_delayed_run_time() const {
    return LatestRunTime(delayed_run_time, leeway, delay_policy);
  }
  TimeTicks earliest_delayed_run_time() const {
    return EarliestRunTime(delayed_run_time, leeway, delay_policy);
  }
  // For ready tasks: enqueue order, latest run time (null when immediate),
  // sequence number.
  TaskRank task_rank() const {
    return TaskRank{
        enqueue_order,
        delayed_run_time.is_null() ? TimeTicks() : latest_delayed_run_time(),
        sequence_num};
  }

  bool is_immediate() const { return delayed_run_time.is_null(); }
  // The callback reports cancellation (its receiver is gone).
  bool IsCancelled() const;

  // The slot in the delayed incoming heap; forwarded to a live handle
  // target too, so that cancelling through the handle can find the task.
  void SetHeapIndex(HeapIndex index);
  void ClearHeapIndex();
  HeapIndex GetHeapIndex() const { return heap_index_; }

  // False when the task was cancelled through its handle; otherwise tells a
  // live handle target that the task runs (its handle becomes invalid).
  bool MarkRunning();

  Location posted_from;
  TimeTicks queue_time;
  TimeTicks delayed_run_time;
  TimeDelta leeway;
  RunTimePolicy delay_policy = RunTimePolicy::kFlexibleLate;
  // Posting locations of the chain of tasks that led to this one.
  std::array<const void*, 4> task_backtrace = {};
  bool task_backtrace_overflow = false;
  uint32_t ipc_hash = 0;
  const char* ipc_interface_name = nullptr;
  int32_t sequence_num = 0;
  OnceClosure callback;
  Nestable nestable = Nestable::kNestable;
  uint8_t task_type = 0;
  SharedRef<SequenceTaskRunner> task_runner;
  EnqueueOrder enqueue_order = kNoEnqueueOrder;
  WeakRef<DelayedTaskHandleTarget> cancellation_handle;

 private:
  // The task was posted with a live handle target.
  bool cancelable_ = false;
  HeapIndex heap_index_;
};

// A task as the queue state dumps describe it.
Value::Dict TaskAsValue(const QueuedTask& task, TimeTicks now);

// A span in milliseconds (seconds with `per` 1000000) as a real number;
// infinite spans become infinities of their sign.
double TimeDeltaAsDouble(TimeDelta delta, double per = 1000.0);

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_TASKS_H_
