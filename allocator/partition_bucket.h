// Size classes: the bucket of a request, how many system pages a slot span
// of each bucket takes, and the walk that picks a bucket's active span.
#ifndef ALLOCATOR_PARTITION_BUCKET_H_
#define ALLOCATOR_PARTITION_BUCKET_H_

#include <stddef.h>
#include <stdint.h>

#include "allocator/partition_page.h"

namespace partition_alloc {

constexpr size_t kNumBuckets = 111;
constexpr size_t kDirectMapBucketIndex = 111;
constexpr uint32_t kMaxBucketed = 0xF0000;
constexpr size_t kMaxSlotsPerSlotSpan = 1024;

enum class BucketDistribution : uint8_t { kNeutral = 0, kDenser = 1 };

// The slot size of size class `index` (0 to 110).
uint32_t BucketSlotSize(size_t index);
// The bucket of a raw size (request plus extras, plus 1 for 0): 0 to 110,
// or 111 for a direct map.
size_t BucketIndexForSize(size_t raw_size, BucketDistribution distribution);
// System pages per slot span chosen for a slot size by the waste rule.
uint8_t ComputeSystemPagesPerSlotSpan(uint32_t slot_size);

struct PartitionBucket {
  SlotSpanMetadata* active_head;
  SlotSpanMetadata* empty_head;
  SlotSpanMetadata* decommitted_head;
  uint32_t slot_size;
  // Bits 0-7 system pages per span (0 for a direct map), 8-31 full spans.
  uint32_t pages_and_full;
  uint64_t reciprocal;
  bool can_store_raw_size;

  void Init(uint32_t size);
  uint32_t system_pages() const { return pages_and_full & 0xFF; }
  uint32_t full_count() const { return pages_and_full >> 8; }
  void set_full_count(uint32_t n) {
    pages_and_full = (pages_and_full & 0xFF) | (n << 8);
  }
  bool is_direct_mapped() const { return system_pages() == 0; }
  uint32_t slots_per_span() const {
    return static_cast<uint32_t>(system_pages() * kSystemPageSize /
                                 slot_size);
  }
  size_t span_bytes() const {
    return (system_pages() * kSystemPageSize + kPartitionPageSize - 1) &
           ~(kPartitionPageSize - 1);
  }
  // The index of the slot holding byte `offset` of a span.
  size_t SlotIndex(size_t offset) const {
    return static_cast<size_t>((offset * reciprocal) >> 42);
  }
  // Walks the active list for a span to allocate from.
  bool SetNewActiveSlotSpan();
};

}  // namespace partition_alloc

#endif  // ALLOCATOR_PARTITION_BUCKET_H_
