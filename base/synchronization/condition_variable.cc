/*
 * Wraps a Windows condition variable that sleeps on the native lock inside a `Lock`, so waiters
 * and signallers guard their condition with one lock.
 */
#include "base/synchronization/condition_variable.h"

#include <optional>

#include "base/threading/scoped_blocking_call.h"

namespace base {

ConditionVariable::ConditionVariable(Lock* user_lock)
    : lock_(&user_lock->native_lock_) {
  ::InitializeConditionVariable(&condition_);
}

ConditionVariable::~ConditionVariable() = default;

void ConditionVariable::Wait(const Location& from_here) {
  // Stays empty for idle-only variables; otherwise the scope lasts until the sleep has returned.
  std::optional<ScopedBlockingCallWithBaseSyncPrimitives> blocking;
  if (waiting_is_blocking_)
    blocking.emplace(from_here, BlockingType::kMayBlock);
  ::SleepConditionVariableSRW(&condition_, lock_, INFINITE, 0);
}

void ConditionVariable::Signal() {
  ::WakeConditionVariable(&condition_);
}

void ConditionVariable::Broadcast() {
  ::WakeAllConditionVariable(&condition_);
}

}  // namespace base
