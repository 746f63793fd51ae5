// Lets any thread run operations (posts into a task queue) while the owner
// accepts them, and lets the owner refuse new ones and wait until those in
// flight have ended.
#ifndef BASE_TASK_COMMON_OPERATIONS_CONTROLLER_H_
#define BASE_TASK_COMMON_OPERATIONS_CONTROLLER_H_

#include <stdint.h>

#include <atomic>

#include "base/synchronization/waitable_event.h"

namespace base::internal {

class OperationsController {
 public:
  // Ends its operation when destroyed; an empty permit allows nothing.
  class OperationPermit {
   public:
    OperationPermit() = default;
    OperationPermit(const OperationPermit&) = delete;
    OperationPermit& operator=(const OperationPermit&) = delete;
    OperationPermit(OperationPermit&& other) noexcept;
    OperationPermit& operator=(OperationPermit&& other) noexcept;
    ~OperationPermit();

    explicit operator bool() const { return controller_ != nullptr; }

   private:
    friend class OperationsController;
    explicit OperationPermit(OperationsController* controller)
        : controller_(controller) {}

    OperationsController* controller_ = nullptr;
  };

  // Starts out rejecting operations.
  OperationsController();
  OperationsController(const OperationsController&) = delete;
  OperationsController& operator=(const OperationsController&) = delete;
  ~OperationsController();

  // True when operations had been attempted (and rejected) before.
  bool StartAccepting();

  OperationPermit TryBegin();

  // Refuses every later operation and waits until the running ones end.
  // A second call does nothing.
  void ShutdownAndWaitForZeroOperations();

 private:
  static constexpr uint32_t kShuttingDown = 1u << 31;
  static constexpr uint32_t kAccepting = 1u << 30;
  static constexpr uint32_t kCountMask = kAccepting - 1;

  void Decrement(uint32_t n);

  std::atomic<uint32_t> state_word_{0};
  WaitableEvent drained_event_;
};

}  // namespace base::internal

#endif  // BASE_TASK_COMMON_OPERATIONS_CONTROLLER_H_
