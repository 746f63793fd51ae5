/*
 * Gathers memory statistics of a partition root and passes them to a dumper. DumpStats copies the
 * counters and walks buckets and direct maps under the root lock, filling local records, and calls
 * the dumper once the lock is released. DumpBucketStats sorts a bucket's spans by state and, in a
 * detailed dump, asks DiscardableBytes how many whole pages of free slots could be given back.
 */
#include "allocator/partition_stats.h"

#include <string.h>

#include <algorithm>

#include "allocator/partition_root.h"
#include "allocator/thread_cache.h"

namespace partition_alloc {

namespace {

// Bounds both the size array and the walk over the direct-map list, so maps past the limit are
// missing from the records and from the resident and active totals.
constexpr size_t kMaxReportedDirectMaps = 4096;

// The mask relies on the page size being a power of two. With 4096-byte pages 4001 becomes 4096,
// while 0 and 4096 stay as they are.
size_t RoundUpToPage(size_t value) {
  return (value + kSystemPageSize - 1) & ~(kSystemPageSize - 1);
}

size_t RoundDownToPage(size_t value) {
  return value & ~(kSystemPageSize - 1);
}

}  // namespace

// Counts bytes in whole pages that hold no used data, without discarding them. A span with nothing
// allocated yields 0 here because DumpBucketStats reports its committed bytes as decommittable
// instead.
size_t SlotSpanMetadata::DiscardableBytes(const PartitionRoot* root,
                                          SlotSpanMetadata* span) {
  const PartitionBucket* bucket = span->bucket;
  const size_t slot_size = bucket->slot_size;
  if (slot_size < 64 || span->allocated() == 0)
    return 0;
  // The single slot is used up to its raw size, so the pages after that are discardable: 0xD0001
  // used bytes keep 0xD1000.
  if (span->can_store_raw_size())
    return slot_size - RoundUpToPage(span->raw_size_word());

  const uintptr_t start = SlotSpanStart(span, root->metadata_offset());
  const size_t provisioned = bucket->slots_per_span() - span->unprovisioned();
  bool used[kMaxSlotsPerSlotSpan];
  // Only the provisioned entries are initialised, so later reads of the map must stay below that
  // count. Slots start as used and the free-list walk clears the free ones.
  std::fill_n(used, provisioned, true);
  for (uintptr_t slot = span->freelist_head; slot;
       slot = DecodeFreelistNext(slot, bucket->slot_size, true)) {
    const size_t index = (slot - start) / slot_size;
    // Keeps a free-list entry that points outside the provisioned slots from writing past the map.
    PA_CHECK(index < provisioned);
    used[index] = false;
  }

  size_t discardable = 0;
  size_t staying = provisioned;
  // Finds the run of free slots at the end of the provisioned part; staying becomes the number of
  // slots up to the last used one.
  while (staying > 0 && !used[staying - 1])
    --staying;
  if (staying < provisioned) {
    const uintptr_t used_end = RoundUpToPage(start + staying * slot_size);
    // With 1024-byte slots, 12 provisioned and the last used one at index 4, the used part ends at
    // 5120 and rounds up to 8192. The provisioned end is 12288, so one page of 4096 bytes counts.
    discardable += RoundUpToPage(start + provisioned * slot_size) - used_end;
    // Free slots that end inside the last used page stay with the used
    // ones.
    while (staying < provisioned &&
           start + (staying + 1) * slot_size <= used_end) {
      ++staying;
    }
  }
  // Looks for holes before the cut made above. A slot smaller than a page cannot contain a whole
  // one.
  if (slot_size >= kSystemPageSize) {
    for (size_t i = 0; i < staying; ++i) {
      if (used[i])
        continue;
      // The page holding the slot's free-list entry stays.
      const uintptr_t slot = start + i * slot_size;
      const uintptr_t first = RoundUpToPage(slot + sizeof(FreelistEntry));
      const uintptr_t last = RoundDownToPage(slot + slot_size);
      // A page-aligned free slot of 8192 bytes gives its second page, one of 4096 gives nothing.
      // The test also keeps the unsigned subtraction from wrapping.
      if (last > first)
        discardable += last - first;
    }
  }
  return discardable;
}

// Walks the bucket's span lists, which must not change meanwhile; DumpStats calls it with the root
// lock held. An unused bucket leaves the record zeroed with is_valid false.
void PartitionRoot::DumpBucketStats(size_t index,
                                    bool detailed,
                                    PartitionBucketMemoryStats* stats) {
  PartitionBucket& bucket = buckets_[index];
  *stats = {};
  stats->is_valid = bucket.active_head != SentinelSpan() ||
                    bucket.empty_head || bucket.decommitted_head ||
                    bucket.full_count();
  if (!stats->is_valid)
    return;
  const uint32_t slot_size = bucket.slot_size;
  const uint32_t slots = bucket.slots_per_span();
  const uint32_t full = bucket.full_count();
  stats->bucket_slot_size = slot_size;
  stats->allocated_slot_span_size =
      static_cast<uint32_t>(bucket.system_pages() * kSystemPageSize);
  // Spans counted as full are not visited below, so their figures are computed from the count: two
  // of them with 4 slots of 1024 bytes add 8 slots and 8192 active bytes.
  stats->active_bytes = slot_size * full * slots;
  stats->active_count = full * slots;
  stats->resident_bytes = stats->allocated_slot_span_size * full;
  stats->num_full_slot_spans = full;
  // Classifies a span by its own state and not by the list it was found on, so the same visitor
  // serves the three lists. The sentinel ends a walk just as null does.
  auto visit = [&](SlotSpanMetadata* span) {
    for (; span && span != SentinelSpan(); span = span->next) {
      // Nothing allocated and no free list means the span is decommitted, so it adds to no byte
      // count.
      if (!span->allocated() && !span->freelist_head) {
        stats->num_decommitted_slot_spans++;
        continue;
      }
      if (detailed) {
        stats->discardable_bytes +=
            static_cast<uint32_t>(SlotSpanMetadata::DiscardableBytes(this, span));
      }
      stats->active_bytes += static_cast<uint32_t>(
          span->can_store_raw_size() ? span->raw_size_word()
                                     : span->allocated() * slot_size);
      stats->active_count += span->allocated();
      const uint32_t provisioned =
          static_cast<uint32_t>(SpanCommittedBytes(span));
      stats->resident_bytes += provisioned;
      if (span->allocated() == 0) {
        stats->decommittable_bytes += provisioned;
        stats->num_empty_slot_spans++;
      } else if (span->allocated() == slots) {
        stats->num_full_slot_spans++;
      } else {
        stats->num_active_slot_spans++;
      }
    }
  };
  visit(bucket.empty_head);
  visit(bucket.decommitted_head);
  visit(bucket.active_head);
}

// A light dump delivers the totals alone, though the buckets and direct maps are still walked
// because the totals are summed from them.
void PartitionRoot::DumpStats(const char* partition_name,
                              bool is_light_dump,
                              bool detailed,
                              PartitionStatsDumper* dumper) {
  // Taken before the lock: the allocator's own room never comes from a root
  // that is being dumped.
  uint32_t* direct_map_sizes = nullptr;
  if (!is_light_dump) {
    direct_map_sizes = static_cast<uint32_t*>(InternalPartitionRoot()->Alloc(
        kMaxReportedDirectMaps * sizeof(uint32_t)));
  }
  PartitionMemoryStats totals = {};
  PartitionBucketMemoryStats buckets[kNumBuckets];
  // An atomic counter read outside the lock, so it need not match the other figures exactly.
  totals.syscall_count = syscall_count_.load(std::memory_order_relaxed);

  Lock();
  const PartitionRootStats counters = GetStats();
  totals.total_mmapped_bytes =
      counters.super_page_bytes + counters.direct_map_bytes;
  totals.total_committed_bytes = counters.committed_bytes;
  totals.max_committed_bytes = counters.max_committed_bytes;
  totals.total_allocated_bytes = counters.allocated_bytes;
  totals.max_allocated_bytes = counters.max_allocated_bytes;
  totals.total_brp_quarantined_bytes = counters.brp_quarantined_bytes;
  totals.total_brp_quarantined_count = counters.brp_quarantined_count;
  totals.cumulative_brp_quarantined_bytes =
      counters.cumulative_brp_quarantined_bytes;
  totals.cumulative_brp_quarantined_count =
      counters.cumulative_brp_quarantined_count;
  for (size_t i = 0; i < kNumBuckets; ++i) {
    PartitionBucketMemoryStats& bucket = buckets[i];
    DumpBucketStats(i, detailed, &bucket);
    if (!bucket.is_valid)
      continue;
    totals.total_resident_bytes += bucket.resident_bytes;
    totals.total_active_bytes += bucket.active_bytes;
    totals.total_active_count += bucket.active_count;
    totals.total_decommittable_bytes += bucket.decommittable_bytes;
    totals.total_discardable_bytes += bucket.discardable_bytes;
  }
  size_t direct_maps = 0;
  for (DirectMapExtent* extent = direct_map_list_;
       extent && direct_maps < kMaxReportedDirectMaps;
       extent = extent->next, ++direct_maps) {
    const uint32_t size = extent->bucket->slot_size;
    totals.total_resident_bytes += size;
    totals.total_active_bytes += size;
    totals.total_active_count++;
    // The array is null in a light dump, which still counts the map in the totals.
    if (direct_map_sizes)
      direct_map_sizes[direct_maps] = size;
  }
  if (thread_cache_enabled()) {
    totals.has_thread_cache = true;
    ThreadCacheRegistry& registry = ThreadCacheRegistry::Instance();
    registry.DumpStats(true, &totals.current_thread_cache_stats,
                       thread_cache_index_);
    registry.DumpStats(false, &totals.all_thread_caches_stats,
                       thread_cache_index_);
  }
  // The thread branch setting decides whether the quarantine figures are filled in, while the
  // figures themselves come from the root's shared counters.
  if (thread_branch_config_.enable) {
    totals.has_scheduler_loop_quarantine = true;
    totals.scheduler_loop_quarantine_size =
        quarantine_root_.size_in_bytes.load();
    totals.scheduler_loop_quarantine_count = quarantine_root_.count.load();
    totals.scheduler_loop_quarantine_cumulative_size =
        quarantine_root_.cumulative_size_in_bytes.load();
    totals.scheduler_loop_quarantine_cumulative_count =
        quarantine_root_.cumulative_count.load();
    totals.scheduler_loop_quarantine_miss_count =
        quarantine_root_.miss_count.load();
  }
  // From here on the code uses local copies, so the dumper's callbacks run without the root lock.
  Unlock();

  if (!is_light_dump) {
    for (const PartitionBucketMemoryStats& bucket : buckets) {
      if (bucket.is_valid)
        dumper->DumpBucket(partition_name, bucket);
    }
    // A direct map is presented as a bucket with one full span of one slot, sized from the array
    // saved under the lock.
    for (size_t i = 0; i < direct_maps; ++i) {
      PartitionBucketMemoryStats record = {};
      record.is_valid = true;
      record.is_direct_map = true;
      record.bucket_slot_size = direct_map_sizes[i];
      record.allocated_slot_span_size = direct_map_sizes[i];
      record.active_bytes = direct_map_sizes[i];
      record.resident_bytes = direct_map_sizes[i];
      record.active_count = 1;
      record.num_full_slot_spans = 1;
      dumper->DumpBucket(partition_name, record);
    }
  }
  dumper->DumpTotals(partition_name, totals);
  if (direct_map_sizes)
    PartitionRoot::FreeOnRoot(InternalPartitionRoot(), direct_map_sizes);
}

}  // namespace partition_alloc
