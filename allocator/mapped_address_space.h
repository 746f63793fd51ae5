// The process-wide count of address space taken by shared-memory views,
// kept below 32 GiB.
#ifndef ALLOCATOR_MAPPED_ADDRESS_SPACE_H_
#define ALLOCATOR_MAPPED_ADDRESS_SPACE_H_

#include <stddef.h>
#include <stdint.h>

namespace partition_alloc {

constexpr uint64_t kMaxMappedAddressSpace = 32ull * 1024 * 1024 * 1024;

// Adds `size`, rounded up to the allocation granularity; false, with the
// count unchanged, when the rounding or the sum overflows or the sum would
// reach the limit.
bool ReserveMappedAddressSpace(size_t size);
// Subtracts what the matching reservation added.
void ReleaseMappedAddressSpace(size_t size);
uint64_t GetMappedAddressSpaceForTesting();

}  // namespace partition_alloc

#endif  // ALLOCATOR_MAPPED_ADDRESS_SPACE_H_
