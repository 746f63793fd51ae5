/*
 * Keeps a bitmask of the priorities that have work and picks from the lowest set bit, so 0 is the
 * highest priority. Two `ReadyWorkHeaps`, one for delayed and one for immediate work queues, call
 * back when one of their sets turns empty or non-empty, and a per-priority count of non-empty sets
 * decides when a bit flips. Selecting does not remove a task; it changes nothing but the
 * starvation count.
 */
#include "base/task/sequence_manager/queue_picker.h"

#include <bit>
#include <utility>

#include "base/check.h"
#include "base/task/sequence_manager/task_queue_impl.h"

namespace base::sequence_manager {

QueuePicker::QueuePicker(SharedRef<ThreadBinding> thread_binding,
                         size_t priority_count)
    : thread_binding_(std::move(thread_binding)),
      non_empty_counts_(priority_count, 0),
      delayed_sets_("delayed", this, priority_count),
      immediate_sets_("immediate", this, priority_count) {
  // Each priority needs its own bit in the 64-bit `active_priorities_`; a shift by 64 or more
  // would be undefined.
  CHECK(priority_count >= 1 && priority_count <= 64);
}

QueuePicker::~QueuePicker() {
  work_observer_ = nullptr;
}

void QueuePicker::AddQueue(TaskQueueImpl* queue, size_t priority) {
  delayed_sets_.AddQueue(queue->delayed_work_queue(), priority);
  immediate_sets_.AddQueue(queue->immediate_work_queue(), priority);
}

void QueuePicker::RemoveQueue(TaskQueueImpl* queue) {
  if (queue->IsEnabled()) {
    delayed_sets_.RemoveQueue(queue->delayed_work_queue());
    immediate_sets_.RemoveQueue(queue->immediate_work_queue());
  }
}

void QueuePicker::ChangePriority(TaskQueueImpl* queue, size_t priority) {
  if (queue->IsEnabled()) {
    delayed_sets_.MoveQueue(queue->delayed_work_queue(), priority);
    immediate_sets_.MoveQueue(queue->immediate_work_queue(), priority);
  } else {
    // For a disabled queue the priority is written straight to its work queues, bypassing the
    // heaps.
    queue->delayed_work_queue()->SetSetIndex(priority);
    queue->immediate_work_queue()->SetSetIndex(priority);
  }
}

std::optional<size_t> QueuePicker::TopPendingPriority(
    SelectOption option) const {
  if (active_priorities_ == 0) {
    return std::nullopt;
  }
  const size_t top = static_cast<size_t>(std::countr_zero(active_priorities_));
  if (option == SelectOption::kAny) {
    return top;
  }
  // An active bit may stand for delayed work alone. With mask 0b101, priority 0 holding only
  // delayed work and 2 immediate work, the result is 2.
  for (size_t p = top; p < non_empty_counts_.size(); ++p) {
    if ((active_priorities_ >> p & 1) && !immediate_sets_.SetIsEmpty(p)) {
      return p;
    }
  }
  return std::nullopt;
}

WorkQueue* QueuePicker::SelectWorkQueue(SelectOption option) {
  if (active_priorities_ == 0) {
    return nullptr;
  }
  if (option == SelectOption::kSkipDelayed) {
    const std::optional<size_t> p = TopPendingPriority(option);
    if (!p) {
      return nullptr;
    }
    // The set cannot be empty here, since `TopPendingPriority` has just checked it. This path
    // leaves the starvation count as it is.
    return immediate_sets_.OldestInSet(*p)->queue;
  }
  const size_t p = static_cast<size_t>(std::countr_zero(active_priorities_));
  const auto immediate = immediate_sets_.OldestInSet(p);
  const auto delayed = delayed_sets_.OldestInSet(p);
  WorkQueue* chosen = nullptr;
  if (immediate_starvation_count_ >= kMaxDelayedInARow) {
    chosen =
        immediate ? immediate->queue : (delayed ? delayed->queue : nullptr);
  } else if (immediate && delayed) {
    chosen =
        immediate->order < delayed->order ? immediate->queue : delayed->queue;
  } else if (immediate) {
    chosen = immediate->queue;
  } else if (delayed) {
    chosen = delayed->queue;
  }
  // Counts delayed picks that passed over waiting immediate work; other picks reset it, as does
  // finding nothing here. Three such picks take it from 0 to 3, and the fourth call takes
  // immediate work. It counts calls, whether or not the caller then takes the task.
  if (chosen && chosen->kind() == WorkQueueKind::kDelayed && immediate) {
    ++immediate_starvation_count_;
  } else {
    immediate_starvation_count_ = 0;
  }
  return chosen;
}

Value::Dict QueuePicker::Dump() const {
  Value::Dict dict;
  dict.Set("immediate_starvation_count", immediate_starvation_count_);
  return dict;
}

void QueuePicker::SetBecameEmpty(size_t set_index) {
  // The delayed and the immediate set of a priority share one count, so the bit stays until both
  // are empty.
  if (--non_empty_counts_[set_index] == 0) {
    active_priorities_ &= ~(uint64_t{1} << set_index);
  }
}

void QueuePicker::SetBecameNonEmpty(size_t set_index) {
  if (++non_empty_counts_[set_index] != 1) {
    return;
  }
  // Read before the bit is set, since the observer hears only of the step from no work to some.
  // The mask is up to date by the time it is called.
  const bool any_active_before = active_priorities_ != 0;
  active_priorities_ |= uint64_t{1} << set_index;
  if (!any_active_before && work_observer_) {
    work_observer_->WorkAvailable();
  }
}

}  // namespace base::sequence_manager
