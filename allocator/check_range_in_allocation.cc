/*
 * Finds the slot around an address through its pool and reservation tag, then compares the range
 * with that slot's usable end.
 */
#include "allocator/check_range_in_allocation.h"

#include "allocator/partition_address_space.h"
#include "allocator/partition_alloc_check.h"
#include "allocator/partition_slot_lookup.h"

namespace partition_alloc {

bool CheckRangeInAllocation(uintptr_t address,
                            size_t length,
                            [[maybe_unused]] size_t element_size) {
  if (length == 0)
    return false;
  const pool_handle pool = GetPool(address);
  if (pool == kNullPoolHandle)
    return false;
  const uint16_t tag = *ReservationOffsetEntry(pool, address);
  if (tag == kOffsetTagNotAllocated)
    return false;
  uintptr_t end;
  // Runs after the pool and tag tests, so only ranges starting in reserved partition memory can
  // trap here.
  PA_CHECK(!__builtin_add_overflow(address, length, &end));
  const SlotStartAndSize slot = GetSlotStartAndSize(address, pool, tag);
  // The end is exclusive, so a range that stops exactly at the usable end passes.
  return end > UsableEnd(slot) || address < slot.slot_start;
}

}  // namespace partition_alloc
