#include "allocator/partition_stats.h"

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "allocator/partition_root.h"
#include "gtest/gtest.h"

namespace partition_alloc {
namespace {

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

PartitionRoot* NewRoot() {
  return new PartitionRoot(PartitionRootOptions());
}

TEST(PartitionStatsTest, AnUnusedRootReportsNothing) {
  PartitionRoot* root = NewRoot();
  RecordingDumper dumper;
  root->DumpStats("fresh", false, true, &dumper);
  EXPECT_TRUE(dumper.buckets.empty());
  EXPECT_EQ(dumper.totals_calls, 1);
  EXPECT_EQ(dumper.totals.total_mmapped_bytes, 0u);
  EXPECT_EQ(dumper.totals.total_committed_bytes, 0u);
  EXPECT_EQ(dumper.totals.total_active_bytes, 0u);
  EXPECT_EQ(dumper.totals.total_resident_bytes, 0u);
  EXPECT_FALSE(dumper.totals.has_thread_cache);
  EXPECT_FALSE(dumper.totals.has_scheduler_loop_quarantine);
}

TEST(PartitionStatsTest, AFullSpanIsReportedAsFull) {
  PartitionRoot* root = NewRoot();
  // 1024-byte slots: the first allocation fixes the span's slot count.
  void* first = root->Alloc(1000);
  const size_t index = BucketIndexForSize(1000, BucketDistribution::kNeutral);
  const uint32_t slot_size = BucketSlotSize(index);
  const uint32_t slots = root->bucket(index)->slots_per_span();
  const uint32_t span_size = root->bucket(index)->system_pages() * 4096;
  std::vector<void*> blocks = {first};
  for (uint32_t i = 1; i < slots; ++i)
    blocks.push_back(root->Alloc(1000));
  // The next allocation marks the span full and starts another.
  blocks.push_back(root->Alloc(1000));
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
  EXPECT_EQ(dumper.totals.total_allocated_bytes, slots * slot_size);
  EXPECT_EQ(dumper.totals.total_mmapped_bytes, kSuperPageSize);
  for (const std::string& name : dumper.names)
    EXPECT_EQ(name, "full");
  for (void* block : blocks)
    PartitionRoot::Free(block);
}

// A free slot followed by a used one in a span of `slot_size` slots: the
// middle one of three, or the first of two where a span holds only two.
size_t DiscardableOfAHole(uint32_t slot_size) {
  PartitionRoot* root = NewRoot();
  const size_t index =
      BucketIndexForSize(slot_size, BucketDistribution::kNeutral);
  EXPECT_EQ(BucketSlotSize(index), slot_size);
  const uint32_t slots =
      std::min<uint32_t>(3, root->bucket(index)->slots_per_span());
  EXPECT_GE(slots, 2u);
  std::vector<void*> blocks;
  for (uint32_t i = 0; i < slots; ++i)
    blocks.push_back(root->Alloc(slot_size));
  PartitionRoot::Free(blocks[slots == 3 ? 1 : 0]);
  RecordingDumper dumper;
  root->DumpStats("hole", false, true, &dumper);
  const PartitionBucketMemoryStats* bucket = dumper.BucketOfSlotSize(slot_size);
  EXPECT_NE(bucket, nullptr);
  if (!bucket)
    return ~size_t{0};
  EXPECT_EQ(bucket->num_active_slot_spans, 1u);
  EXPECT_EQ(bucket->active_count, slots - 1);
  return bucket->discardable_bytes;
}

TEST(PartitionStatsTest, AFreeSlotBeforeAUsedOneKeepsItsFreeListPage) {
  EXPECT_EQ(DiscardableOfAHole(4096), 0u);
  EXPECT_EQ(DiscardableOfAHole(8192), 4096u);
}

TEST(PartitionStatsTest, TrailingFreeSlotsAreDiscardable) {
  PartitionRoot* root = NewRoot();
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
  root->DumpStats("tail", false, false, &plain);
  EXPECT_EQ(plain.BucketOfSlotSize(4096)->discardable_bytes, 0u);
  PartitionRoot::Free(kept);
}

TEST(PartitionStatsTest, ASpanWithARawSizeDiscardsPastIt) {
  PartitionRoot* root = NewRoot();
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
  PartitionRoot* root = NewRoot();
  constexpr size_t kMaps = 4097;
  constexpr size_t kSize = 0xF1000;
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
  EXPECT_EQ(dumper.totals.total_active_count, 4096u);
  EXPECT_EQ(dumper.totals.total_active_bytes, 4096 * kSize);
  EXPECT_EQ(dumper.totals.total_allocated_bytes, kMaps * kSize);

  // A light dump hands over the totals only.
  RecordingDumper light;
  root->DumpStats("maps", true, false, &light);
  EXPECT_TRUE(light.buckets.empty());
  EXPECT_EQ(light.totals.total_active_bytes, 4096 * kSize);
  for (void* map : maps)
    PartitionRoot::Free(map);
  RecordingDumper after;
  root->DumpStats("maps", false, false, &after);
  EXPECT_TRUE(after.buckets.empty());
  EXPECT_EQ(after.totals.total_active_bytes, 0u);
}

}  // namespace
}  // namespace partition_alloc
