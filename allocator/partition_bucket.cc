/*
 * Turns raw sizes into size classes and keeps the per-class state that picks a slot span.
 * PartitionBucket::Init derives span length, index reciprocal and raw-size ability from the slot
 * size, SetNewActiveSlotSpan re-sorts the active list, and DecodeFreelistNext checks each link of
 * a free list as it is followed. Nothing here takes a lock, so callers sharing a bucket must hold
 * one.
 */
#include "allocator/partition_bucket.h"

#include "allocator/partition_alloc_check.h"
#include "allocator/partition_alloc_report.h"

namespace partition_alloc {

// Stands in for an empty active list. Its zero freelist_head sends the allocation fast path to the
// slow path without a null test. It is recognised by address and must not be written.
const SlotSpanMetadata kSentinelSlotSpan = {};

void SlotSpanMetadata::Init(PartitionBucket* owner) {
  freelist_head = 0;
  next = nullptr;
  bucket = owner;
  counts = owner->can_store_raw_size ? kCanStoreRawSizeBit : 0;
  flags = static_cast<uint16_t>((flags & 0xF000) | kSortedBit);
}

uint32_t BucketSlotSize(size_t index) {
  PA_CHECK(index < kNumBuckets);
  if (index < 16)
    return static_cast<uint32_t>(16 * (index + 1));
  const size_t i = index + 57;
  return static_cast<uint32_t>(((i & 7) | 8) << ((i >> 3) - 4));
}

// The raw size must be at least 1, since s - 1 would wrap on 0. For 257, h is 8 and m is 0, giving
// 15; the remainder rounds up to 16, which the neutral distribution turns into 17.
size_t BucketIndexForSize(size_t s, BucketDistribution distribution) {
  size_t index;
  if (s <= 256) {
    index = (s - 1) >> 4;
  } else {
    const int h = 63 - __builtin_clzll(s);
    const size_t m = (s >> (h - 3)) & 7;
    index = 8 * static_cast<size_t>(h) - 49 + m;
    if (s & ((size_t{1} << (h - 3)) - 1))
      ++index;
    if (index > kDirectMapBucketIndex)
      index = kDirectMapBucketIndex;
  }
  PA_CHECK(distribution == BucketDistribution::kNeutral ||
           distribution == BucketDistribution::kDenser);
  // The neutral distribution uses four classes per power of two above 256.
  if (distribution == BucketDistribution::kNeutral && s >= 256 &&
      index < 110) {
    index |= 1;
  }
  return index;
}

uint8_t ComputeSystemPagesPerSlotSpan(uint32_t slot_size) {
  if (slot_size > 0x10000) {
    PA_CHECK(slot_size % kSystemPageSize == 0);
    PA_CHECK(slot_size < 0x100000);
    return static_cast<uint8_t>(slot_size / kSystemPageSize);
  }
  // Waste of N pages as a fraction waste / bytes, compared exactly.
  auto waste = [&](uint64_t n) {
    const uint64_t bytes = n * kSystemPageSize;
    const uint64_t unused_pages = (4 - n % 4) % 4;
    uint64_t w = bytes % slot_size + 8 * unused_pages;
    if (n == 3 && w > bytes)
      w = bytes;
    return w;
  };
  auto less = [&](uint64_t a, uint64_t b) {
    return waste(a) * (b * kSystemPageSize) < waste(b) * (a * kSystemPageSize);
  };
  // The strict comparison keeps the smaller span on a tie: slots of 224 bytes waste 8 of 28672
  // bytes with 7 pages and 16 of 57344 with 14, so 7 stays.
  uint64_t best = 3;
  for (uint64_t n = 4; n <= 15; ++n) {
    if (less(n, best))
      best = n;
  }
  if (less(16, best))
    best = 16;
  PA_CHECK(best != 0);
  return static_cast<uint8_t>(best);
}

void PartitionBucket::Init(uint32_t size) {
  slot_size = size;
  // This is 2^42 / size rounded up. For size 48 it is 91625968982, so SlotIndex(47) stays just
  // below 1 and gives 0, while SlotIndex(48) gives 1.
  reciprocal = ((uint64_t{1} << 42) - 1) / size + 1;
  active_head = SentinelSpan();
  empty_head = nullptr;
  decommitted_head = nullptr;
  const uint8_t pages = ComputeSystemPagesPerSlotSpan(size);
  pages_and_full = pages;
  if (size > 0x10000) {
    can_store_raw_size = true;
    PA_CHECK(slots_per_span() == 1);
  } else {
    // Five system pages reach into a second partition page, whose metadata entry is where the raw
    // size is kept.
    can_store_raw_size = size > 0x8000 && slots_per_span() == 1 && pages >= 5;
  }
}

// Sorts spans off the active list until one has a free slot ready. Spans that could only serve by
// provisioning wait on the side list and go behind that span, or take over when no span has a free
// slot.
bool PartitionBucket::SetNewActiveSlotSpan() {
  SlotSpanMetadata* span = active_head;
  if (span == SentinelSpan())
    return false;
  SlotSpanMetadata* side_head = nullptr;
  SlotSpanMetadata* side_tail = nullptr;
  for (SlotSpanMetadata* next; span; span = next) {
    next = span->next;
    if (span->allocated() == 0) {
      if (span->freelist_head) {
        span->next = empty_head;
        empty_head = span;
      } else {
        span->next = decommitted_head;
        decommitted_head = span;
      }
    } else if (!span->freelist_head && span->unprovisioned() == 0) {
      span->set_marked_full(true);
      PA_CHECK(full_count() + 1 < (1u << 24));
      set_full_count(full_count() + 1);
      span->next = nullptr;
    } else if (span->freelist_head) {
      active_head = span;
      if (side_head) {
        span->next = side_head;
        side_tail->next = next;
      }
      return true;
    } else {
      span->next = nullptr;
      if (side_tail)
        side_tail->next = span;
      else
        side_head = span;
      side_tail = span;
    }
  }
  if (side_head) {
    active_head = side_head;
    return true;
  }
  active_head = SentinelSpan();
  return false;
}

uintptr_t DecodeFreelistNext(uintptr_t slot,
                             uint32_t slot_size,
                             bool same_super_page) {
  auto* entry = reinterpret_cast<FreelistEntry*>(slot);
  const uint64_t encoded = entry->encoded_next;
  if (encoded == 0)
    return 0;
  const pool_handle pool = GetPool(slot);
  PA_CHECK(pool != kNullPoolHandle);
  const uint64_t offset = __builtin_bswap64(encoded);
  if (offset & PoolMask(pool))
    ReportFreelistCorruption(slot_size);
  const uintptr_t next = PoolBase(pool) | offset;
  if ((next & kSpanAreaMask) == 0 ||
      (same_super_page && ((next ^ slot) >> 21) != 0) ||
      entry->shadow != ~encoded) {
    ReportFreelistCorruption(slot_size, encoded, entry->shadow);
  }
  return next;
}

}  // namespace partition_alloc
