// What a partition root tells about itself for memory dumps: totals of the
// whole root and one record per bucket and per direct map, handed to a
// dumper that names them.
#ifndef ALLOCATOR_PARTITION_STATS_H_
#define ALLOCATOR_PARTITION_STATS_H_

#include <stddef.h>
#include <stdint.h>

namespace partition_alloc {

struct PartitionBucketMemoryStats {
  bool is_valid;
  bool is_direct_map;
  uint32_t bucket_slot_size;
  // System pages per span times 4096, or the direct map's slot size.
  uint32_t allocated_slot_span_size;
  uint32_t active_bytes;
  uint32_t active_count;
  uint32_t resident_bytes;
  uint32_t decommittable_bytes;
  uint32_t discardable_bytes;
  uint32_t num_full_slot_spans;
  uint32_t num_active_slot_spans;
  uint32_t num_empty_slot_spans;
  uint32_t num_decommitted_slot_spans;
};

// The counters of a thread cache, in their dump order, then what a dump
// adds.
struct ThreadCacheStats {
  uint64_t alloc_count;
  uint64_t alloc_hits;
  uint64_t alloc_misses;
  uint64_t alloc_miss_empty;
  uint64_t alloc_miss_too_large;
  uint64_t cache_fill_count;
  uint64_t cache_fill_hits;
  uint64_t cache_fill_misses;
  uint64_t batch_fill_count;
  uint32_t cached_bytes;
  uint32_t metadata_overhead;
};

struct PartitionMemoryStats {
  // Super-page bytes and direct-map reservations.
  uint64_t total_mmapped_bytes;
  uint64_t total_committed_bytes;
  uint64_t max_committed_bytes;
  uint64_t total_allocated_bytes;
  uint64_t max_allocated_bytes;
  uint64_t total_resident_bytes;
  uint64_t total_active_bytes;
  uint64_t total_active_count;
  uint64_t total_decommittable_bytes;
  uint64_t total_discardable_bytes;
  uint64_t total_brp_quarantined_bytes;
  uint64_t total_brp_quarantined_count;
  uint64_t cumulative_brp_quarantined_bytes;
  uint64_t cumulative_brp_quarantined_count;
  bool has_thread_cache;
  ThreadCacheStats current_thread_cache_stats;
  ThreadCacheStats all_thread_caches_stats;
  bool has_scheduler_loop_quarantine;
  uint64_t scheduler_loop_quarantine_size;
  uint64_t scheduler_loop_quarantine_count;
  uint64_t scheduler_loop_quarantine_cumulative_size;
  uint64_t scheduler_loop_quarantine_cumulative_count;
  uint64_t scheduler_loop_quarantine_miss_count;
  uint64_t syscall_count;
  uint64_t syscall_total_time_ns;
  uint64_t total_leaked_bytes;
};

// Receives the records of one dump; the memory-dump provider implements it.
class PartitionStatsDumper {
 public:
  virtual ~PartitionStatsDumper() = default;
  virtual void DumpTotals(const char* partition_name,
                          const PartitionMemoryStats& stats) = 0;
  virtual void DumpBucket(const char* partition_name,
                          const PartitionBucketMemoryStats& stats) = 0;
  virtual void DumpLeakedObject(uint32_t id, uint64_t size) = 0;
};

}  // namespace partition_alloc

#endif  // ALLOCATOR_PARTITION_STATS_H_
