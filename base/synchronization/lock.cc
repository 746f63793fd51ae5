#include "base/synchronization/lock.h"

namespace base::internal {

// No thread of this program records contended waits, so the slow path is a
// plain blocking acquire.
void AcquireLockContended(SRWLOCK* lock) {
  ::AcquireSRWLockExclusive(lock);
}

}  // namespace base::internal
