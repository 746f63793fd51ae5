// The records the partitions keep in the metadata page of every super page:
// the slot span of each partition page, the super-page extent, and the
// free-list entry written into every free slot.
#ifndef ALLOCATOR_PARTITION_PAGE_H_
#define ALLOCATOR_PARTITION_PAGE_H_

#include <stddef.h>
#include <stdint.h>

#include "allocator/partition_address_space.h"
#include "allocator/partition_alloc_check.h"

namespace partition_alloc {

struct PartitionBucket;
struct PartitionRoot;

// The metadata entry of a partition page; the fields are those of the
// first page of a slot span. Later pages of a span carry only `offset`.
struct SlotSpanMetadata {
  uintptr_t freelist_head;
  SlotSpanMetadata* next;
  PartitionBucket* bucket;
  // Bits 0-14 allocated, 15-29 unprovisioned, 30 marked full, 31 can store
  // the raw size.
  uint32_t counts;
  // Bit 0 freelist sorted, 1 in the empty-span ring, 2-11 ring index.
  uint16_t flags;
  // Bits 0-5 distance back to the span's first page, 6 in use, 7 skipped.
  uint8_t offset;
  uint8_t unused;

  static constexpr uint32_t kAllocatedMask = 0x7FFF;
  static constexpr uint32_t kFullBit = 1u << 30;
  static constexpr uint32_t kCanStoreRawSizeBit = 1u << 31;
  static constexpr uint16_t kSortedBit = 1;
  static constexpr uint16_t kInRingBit = 2;
  static constexpr uint8_t kOffsetMask = 0x3F;
  static constexpr uint8_t kInUseBit = 0x40;
  static constexpr uint8_t kSkippedBit = 0x80;

  uint32_t allocated() const { return counts & kAllocatedMask; }
  void set_allocated(uint32_t n) { counts = (counts & ~kAllocatedMask) | n; }
  uint32_t unprovisioned() const { return (counts >> 15) & kAllocatedMask; }
  void set_unprovisioned(uint32_t n) {
    counts = (counts & ~(kAllocatedMask << 15)) | (n << 15);
  }
  bool marked_full() const { return counts & kFullBit; }
  void set_marked_full(bool full) {
    counts = full ? counts | kFullBit : counts & ~kFullBit;
  }
  bool can_store_raw_size() const { return counts & kCanStoreRawSizeBit; }
  bool in_ring() const { return flags & kInRingBit; }
  uint16_t ring_index() const { return (flags >> 2) & 0x3FF; }

  // The raw size lives in the first word of the next entry.
  uint64_t& raw_size_word() {
    return *reinterpret_cast<uint64_t*>(this + 1);
  }

  void Init(PartitionBucket* owner);
  // The bytes of the span that could be discarded without touching an
  // allocated slot; verifies the free list as it walks it.
  static size_t DiscardableBytes(const PartitionRoot* root,
                                 SlotSpanMetadata* span);
};
static_assert(sizeof(SlotSpanMetadata) == kMetadataEntrySize);

// Entry 0 of a super page's metadata page. Its first word names the root.
struct SuperPageExtentEntry {
  PartitionRoot* root;
  SuperPageExtentEntry* next;
  uint16_t consecutive_super_pages;
  uint16_t nonempty_slot_spans;
};
static_assert(sizeof(SuperPageExtentEntry) <= kMetadataEntrySize);

// The sentinel span: no freelist, no bucket, nothing allocated.
extern const SlotSpanMetadata kSentinelSlotSpan;
inline SlotSpanMetadata* SentinelSpan() {
  return const_cast<SlotSpanMetadata*>(&kSentinelSlotSpan);
}

inline SlotSpanMetadata* MetadataEntry(uintptr_t address, pool_handle pool) {
  return reinterpret_cast<SlotSpanMetadata*>(
      MetadataPage(address, pool) +
      ((address >> 14) & (kPartitionPagesPerSuperPage - 1)) *
          kMetadataEntrySize);
}

// The span of an address inside a span of a normal super page.
inline SlotSpanMetadata* SpanOfAddress(uintptr_t address, pool_handle pool) {
  SlotSpanMetadata* entry = MetadataEntry(address, pool);
  return entry - (entry->offset & SlotSpanMetadata::kOffsetMask);
}

// The span's first partition page, given its pool's metadata offset.
inline uintptr_t SlotSpanStart(const SlotSpanMetadata* span,
                               uintptr_t metadata_offset) {
  uintptr_t entry = reinterpret_cast<uintptr_t>(span);
  uintptr_t page = entry & ~uintptr_t{kSystemPageSize - 1};
  return page - metadata_offset +
         ((entry & (kSystemPageSize - 1)) / kMetadataEntrySize) *
             kPartitionPageSize;
}

// Free-list entries: the byte-reversed offset of the next free slot in its
// pool, then the entry's bitwise NOT; 0 ends the list.
struct FreelistEntry {
  uint64_t encoded_next;
  uint64_t shadow;
};

inline uint64_t EncodeFreelistNext(uintptr_t next) {
  if (!next)
    return 0;
  pool_handle pool = GetPool(next);
  PA_CHECK(pool != kNullPoolHandle);
  return __builtin_bswap64(next & ~PoolMask(pool));
}

inline void WriteFreelistEntry(uintptr_t slot, uintptr_t next) {
  auto* entry = reinterpret_cast<FreelistEntry*>(slot);
  entry->encoded_next = EncodeFreelistNext(next);
  entry->shadow = ~entry->encoded_next;
}

// The next slot of the list after `slot`, checked; corruption is fatal.
// `same_super_page` is off for lists whose slots may lie anywhere.
uintptr_t DecodeFreelistNext(uintptr_t slot,
                             uint32_t slot_size,
                             bool same_super_page);

}  // namespace partition_alloc

#endif  // ALLOCATOR_PARTITION_PAGE_H_
