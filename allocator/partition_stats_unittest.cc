/*
 * Checks the figures PartitionRoot::DumpStats hands to a dumper, using real allocations on freshly
 * made roots. A recording dumper stores the records and totals, which the tests compare with
 * values worked out from slot sizes and counts. The cases cover full, empty and partly free spans,
 * raw sizes, the direct-map limit, slots kept by references, the quarantine and thread caches. The
 * thread cache case depends on a strict handshake between two threads.
 */
#include "allocator/partition_stats.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "allocator/partition_root.h"
#include "allocator/raw_ptr.h"
#include "allocator/thread_cache.h"
#include "gtest/gtest.h"

namespace partition_alloc {
namespace {

// Copies names and records into its own storage, so the tests can examine them after DumpStats has
// returned. Names from bucket and totals calls go into one list.
struct RecordingDumper : PartitionStatsDumper {
  void DumpTotals(const char* partition_name,
                  const PartitionMemoryStats& stats) override {
    names.push_back(partition_name);
    totals = stats;
    ++totals_calls;
  }
  void DumpBucket(const char* partition_name,
                  const PartitionBucketMemoryStats& stats) override {
    names.push_back(partition_name);
    buckets.push_back(stats);
  }
  void DumpLeakedObject(uint32_t, uint64_t) override {}

  // Skips direct maps, whose slot size could equal a bucket's, and returns null when no record
  // matches. The pointer refers into the vector, so it is good only until another record is added.
  const PartitionBucketMemoryStats* BucketOfSlotSize(uint32_t size) const {
    for (const PartitionBucketMemoryStats& bucket : buckets) {
      if (!bucket.is_direct_map && bucket.bucket_slot_size == size)
        return &bucket;
    }
    return nullptr;
  }

