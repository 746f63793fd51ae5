// Finding the slot that holds any address of a pool, from the reservation
// table and the metadata alone.
#ifndef ALLOCATOR_PARTITION_SLOT_LOOKUP_H_
#define ALLOCATOR_PARTITION_SLOT_LOOKUP_H_

#include <stddef.h>
#include <stdint.h>

#include "allocator/partition_address_space.h"

namespace partition_alloc {

struct SlotSpanMetadata;

struct SlotStartAndSize {
  uintptr_t slot_start;
  size_t slot_size;
  SlotSpanMetadata* span;
};

// The slot of `address`, whose super page's reservation entry is `tag`
// (normal super page or part of a direct map) in `pool`. An address whose
// span has no bucket keeps "address" and "pool" and traps.
SlotStartAndSize GetSlotStartAndSize(uintptr_t address,
                                     pool_handle pool,
                                     uint16_t tag);

// The end of the bytes the caller may use in the slot found above: slot
// start plus the raw size (spans that keep one) or the slot size, minus the
// owning root's extras.
uintptr_t UsableEnd(const SlotStartAndSize& slot);

// For an address in the BRP pool: true when `other` lies before the start
// of the address's slot or beyond its usable end (the end itself is inside).
bool IsOutsideAllocation(uintptr_t address, uintptr_t other);

}  // namespace partition_alloc

#endif  // ALLOCATOR_PARTITION_SLOT_LOOKUP_H_
