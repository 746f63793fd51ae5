// The range check of spans made from raw pointers: a byte range that starts
// in a partition slot must end within the bytes that slot gives its caller.
#ifndef ALLOCATOR_CHECK_RANGE_IN_ALLOCATION_H_
#define ALLOCATOR_CHECK_RANGE_IN_ALLOCATION_H_

#include <stddef.h>
#include <stdint.h>

namespace partition_alloc {

// True when [address, address + length) runs past the usable end of the
// slot that holds `address`. False for an empty range and for memory the
// partitions do not manage (stack, mapped files, unreserved super pages).
// A range whose end overflows traps. Callers trap on true.
bool CheckRangeInAllocation(uintptr_t address,
                            size_t length,
                            size_t element_size = 1);

}  // namespace partition_alloc

#endif  // ALLOCATOR_CHECK_RANGE_IN_ALLOCATION_H_
