/*
 * Treats the task as live while weak references to this object are, so cancelling and starting to
 * run both end validity by invalidating them.
 */
#include "base/task/sequence_manager/delayed_task_handle_target.h"

#include "base/task/sequence_manager/task_queue_impl.h"

namespace base::sequence_manager {

DelayedTaskHandleTarget::DelayedTaskHandleTarget(TaskQueueImpl* outer)
    : outer_(outer), weak_factory_(this) {}

DelayedTaskHandleTarget::~DelayedTaskHandleTarget() = default;

bool DelayedTaskHandleTarget::IsValid() const {
  return weak_factory_.HasWeakRefs();
}

void DelayedTaskHandleTarget::CancelTask() {
  if (!IsValid()) {
    return;
  }
  weak_factory_.InvalidateWeakRefs();
  // Without a heap slot there is nothing to take out, and the invalidated reference alone marks
  // the cancel.
  if (heap_index_.IsValid()) {
    outer_->RemoveCancelledTaskAt(heap_index_);
  }
}

void DelayedTaskHandleTarget::MarkRunning() {
  weak_factory_.InvalidateWeakRefs();
}

}  // namespace base::sequence_manager
