/*
 * Packs two state flags and a 30-bit operation count into one atomic word. Each change returns the
 * previous word, so a caller decides by the exact state its own change met, without a lock.
 */
#include "base/task/common/operations_controller.h"

#include <utility>

#include "base/location.h"
#include "base/threading/scoped_blocking_call.h"

namespace base::internal {

// Emptying the source leaves one owner, so an operation is not ended twice.
OperationsController::OperationPermit::OperationPermit(
    OperationPermit&& other) noexcept
    : controller_(std::exchange(other.controller_, nullptr)) {}

OperationsController::OperationPermit&
OperationsController::OperationPermit::operator=(
    OperationPermit&& other) noexcept {
  if (this != &other) {
    if (controller_) {
      controller_->Decrement(1);
    }
    controller_ = std::exchange(other.controller_, nullptr);
  }
  return *this;
}

OperationsController::OperationPermit::~OperationPermit() {
  if (controller_) {
    controller_->Decrement(1);
  }
}

OperationsController::OperationsController()
    : drained_event_(WaitableEvent::ResetPolicy::kManual,
                     WaitableEvent::InitialState::kNotSignaled) {}

OperationsController::~OperationsController() = default;

bool OperationsController::StartAccepting() {
  const uint32_t previous =
      state_word_.fetch_or(kAccepting, std::memory_order_relaxed);
  // Before acceptance the count holds only rejected attempts. After three of them the previous
  // word is 3, and subtracting 3 leaves just the accepting flag.
  const uint32_t rejected = previous & kCountMask;
  if (rejected != 0) {
    Decrement(rejected);
  }
  return rejected != 0;
}

OperationsController::OperationPermit OperationsController::TryBegin() {
  // Counting comes before checking, so shutdown cannot overlook an operation that was admitted
  // ahead of it.
  const uint32_t previous = state_word_.fetch_add(1, std::memory_order_acquire);
  if (previous & kShuttingDown) {
    Decrement(1);
    return OperationPermit();
  }
  if (previous & kAccepting) {
    return OperationPermit(this);
  }
  // Rejected attempts stay counted until acceptance unwinds them.
  return OperationPermit();
}

void OperationsController::Decrement(uint32_t n) {
  const uint32_t previous = state_word_.fetch_sub(n, std::memory_order_release);
  // With two operations in flight at shutdown, the first to end sees a count of 2 and stays quiet;
  // the second sees 1 and signals.
  if ((previous & kShuttingDown) && (previous & kCountMask) == n) {
    drained_event_.Signal();
  }
}

void OperationsController::ShutdownAndWaitForZeroOperations() {
  const uint32_t previous =
      state_word_.fetch_or(kShuttingDown, std::memory_order_acq_rel);
  if (previous & kShuttingDown) {
    return;
  }
  const uint32_t count = previous & kCountMask;
  // Attempts counted here have no permit that would end them, so waiting would never finish; they
  // are subtracted instead.
  if (!(previous & kAccepting)) {
    if (count != 0) {
      Decrement(count);
    }
    return;
  }
  if (count != 0) {
    ScopedBlockingCall blocking(
        Location("ShutdownAndWaitForZeroOperations",
                 "../../base/task/common/operations_controller", 75),
        BlockingType::kMayBlock);
    drained_event_.Wait(FROM_HERE);
  }
}

}  // namespace base::internal
