/*
 * Forwards validity and cancellation to the owned delegate; a handle without one, whether
 * default-constructed, moved from or cancelled, is invalid.
 */
#include "base/task/delayed_task_handle.h"

#include <utility>

namespace base {

DelayedTaskHandle::DelayedTaskHandle() = default;
DelayedTaskHandle::DelayedTaskHandle(std::unique_ptr<Delegate> delegate)
    : delegate_(std::move(delegate)) {}
DelayedTaskHandle::DelayedTaskHandle(DelayedTaskHandle&& other) noexcept =
    default;
DelayedTaskHandle& DelayedTaskHandle::operator=(
    DelayedTaskHandle&& other) noexcept = default;
DelayedTaskHandle::~DelayedTaskHandle() = default;

bool DelayedTaskHandle::IsValid() const {
  return delegate_ && delegate_->IsValid();
}

void DelayedTaskHandle::CancelTask() {
  if (delegate_) {
    delegate_->CancelTask();
    // Makes a second cancel a no-op, and IsValid false whatever the delegate would answer.
    delegate_.reset();
  }
}

}  // namespace base
