/*
 * Maps an address inside a pool to the slot holding it, using the reservation tag to choose
 * between direct-map and normal super-page metadata. The resulting slot start, size and span feed
 * UsableEnd, and IsOutsideAllocation combines both to test a second address against the first
 * one's allocation.
 */
#include "allocator/partition_slot_lookup.h"

#include "allocator/partition_alloc_check.h"
#include "allocator/partition_alloc_report.h"
#include "allocator/partition_bucket.h"
#include "allocator/partition_page.h"
#include "allocator/partition_root.h"

namespace partition_alloc {

SlotStartAndSize GetSlotStartAndSize(uintptr_t address,
                                     pool_handle pool,
                                     uint16_t tag) {
  if (tag < kOffsetTagNormalBuckets) {
    // The tag counts super pages back to the reservation's first one: with tag 2 the address lies
    // in the third super page.
    const uintptr_t reservation =
        (address & kSuperPageBaseMask) - uintptr_t{tag} * kSuperPageSize;
    auto* entries =
        reinterpret_cast<SlotSpanMetadata*>(MetadataPage(reservation, pool));
    size_t distance = 0;
    if (entries[1].offset & SlotSpanMetadata::kSkippedBit)
      distance = entries[1].offset & SlotSpanMetadata::kOffsetMask;
    SlotSpanMetadata* span = &entries[1 + distance];
    if (!span->bucket)
      ReportNotInAllocation(address, pool);
    return {reservation + (distance + 1) * kPartitionPageSize,
            __atomic_load_n(&span->bucket->slot_size, __ATOMIC_ACQUIRE), span};
  }
  SlotSpanMetadata* entry = MetadataEntry(address, pool);
  // Pages outside any span (the first and last partition page, skipped and
  // uncarved pages) have no entry in use.
  if (!(entry->offset & SlotSpanMetadata::kInUseBit))
    ReportNotInAllocation(address, pool);
  SlotSpanMetadata* span = entry - (entry->offset & SlotSpanMetadata::kOffsetMask);
  const PartitionBucket* bucket = span->bucket;
  if (!bucket)
    ReportNotInAllocation(address, pool);
  const uintptr_t span_start =
      SlotSpanStart(span, internal::g_pools.metadata_offset[pool]);
  // Slots of 3072 bytes in a 16384-byte span leave a tail at 15360, so offset 15400 gives index 5
  // of 5 slots and is refused.
  const size_t index = bucket->SlotIndex(address - span_start);
  // The tail of a span that holds no whole slot belongs to no slot.
  if (index >= bucket->slots_per_span())
    ReportNotInAllocation(address, pool);
  return {span_start + index * bucket->slot_size, bucket->slot_size, span};
}

uintptr_t UsableEnd(const SlotStartAndSize& slot) {
  SlotSpanMetadata* span = slot.span;
  // The system page containing the span's metadata begins with the pointer to its root, so masking
  // the span's address finds it.
  const PartitionRoot* root = *reinterpret_cast<PartitionRoot* const*>(
      reinterpret_cast<uintptr_t>(span) & ~uintptr_t{kSystemPageSize - 1});
  const size_t size =
      span->can_store_raw_size() ? span->raw_size_word() : slot.slot_size;
  return slot.slot_start + size - root->extras();
}

bool IsOutsideAllocation(uintptr_t address, uintptr_t other) {
  const uint16_t tag = *ReservationOffsetEntry(kBRPPoolHandle, address);
  // The lookup knows just two kinds of tag, so an unreserved super page must be stopped first.
  PA_CHECK(tag != kOffsetTagNotAllocated);
  const SlotStartAndSize slot =
      GetSlotStartAndSize(address, kBRPPoolHandle, tag);
  return other < slot.slot_start || other > UsableEnd(slot);
}

}  // namespace partition_alloc
