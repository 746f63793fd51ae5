/*
 * Keeps at most one wake-up per task queue in a heap and tells the subclass when the front one
 * changes. Queues register through SetQueueWakeUp; when time has moved on,
 * MoveReadyDelayedTasksToWorkQueues serves the due ones. The default variant passes changes on to
 * the sequence manager, while the non-waking one removes queues without a report.
 */
#include "base/task/sequence_manager/wake_up_queue.h"

#include <utility>

#include "base/task/sequence_manager/sequence_manager_impl.h"
#include "base/task/sequence_manager/task_queue_impl.h"

namespace base::sequence_manager {

// The queue stores its own heap position, so its entry can be replaced or erased without a search.
void WakeUpQueue::QueueWakeUp::SetHeapIndex(HeapIndex index) {
  queue->set_wake_up_heap_index(index);
}

void WakeUpQueue::QueueWakeUp::ClearHeapIndex() {
  queue->set_wake_up_heap_index(HeapIndex::Invalid());
}

WakeUpQueue::WakeUpQueue(SharedRef<ThreadBinding> thread_binding)
    : thread_binding_(std::move(thread_binding)) {}

WakeUpQueue::~WakeUpQueue() = default;

void WakeUpQueue::SetQueueWakeUp(TaskQueueImpl* queue,
                                 CachedNow& now,
                                 std::optional<WakeUp> wake_up) {
  // Read before the heap changes, so a report goes out only if the front wake-up differs
  // afterwards.
  const std::optional<WakeUp> previous = NextWakeUp();
  const HeapIndex index = queue->wake_up_heap_index();
  if (wake_up) {
    if (!index.IsValid()) {
      heap_.insert(QueueWakeUp{*wake_up, queue});
    } else {
      heap_.Replace(index, QueueWakeUp{*wake_up, queue});
    }
  } else if (index.IsValid()) {
    heap_.erase(index);
  }
  const std::optional<WakeUp> next = NextWakeUp();
  if (next != previous) {
    ReportNextWakeUp(now, next);
  }
}

std::optional<WakeUp> WakeUpQueue::NextWakeUp() const {
  if (heap_.empty()) {
    return std::nullopt;
  }
  return heap_.top().wake_up;
}

void WakeUpQueue::MoveReadyDelayedTasksToWorkQueues(
    CachedNow& now,
    EnqueueOrder enqueue_order) {
  TaskQueueImpl* served = nullptr;
  // A wake-up at exactly the current time is due. OnWakeUp has to move or remove the queue's
  // entry, or this loop would not end.
  while (!heap_.empty() && heap_.top().wake_up.earliest_time() <= now.Now()) {
    served = heap_.top().queue;
    served->OnWakeUp(now, enqueue_order);
  }
  if (!served || heap_.empty()) {
    return;
  }
  // The served queues re-registered themselves; refresh the others that
  // came to the top so their wake-ups reflect their current state.
  TaskQueueImpl* refreshed = heap_.top().queue;
  refreshed->RefreshWakeUp(now);
  // Refreshing can push a queue back and bring up another; the loop ends when the queue just
  // refreshed is still at the front.
  while (!heap_.empty() && heap_.top().queue != refreshed) {
    refreshed = heap_.top().queue;
    refreshed->RefreshWakeUp(now);
  }
}

void WakeUpQueue::DropCancelledAtFront(CachedNow& now) {
  while (!heap_.empty()) {
    // True means the queue dropped cancelled tasks, which may have changed the front, so look
    // again.
    if (!heap_.top().queue->RemoveCancelledDelayedTasksFromFront(now)) {
      break;
    }
  }
}

Value::Dict WakeUpQueue::Dump(TimeTicks now) const {
  Value::Dict dict;
  dict.Set("name", Name());
  dict.Set("registered_delay_count", static_cast<int>(heap_.size()));
  if (!heap_.empty()) {
    // Negative when the wake-up is overdue.
    dict.Set("next_delay_ms",
             TimeDeltaAsDouble(heap_.top().wake_up.time - now));
  }
  return dict;
}

void WakeUpQueue::RemoveQueue(TaskQueueImpl* queue, CachedNow* now) {
  const HeapIndex index = queue->wake_up_heap_index();
  if (!index.IsValid()) {
    return;
  }
  const std::optional<WakeUp> previous = NextWakeUp();
  heap_.erase(index);
  // Without a clock reading the entry is removed silently.
  if (now && NextWakeUp() != previous) {
    ReportNextWakeUp(*now, NextWakeUp());
  }
}

DefaultWakeUpQueue::DefaultWakeUpQueue(SharedRef<ThreadBinding> thread_binding,
                                       SequenceManagerImpl* sequence_manager)
    : WakeUpQueue(std::move(thread_binding)),
      sequence_manager_(sequence_manager) {}

DefaultWakeUpQueue::~DefaultWakeUpQueue() = default;

void DefaultWakeUpQueue::ForgetQueue(TaskQueueImpl* queue) {
  CachedNow now(sequence_manager_->main_thread_clock());
  RemoveQueue(queue, &now);
}

void DefaultWakeUpQueue::ReportNextWakeUp(CachedNow& now,
                                          std::optional<WakeUp> wake_up) {
  sequence_manager_->ApplyWakeUp(now, wake_up);
}

NonWakingWakeUpQueue::NonWakingWakeUpQueue(
    SharedRef<ThreadBinding> thread_binding)
    : WakeUpQueue(std::move(thread_binding)) {}

NonWakingWakeUpQueue::~NonWakingWakeUpQueue() = default;

void NonWakingWakeUpQueue::ForgetQueue(TaskQueueImpl* queue) {
  // The null clock suppresses the report.
  RemoveQueue(queue, nullptr);
}

}  // namespace base::sequence_manager