  std::vector<std::string> names;
  std::vector<PartitionBucketMemoryStats> buckets;
  PartitionMemoryStats totals = {};
  int totals_calls = 0;
};

// A new root per call starts with zero counters, which lets the tests compare exact numbers.
PartitionRoot* NewStatsRoot() {
  return new PartitionRoot(PartitionRootOptions());
}

TEST(PartitionStatsTest, AnUnusedRootReportsNothing) {
  PartitionRoot* root = NewStatsRoot();
  RecordingDumper dumper;
  root->DumpStats("fresh", false, true, &dumper);
  EXPECT_TRUE(dumper.buckets.empty());
  // The totals arrive once even when no bucket has anything to report.
  EXPECT_EQ(dumper.totals_calls, 1);
  EXPECT_EQ(dumper.totals.total_mmapped_bytes, 0u);
  EXPECT_EQ(dumper.totals.total_committed_bytes, 0u);
  EXPECT_EQ(dumper.totals.total_active_bytes, 0u);
  EXPECT_EQ(dumper.totals.total_resident_bytes, 0u);
  EXPECT_FALSE(dumper.totals.has_thread_cache);
  EXPECT_FALSE(dumper.totals.has_scheduler_loop_quarantine);
}

TEST(PartitionStatsTest, AFullSpanIsReportedAsFull) {
  PartitionRoot* root = NewStatsRoot();
  // 1024-byte slots: the first allocation fixes the span's slot count.
  void* first = root->Alloc(1000);
  const size_t index = BucketIndexForSize(1000, BucketDistribution::kNeutral);
  const uint32_t slot_size = BucketSlotSize(index);
  const uint32_t slots = root->bucket(index)->slots_per_span();
  const uint32_t span_size = root->bucket(index)->system_pages() * 4096;
  std::vector<void*> blocks = {first};
  // Starts at 1 because the first block already takes one slot of the span.
  for (uint32_t i = 1; i < slots; ++i)
    blocks.push_back(root->Alloc(1000));
  // The next allocation marks the span full and starts another.
  blocks.push_back(root->Alloc(1000));
  // Leaves the second span with nothing allocated, so the blocks still held are exactly those of
  // the full span.
  PartitionRoot::Free(blocks.back());
  blocks.pop_back();

  RecordingDumper dumper;
  root->DumpStats("full", false, true, &dumper);
  const PartitionBucketMemoryStats* bucket = dumper.BucketOfSlotSize(slot_size);
  ASSERT_NE(bucket, nullptr);
  EXPECT_TRUE(bucket->is_valid);
  EXPECT_EQ(bucket->num_full_slot_spans, 1u);
  EXPECT_EQ(bucket->active_count, slots);
  EXPECT_EQ(bucket->active_bytes, slots * slot_size);
  EXPECT_EQ(bucket->allocated_slot_span_size, span_size);
  // The emptied second span is empty or, past the dirty-bytes limit,
  // decommitted.
  EXPECT_EQ(bucket->num_empty_slot_spans + bucket->num_decommitted_slot_spans,
            1u);
  EXPECT_EQ(bucket->num_active_slot_spans, 0u);
  EXPECT_EQ(dumper.totals.total_active_count, slots);
  // Allocated bytes are counted in whole slots, not in the 1000 bytes requested.
  EXPECT_EQ(dumper.totals.total_allocated_bytes, slots * slot_size);
  // Both spans fit in one super page, so a single one is mapped.
  EXPECT_EQ(dumper.totals.total_mmapped_bytes, kSuperPageSize);
  for (const std::string& name : dumper.names)
    EXPECT_EQ(name, "full");
  for (void* block : blocks)
    PartitionRoot::Free(block);
}

// A free slot followed by a used one in a span of `slot_size` slots: the
// middle one of three, or the first of two where a span holds only two.
size_t DiscardableOfAHole(uint32_t slot_size) {
  // Callers must pass an exact bucket slot size, since the record is later looked up by that size.
  // The result is the bucket's discardable bytes from a detailed dump.
  PartitionRoot* root = NewStatsRoot();
  const size_t index =
      BucketIndexForSize(slot_size, BucketDistribution::kNeutral);
  EXPECT_EQ(BucketSlotSize(index), slot_size);
  const uint32_t slots =
      std::min<uint32_t>(3, root->bucket(index)->slots_per_span());
  EXPECT_GE(slots, 2u);
  std::vector<void*> blocks;
  for (uint32_t i = 0; i < slots; ++i)
    blocks.push_back(root->Alloc(slot_size));
  // The freed slot has a used one after it, so it is not part of the trailing run and has to be
  // counted as a hole.
  PartitionRoot::Free(blocks[slots == 3 ? 1 : 0]);
  RecordingDumper dumper;
  root->DumpStats("hole", false, true, &dumper);
  const PartitionBucketMemoryStats* bucket = dumper.BucketOfSlotSize(slot_size);
  EXPECT_NE(bucket, nullptr);
  // The expectation above does not stop the function, so a missing record returns a value that
  // none of the callers expects.
  if (!bucket)
    return ~size_t{0};
  EXPECT_EQ(bucket->num_active_slot_spans, 1u);
  EXPECT_EQ(bucket->active_count, slots - 1);
  return bucket->discardable_bytes;
}

// The page with the free-list entry has to stay. That is the entire slot at 4096 bytes, while an
// 8192-byte slot still has its second page to give.
TEST(PartitionStatsTest, AFreeSlotBeforeAUsedOneKeepsItsFreeListPage) {
  EXPECT_EQ(DiscardableOfAHole(4096), 0u);
  EXPECT_EQ(DiscardableOfAHole(8192), 4096u);
}

// Requests of 4000 bytes land in 4096-byte slots. Once the second and third are free, the used
// part ends after one page and the other two pages count in full, with no page kept for a
// free-list entry.
TEST(PartitionStatsTest, TrailingFreeSlotsAreDiscardable) {
  PartitionRoot* root = NewStatsRoot();
  void* kept = root->Alloc(4000);
  void* freed = root->Alloc(4000);
  void* freed2 = root->Alloc(4000);
  PartitionRoot::Free(freed);
  PartitionRoot::Free(freed2);
  RecordingDumper dumper;
  root->DumpStats("tail", false, true, &dumper);
  EXPECT_EQ(dumper.BucketOfSlotSize(4096)->discardable_bytes, 2 * 4096u);
  EXPECT_EQ(dumper.totals.total_discardable_bytes, 2 * 4096u);
  // Not detailed: no discardable bytes computed.
  RecordingDumper plain;
  // The last flag turns detail off; the bucket record is still delivered, with its discardable
  // field left at zero.
  root->DumpStats("tail", false, false, &plain);
  EXPECT_EQ(plain.BucketOfSlotSize(4096)->discardable_bytes, 0u);
  PartitionRoot::Free(kept);
}

// The request is one byte past the page boundary at 0xD0000, so that byte keeps a further page and
// discarding can begin at 0xD1000. Active bytes show the raw size and not the slot size.
TEST(PartitionStatsTest, ASpanWithARawSizeDiscardsPastIt) {
  PartitionRoot* root = NewStatsRoot();
  // A large bucket: one slot per span, which keeps the requested size.
  void* block = root->Alloc(0xD0001);
  RecordingDumper dumper;
  root->DumpStats("raw", false, true, &dumper);
  ASSERT_EQ(dumper.buckets.size(), 1u);
  EXPECT_EQ(dumper.buckets[0].active_bytes, 0xD0001u);
  EXPECT_EQ(dumper.buckets[0].discardable_bytes,
            dumper.buckets[0].bucket_slot_size - 0xD1000u);
  EXPECT_GT(dumper.buckets[0].discardable_bytes, 0u);
  PartitionRoot::Free(block);
}

TEST(PartitionStatsTest, DirectMapsAreReportedUpToTheirLimit) {
  PartitionRoot* root = NewStatsRoot();
  // One more than the dump can list, so the cut at 4096 is visible.
  constexpr size_t kMaps = 4097;
  constexpr size_t kSize = 0xF1000;
  // The size is a whole number of pages, and the expected slot size equals it exactly.
  std::vector<void*> maps;
  for (size_t i = 0; i < kMaps; ++i)
    maps.push_back(root->Alloc(kSize));
  RecordingDumper dumper;
  root->DumpStats("maps", false, false, &dumper);
  EXPECT_EQ(dumper.buckets.size(), 4096u);
  for (const PartitionBucketMemoryStats& record : dumper.buckets) {
    EXPECT_TRUE(record.is_direct_map);
    EXPECT_EQ(record.bucket_slot_size, kSize);
    EXPECT_EQ(record.active_count, 1u);
    EXPECT_EQ(record.num_full_slot_spans, 1u);
  }
  // The walk stops at the limit, so active figures cover 4096 maps. Allocated bytes come from the
  // root's running counters and include all 4097.
  EXPECT_EQ(dumper.totals.total_active_count, 4096u);
  EXPECT_EQ(dumper.totals.total_active_bytes, 4096 * kSize);
  EXPECT_EQ(dumper.totals.total_allocated_bytes, kMaps * kSize);

  // A light dump hands over the totals only.
  RecordingDumper light;
  root->DumpStats("maps", true, false, &light);
  EXPECT_TRUE(light.buckets.empty());
  // The limit on the walk applies to a light dump as well, even though it saves no sizes.
  EXPECT_EQ(light.totals.total_active_bytes, 4096 * kSize);
  for (void* map : maps)
    PartitionRoot::Free(map);
  RecordingDumper after;
  root->DumpStats("maps", false, false, &after);
  EXPECT_TRUE(after.buckets.empty());
  EXPECT_EQ(after.totals.total_active_bytes, 0u);
}

// A slot freed while a raw_ptr still refers to it stays in quarantine. The current figures must
// fall again when the reference goes, while the cumulative ones must remain.
TEST(PartitionStatsTest, SlotsKeptByReferencesAreReported) {
  PartitionRootOptions options;
  options.backup_ref_ptr = true;
  PartitionRoot* root = new PartitionRoot(options);
  auto* block = static_cast<int*>(root->Alloc(100));
  // The counters work in whole slots, so the expected size is the usable capacity plus the root's
  // extras, not the 100 bytes requested.
  const uint64_t slot_size =
      root->AllocationCapacityFromRequestedSize(100) + root->extras();
  raw_ptr<int> pointer = block;
  // Freed while the raw_ptr still holds a reference, which is what puts the slot in quarantine.
  PartitionRoot::Free(block);
  RecordingDumper kept;
  root->DumpStats("brp", true, false, &kept);
  EXPECT_EQ(kept.totals.total_brp_quarantined_bytes, slot_size);
  EXPECT_EQ(kept.totals.total_brp_quarantined_count, 1u);
  EXPECT_EQ(kept.totals.cumulative_brp_quarantined_bytes, slot_size);
  EXPECT_EQ(kept.totals.cumulative_brp_quarantined_count, 1u);
  // Drops the last reference, which releases the slot and brings the current count back to 0.
  pointer = nullptr;
  RecordingDumper released;
  root->DumpStats("brp", true, false, &released);
  EXPECT_EQ(released.totals.total_brp_quarantined_bytes, 0u);
  EXPECT_EQ(released.totals.total_brp_quarantined_count, 0u);
  EXPECT_EQ(released.totals.cumulative_brp_quarantined_bytes, slot_size);
  EXPECT_EQ(released.totals.cumulative_brp_quarantined_count, 1u);
}

// Sets just the switch and the capacity in bytes; other fields keep their defaults.
SchedulerLoopQuarantineConfig EnabledQuarantine(uint64_t capacity) {
  SchedulerLoopQuarantineConfig config;
  config.enable = true;
  config.capacity = capacity;
  return config;
}

// Both cases give the root branch a quarantine, and only the first turns it on for threads as
// well. The figures must be reported in that case and stay zero in the other.
TEST(PartitionStatsTest, QuarantineCountersAreReportedWhenThreadsUseIt) {
  struct Case {
    bool thread_branches;
    bool reported;
  } cases[] = {{true, true}, {false, false}};
  for (const Case& c : cases) {
    PartitionRootOptions options;
    options.root_branch_config = EnabledQuarantine(1000);
    if (c.thread_branches)
      options.thread_branch_config = EnabledQuarantine(1000);
    PartitionRoot* root = new PartitionRoot(options);
    // Four 256-byte slots: the fourth pushes one out. A 2048-byte slot
    // does not fit at all.
    for (int i = 0; i < 4; ++i)
      PartitionRoot::FreeWithQuarantine(root->Alloc(256));
    PartitionRoot::FreeWithQuarantine(root->Alloc(2000));
    RecordingDumper dumper;
    root->DumpStats("quarantine", true, false, &dumper);
    const PartitionMemoryStats& totals = dumper.totals;
    EXPECT_EQ(totals.has_scheduler_loop_quarantine, c.reported);
    // Four slots of 256 bytes make 1024, over the capacity of 1000, so three remain with 768
    // bytes. The cumulative figures keep all four, and the 2048-byte slot counts as the one miss.
    EXPECT_EQ(totals.scheduler_loop_quarantine_size, c.reported ? 768u : 0u);
    EXPECT_EQ(totals.scheduler_loop_quarantine_count, c.reported ? 3u : 0u);
    EXPECT_EQ(totals.scheduler_loop_quarantine_cumulative_size,
              c.reported ? 1024u : 0u);
    EXPECT_EQ(totals.scheduler_loop_quarantine_cumulative_count,
              c.reported ? 4u : 0u);
    EXPECT_EQ(totals.scheduler_loop_quarantine_miss_count,
              c.reported ? 1u : 0u);
    // The root's own counter reads 3 in both cases, so the zeros above come from the report being
    // left out and not from an idle quarantine.
    EXPECT_EQ(root->quarantine_root().count.load(), 3u);
  }
}

TEST(PartitionStatsTest, ARootWithCachesReportsTheDumpingThreadAndAllThreads) {
  // Cache index 3 serves no other root of this process.
  static PartitionRoot* const root = [] {
    PartitionRootOptions options;
    options.thread_cache = true;
    options.thread_cache_index = 3;
    return new PartitionRoot(options);
  }();
  std::atomic<bool> other_ready = false;
  std::atomic<bool> dumped = false;
  // Another thread with a cache that holds slots while the dump runs.
  std::thread other([&] {
    for (int i = 0; i < 5; ++i)
      PartitionRoot::Free(root->Alloc(64));
    other_ready.store(true);
    // Keeps the thread, and with it its cache, alive until the dump has been checked.
    while (!dumped.load())
      std::this_thread::yield();
  });
  while (!other_ready.load())
    std::this_thread::yield();
  // A new thread starts with no cache history, so its two allocations below are the whole of its
  // count.
  std::thread dumping([&] {
    void* kept = root->Alloc(200);
    PartitionRoot::Free(root->Alloc(32));
    const ThreadCache* mine = ThreadCache::Get(3);
    ASSERT_NE(mine, nullptr);
    // Taken before the dump, with no allocation from this root in between, so the reported figures
    // must match exactly.
    const ThreadCacheStats own = mine->stats();
    const uint32_t own_cached = mine->cached_bytes();
    RecordingDumper dumper;
    root->DumpStats("caches", true, false, &dumper);
    const PartitionMemoryStats& totals = dumper.totals;
    EXPECT_TRUE(totals.has_thread_cache);
    const ThreadCacheStats& current = totals.current_thread_cache_stats;
    EXPECT_EQ(current.alloc_count, own.alloc_count);
    EXPECT_EQ(current.alloc_count, 2u);
    EXPECT_EQ(current.alloc_misses, own.alloc_misses);
    EXPECT_EQ(current.cache_fill_count, own.cache_fill_count);
    EXPECT_EQ(current.batch_fill_count, own.batch_fill_count);
    EXPECT_EQ(current.cached_bytes, own_cached);
    EXPECT_GT(current.cached_bytes, 0u);
    EXPECT_EQ(current.metadata_overhead, kThreadCacheSize);
    // Every registered cache, this thread's and the other's at least.
    const ThreadCacheStats& all = totals.all_thread_caches_stats;
    EXPECT_GE(all.metadata_overhead, 2 * kThreadCacheSize);
    // Lower bounds, since other registered caches may add to the sums: two allocations here and
    // five in the other thread.
    EXPECT_GE(all.alloc_count, 2u + 5u);
    // The other thread frees its slot before allocating the next, so one cached slot of 64 bytes
    // is all that can be counted on.
    EXPECT_GE(all.cached_bytes, own_cached + 64u);
    PartitionRoot::Free(kept);
  });
  // The dumping thread must finish before the flag is set, or the other cache could vanish during
  // the dump. A failed assertion in that thread leaves just its lambda, so the flag is still set
  // and the other thread can end.
  dumping.join();
  dumped.store(true);
  other.join();
}

}  // namespace
}  // namespace partition_alloc
