// A bounded wait for a condition that other threads change under a lock.
#ifndef MOJO_CORE_TEST_WAIT_UNTIL_H_
#define MOJO_CORE_TEST_WAIT_UNTIL_H_

#include "base/location.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/time/time.h"

namespace mojo::core::test {

// Called with `lock` held; true once `done()` holds, false when `bound`
// passes first. Whoever changes what `done` reads signals `changed` (a
// manual-reset event) while holding `lock`, so no change is missed between
// the test and the sleep.
template <typename Done>
bool WaitUntil(base::Lock& lock,
               base::WaitableEvent& changed,
               base::TimeDelta bound,
               Done done) {
  const base::TimeTicks deadline = base::TimeTicks::Now() + bound;
  while (!done()) {
    const base::TimeDelta left = deadline - base::TimeTicks::Now();
    if (!left.is_positive())
      return false;
    changed.Reset();
    base::AutoUnlock unlock(lock);
    changed.TimedWait(left, FROM_HERE);
  }
  return true;
}

}  // namespace mojo::core::test

#endif  // MOJO_CORE_TEST_WAIT_UNTIL_H_
