/*
 * Moves the state word from 0 to 1 and on to the object's address, or back to 0 when creation
 * yields null. The release store that publishes pairs with the acquire load in the wait loop. A
 * waiter that sees the address therefore also sees the finished object.
 */
#include "base/lazy_instance_helpers.h"

#include <windows.h>

#include "base/at_exit.h"
#include "base/threading/platform_thread.h"
#include "base/time/time.h"

namespace base {

bool LazyInstanceNeedsInit(LazyInstanceState* state) {
  uintptr_t expected = 0;
  if (state->compare_exchange_strong(expected, kLazyInstanceStateCreating,
                                     std::memory_order_acquire)) {
    return true;
  }
  // The failed exchange loaded the current state into `expected`.
  if (expected != kLazyInstanceStateCreating)
    return false;
  // Another thread is creating the object: spin briefly, then sleep.
  const TimeTicks start = TimeTicks::Now();
  while (state->load(std::memory_order_acquire) == kLazyInstanceStateCreating) {
    if (TimeTicks::Now() - start < Microseconds(1000))
      ::Sleep(0);
    else
      PlatformThread::Sleep(Milliseconds(1));
  }
  return false;
}

void LazyInstanceComplete(LazyInstanceState* state,
                          void* instance,
                          void (*destructor)(void*),
                          void* destructor_arg) {
  state->store(reinterpret_cast<uintptr_t>(instance),
               std::memory_order_release);
  if (instance && destructor)
    AtExitRegistry::RegisterCallback(destructor, destructor_arg);
}

}  // namespace base
