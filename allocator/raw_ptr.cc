#include "allocator/raw_ptr.h"

namespace partition_alloc {

bool IsInBRPPool(uintptr_t address) {
  // No pool is reserved until the partitioned allocator serves the process.
  return false;
}

void RawPtrAcquireRef(uintptr_t address) {
  // Reached only for pool addresses, which do not exist yet.
  __builtin_trap();
}

void RawPtrReleaseRef(uintptr_t address) {
  __builtin_trap();
}

bool CheckRangeInAllocation(uintptr_t address, size_t length) {
  // Only allocations of the allocator's pools are checked; none exist yet.
  return false;
}

}  // namespace partition_alloc
