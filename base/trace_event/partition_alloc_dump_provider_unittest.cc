/*
 * Checks the malloc memory dump at two depths: whole dumps written by PartitionAllocDumpProvider
 * at the three levels of detail, and single calls on PartitionStatsDumper with hand-made
 * statistics. Results are read back by dump name and compared with the allocator's own bucket
 * walk, the thread cache's counters or fixed numbers. Whole dumps describe the live process, so
 * checks on them are lower bounds, sums within one dump, or exact only where nothing else
 * interferes. Rates depend on the provider's previous dump, so those tests reuse one provider and
 * move a fake clock. The leaked-object registry and the quarantine callback are process-wide, and
 * the tests that set them clear them again.
 */
#include "base/trace_event/partition_alloc_dump_provider.h"

#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "absl/strings/str_format.h"
#include "allocator/partition_dispatch.h"
#include "allocator/partition_root.h"
#include "allocator/thread_cache.h"
#include "base/functional/bind.h"
#include "base/time/tick_clock.h"
#include "base/trace_event/process_memory_dump.h"
#include "gtest/gtest.h"

namespace base::trace_event {
namespace {

using partition_alloc::PartitionRoot;

constexpr DumpArgs kBackground = {MemoryDumpLevelOfDetail::kBackground};
constexpr DumpArgs kLight = {MemoryDumpLevelOfDetail::kLight};
constexpr DumpArgs kDetailed = {MemoryDumpLevelOfDetail::kDetailed};

// A clock that moves only through Advance, so the time between two dumps is exactly what a test
// states and expected rates can be whole numbers.
class TestTickClock : public TickClock {
 public:
  TimeTicks NowTicks() const override { return now_; }
  void Advance(TimeDelta delta) { now_ += delta; }

 private:
  // Starts away from a default-constructed TimeTicks, so no reading can be mistaken for an unset
  // time.
  TimeTicks now_ = TimeTicks() + Seconds(1000);
};

// Reads one entry, recording a test failure if the dump or the entry is missing. Both cases return
// 0, so a comparison with 0 cannot pass unnoticed on a missing entry: the failure has been
// recorded already.
uint64_t Scalar(const ProcessMemoryDump& pmd,
                const std::string& dump_name,
                const char* entry) {
  const AllocatorDump* dump = pmd.GetAllocatorDump(dump_name);
  EXPECT_NE(dump, nullptr) << dump_name;
  // EXPECT_NE does not leave the function, so the null case needs its own return before the
  // dereference below.
  if (!dump)
    return 0;
  const std::optional<uint64_t> value = dump->GetScalar(entry);
  EXPECT_TRUE(value.has_value()) << dump_name << " " << entry;
  return value.value_or(0);
}

// The silent counterpart of Scalar for checking absence: a missing dump and a missing entry both
// give false without failing the test.
bool HasScalar(const ProcessMemoryDump& pmd,
               const std::string& dump_name,
               const char* entry) {
  const AllocatorDump* dump = pmd.GetAllocatorDump(dump_name);
  return dump && dump->GetScalar(entry).has_value();
}

// The allocator's own walk of the bucket of `slot_size`.
bool BucketStatsOfSlotSize(PartitionRoot* root,
                           uint32_t slot_size,
                           PartitionRoot::BucketStats* stats) {
  for (size_t index = 0; index < partition_alloc::kNumBuckets; ++index) {
    // The short circuit matters: slot_size is compared only for a bucket that GetBucketStats
    // reported. On a match, stats is left holding that bucket's figures for the caller.
    if (root->GetBucketStats(index, stats) && stats->slot_size == slot_size)
      return true;
  }
  return false;
}

// Compares a bucket's dump with a fresh walk made now, after the dump was written. The bucket must
// not change in between, so callers pick a size class or a root that nothing else is using. A
// failed ASSERT here leaves only this helper; the calling test continues.
void ExpectBucketMatches(const ProcessMemoryDump& pmd,
                         const std::string& partition,
                         PartitionRoot* root,
                         uint32_t slot_size) {
  PartitionRoot::BucketStats stats = {};
  ASSERT_TRUE(BucketStatsOfSlotSize(root, slot_size, &stats));
  // Seven digits with leading zeros: slot size 16 becomes bucket_0000016, which keeps the names in
  // numeric order in the sorted dump map.
  const std::string name =
      absl::StrFormat("%s/buckets/bucket_%07u", partition, slot_size);
  EXPECT_EQ(Scalar(pmd, name, "slot_size"), slot_size);
  EXPECT_EQ(Scalar(pmd, name, "size"), stats.resident_bytes);
  EXPECT_EQ(Scalar(pmd, name, "allocated_objects_size"), stats.active_bytes);
  EXPECT_EQ(Scalar(pmd, name, "active_slot_spans"), stats.active_spans);
  EXPECT_EQ(Scalar(pmd, name, "full_slot_spans"), stats.full_spans);
  EXPECT_EQ(Scalar(pmd, name, "empty_slot_spans"), stats.empty_spans);
  EXPECT_EQ(Scalar(pmd, name, "decommitted_slot_spans"),
            stats.decommitted_spans);
}

TEST(PartitionAllocDumpProviderTest, ADisabledProviderAddsNothing) {
  PartitionAllocDumpProvider provider;
  ProcessMemoryDump pmd(kDetailed);
  // Being disabled is not an error: WriteDump still returns true.
  EXPECT_TRUE(provider.WriteDump(kDetailed, &pmd));
  EXPECT_TRUE(pmd.allocator_dumps().empty());
  // Switching on and off again must leave no trace, so the same empty dump can serve for the
  // second check.
  provider.SetEnabled(true);
  provider.SetEnabled(false);
  EXPECT_TRUE(provider.WriteDump(kDetailed, &pmd));
  EXPECT_TRUE(pmd.allocator_dumps().empty());
}

TEST(PartitionAllocDumpProviderTest, ADetailedDumpReportsTheMallocPartition) {
  // Blocks of a size class that the dump's own bookkeeping never uses.
  std::vector<void*> blocks;
  for (int i = 0; i < 40; ++i)
    blocks.push_back(std::malloc(9000));
  // All blocks have the same request size, so the first one's usable size identifies the bucket
  // for all 40.
  const uint32_t slot_size =
      static_cast<uint32_t>(PartitionRoot::GetUsableSize(blocks[0]));
  ASSERT_GE(slot_size, 9000u);

  // The blocks stay allocated until the end of the test, so they are live both when the dump is
  // written and when the bucket is walked again.
  PartitionAllocDumpProvider provider;
  provider.SetEnabled(true);
  ProcessMemoryDump pmd(kDetailed);
  ASSERT_TRUE(provider.WriteDump(kDetailed, &pmd));
  PartitionRoot* const malloc_root = partition_alloc::GetMallocPartitionRoot();
  ExpectBucketMatches(pmd, "malloc/partitions/allocator", malloc_root,
                      slot_size);
  // A lower bound, because other code may hold blocks of this class too. With slots of at least
  // 9000 bytes, the 40 blocks account for at least 360,000.
  EXPECT_GE(Scalar(pmd,
                   absl::StrFormat("malloc/partitions/allocator/buckets/"
                                   "bucket_%07u",
                                   slot_size),
                   "allocated_objects_size"),
            40u * slot_size);

  const uint64_t allocator_size =
      Scalar(pmd, "malloc/partitions/allocator", "size");
  const uint64_t leaked_size = Scalar(pmd, "malloc/partitions/leaked", "size");
  // Both terms come from the same dump as the totals checked below, so those can be compared
  // exactly even though the process goes on allocating.
  const uint64_t active =
      Scalar(pmd, "malloc/partitions/allocator", "allocated_objects_size") +
      Scalar(pmd, "malloc/partitions/leaked", "allocated_objects_size");
  EXPECT_GE(active, 40u * slot_size);
  EXPECT_EQ(Scalar(pmd, "malloc/partitions", "allocated_objects_size"), active);
  // The Windows heap joins the totals at the detailed level.
  ASSERT_NE(pmd.GetAllocatorDump("malloc/win_heap"), nullptr);
  const uint64_t heap_allocated = Scalar(pmd, "malloc/win_heap", "size");
  // Not an equality: at this level the total also takes in the Windows heap, not just the two
  // partitions.
  EXPECT_GE(Scalar(pmd, "malloc", "size"), allocator_size + leaked_size);
  EXPECT_GE(Scalar(pmd, "malloc", "virtual_size"),
            Scalar(pmd, "malloc", "size"));
  EXPECT_EQ(Scalar(pmd, "malloc/allocated_objects", "size"),
            active + heap_allocated);
  EXPECT_GT(Scalar(pmd, "malloc/allocated_objects", "object_count"), 40u);
  // The leaked root exists and holds nothing.
  EXPECT_EQ(Scalar(pmd, "malloc/partitions/leaked", "allocated_objects_size"),
            0u);
  // The allocated objects are those of the partitions.
  const uint64_t objects_id =
      pmd.GetAllocatorDump("malloc/allocated_objects")->id();
  // Edges are keyed by the id of their source. The ASSERT stops the test before at() could throw
  // on a missing key.
  ASSERT_EQ(pmd.edges().count(objects_id), 1u);
  EXPECT_EQ(pmd.edges().at(objects_id).target,
            pmd.GetAllocatorDump("malloc/partitions")->id());
  for (void* block : blocks)
    std::free(block);
}

TEST(PartitionAllocDumpProviderTest, ABackgroundDumpKeepsTotalsOnly) {
  PartitionAllocDumpProvider provider;
  provider.SetEnabled(true);
  ProcessMemoryDump pmd(kBackground);
  ASSERT_TRUE(provider.WriteDump(kBackground, &pmd));
  // Refused names never enter this map, as they go to the discarded dump. The loop therefore
  // checks that what did get in is allowed and has no per-bucket detail.
  for (const auto& [name, dump] : pmd.allocator_dumps()) {
    EXPECT_TRUE(IsDumpNameAllowedInBackground(name)) << name;
    EXPECT_EQ(name.find("/buckets/"), std::string::npos) << name;
  }
  // Both names below are on the background allowlist, so their absence shows that the provider did
  // not add them, not that the name filter dropped them.
  EXPECT_EQ(pmd.GetAllocatorDump("malloc/win_heap"), nullptr);
  EXPECT_EQ(pmd.GetAllocatorDump("malloc/metadata_fragmentation_caches"),
            nullptr);
  // With no heap and no fragmentation dump, the malloc totals come down to the partitions'
  // resident bytes, and size and virtual_size are the same figure.
  const uint64_t resident = Scalar(pmd, "malloc/partitions/allocator", "size") +
                            Scalar(pmd, "malloc/partitions/leaked", "size");
  EXPECT_EQ(Scalar(pmd, "malloc", "size"), resident);
  EXPECT_EQ(Scalar(pmd, "malloc", "virtual_size"), resident);
  EXPECT_EQ(Scalar(pmd, "malloc/allocated_objects", "size"),
            Scalar(pmd, "malloc/partitions", "allocated_objects_size"));
}

TEST(PartitionAllocDumpProviderTest, ALightDumpSkipsOnlyTheWindowsHeap) {
  PartitionAllocDumpProvider provider;
  provider.SetEnabled(true);
  ProcessMemoryDump pmd(kLight);
  ASSERT_TRUE(provider.WriteDump(kLight, &pmd));
  EXPECT_EQ(pmd.GetAllocatorDump("malloc/win_heap"), nullptr);
  // Which buckets are in use depends on the process, so one name with the right prefix is enough.
  // Comparing find() with 0 accepts the text at the start of the name only.
  bool has_bucket = false;
  for (const auto& [name, dump] : pmd.allocator_dumps())
    has_bucket |= name.find("malloc/partitions/allocator/buckets/") == 0;
  EXPECT_TRUE(has_bucket);
  // The detailed test can only ask for virtual_size to be at least size; without the heap the two
  // must be equal.
  EXPECT_EQ(Scalar(pmd, "malloc", "size"),
            Scalar(pmd, "malloc", "virtual_size"));
}

TEST(PartitionAllocDumpProviderTest, ThreadCacheEntriesMatchTheCaches) {
  // Cache index 2 serves no other root of this process.
  static PartitionRoot* const root = [] {
    // The root is made once and never deleted, so running the test again in the same process
    // reuses it instead of making a second root for the same cache index.
    partition_alloc::PartitionRootOptions options;
    options.thread_cache = true;
    options.thread_cache_index = 2;
    return new PartitionRoot(options);
  }();
  // Stays allocated until the checks are done, so its bucket has a live slot to report.
  void* kept = root->Alloc(200);
  // Each block is freed before the next is requested, which moves the counters and leaves freed
  // memory in the cache for the size checks below.
  for (int i = 0; i < 5; ++i)
    PartitionRoot::Free(root->Alloc(64));
  const partition_alloc::ThreadCache* cache =
      partition_alloc::ThreadCache::Get(2);
  ASSERT_NE(cache, nullptr);
  // A copy taken before the dump. The dump's own strings and maps are not allocated from this
  // root, so the counters should still hold these values when DumpStats reads them.
  const partition_alloc::ThreadCacheStats own = cache->stats();
  const uint32_t own_cached = cache->cached_bytes();

  ProcessMemoryDump pmd(kDetailed);
  PartitionStatsDumper dumper("malloc", &pmd);
  // Goes around the provider and dumps this root alone, under the name "allocator", so the usual
  // malloc paths apply.
  root->DumpStats("allocator", false, true, &dumper);
  const std::string main_thread =
      "malloc/partitions/allocator/thread_cache/main_thread";
  EXPECT_EQ(Scalar(pmd, main_thread, "alloc_count"), own.alloc_count);
  EXPECT_EQ(Scalar(pmd, main_thread, "alloc_hits"), own.alloc_hits);
  EXPECT_EQ(Scalar(pmd, main_thread, "alloc_misses"), own.alloc_misses);
  EXPECT_EQ(Scalar(pmd, main_thread, "alloc_miss_empty"), own.alloc_miss_empty);
  EXPECT_EQ(Scalar(pmd, main_thread, "cache_fill_count"), own.cache_fill_count);
  EXPECT_EQ(Scalar(pmd, main_thread, "batch_fill_count"), own.batch_fill_count);
  EXPECT_EQ(Scalar(pmd, main_thread, "size"), own_cached);
  EXPECT_GT(own_cached, 0u);
  EXPECT_EQ(Scalar(pmd, main_thread, "metadata_overhead"),
            partition_alloc::kThreadCacheSize);
  const std::string all_threads = "malloc/partitions/allocator/thread_cache";
  // The entry for all threads includes the main thread, and other threads may add to it, hence a
  // lower bound.
  EXPECT_GE(Scalar(pmd, all_threads, "alloc_count"), own.alloc_count);
  EXPECT_GE(Scalar(pmd, all_threads, "size"), own_cached);
  // The buckets agree with the allocator's own walk, and the sums with the
  // partition's dump.
  ExpectBucketMatches(
      pmd, "malloc/partitions/allocator", root,
      static_cast<uint32_t>(PartitionRoot::GetUsableSize(kept)));
  // The dumper adds up the partitions it has seen. It has seen one, so its sums must equal that
  // partition's entries.
  EXPECT_EQ(dumper.active_bytes(), Scalar(pmd, "malloc/partitions/allocator",
                                          "allocated_objects_size"));
  EXPECT_EQ(dumper.resident_bytes(),
            Scalar(pmd, "malloc/partitions/allocator", "size"));
  EXPECT_EQ(Scalar(pmd, "malloc/partitions/allocator", "intended_leak_size"),
            0u);
  PartitionRoot::Free(kept);
}

TEST(PartitionAllocDumpProviderTest, FragmentationIsTheUnusedShareOfCommits) {
  struct Case {
    uint64_t committed;
    uint64_t active;
    uint64_t wasted;
    uint64_t fragmentation;
  };
  // For the first case 1000 - 250 = 750 is wasted, and 750 * 100 / 1000 = 75 percent. Active above
  // committed gives 0 instead of wrapping around, committed 0 gives 0 instead of dividing by zero,
  // and 2 * 100 / 3 is cut down to 66.
  const Case kCases[] = {
      {1000, 250, 750, 75}, {1000, 1200, 0, 0}, {0, 0, 0, 0},
      {0, 10, 0, 0},        {3, 1, 2, 66},
  };
  for (const Case& c : kCases) {
    // Each case needs a fresh dump: a taken name returns the existing dump, and GetScalar finds
    // the first entry, so a shared one would keep answering with the first case's values.
    ProcessMemoryDump pmd(kDetailed);
    PartitionStatsDumper dumper("malloc", &pmd);
    partition_alloc::PartitionMemoryStats stats = {};
    stats.total_committed_bytes = c.committed;
    stats.total_active_bytes = c.active;
    // One nanosecond short of 3 ms, to show that the conversion to milliseconds rounds down to 2.
    stats.syscall_total_time_ns = 2'999'999;
    dumper.DumpTotals("p", stats);
    EXPECT_EQ(Scalar(pmd, "malloc/partitions/p", "wasted"), c.wasted);
    EXPECT_EQ(Scalar(pmd, "malloc/partitions/p", "fragmentation"),
              c.fragmentation);
    EXPECT_EQ(Scalar(pmd, "malloc/partitions/p", "syscall_total_time_ms"), 2u);
    EXPECT_FALSE(HasScalar(pmd, "malloc/partitions/p/thread_cache", "size"));
    // The leak size is the partition dump's last entry.
    EXPECT_EQ(
        pmd.GetAllocatorDump("malloc/partitions/p")->entries().back().name,
        "intended_leak_size");
  }
}

TEST(PartitionAllocDumpProviderTest, BucketsAndDirectMapsAreNamedInOrder) {
  ProcessMemoryDump pmd(kDetailed);
  PartitionStatsDumper dumper("malloc", &pmd);
  partition_alloc::PartitionBucketMemoryStats bucket = {};
  bucket.is_valid = true;
  bucket.bucket_slot_size = 16;
  dumper.DumpBucket("allocator", bucket);
  partition_alloc::PartitionBucketMemoryStats map = {};
  map.is_valid = true;
  map.is_direct_map = true;
  map.bucket_slot_size = 0x100000;
  // Direct maps are numbered, not named by size. The counter belongs to the dumper and runs on
  // across partitions, so three equal maps in three partitions become 1, 2 and 3.
  dumper.DumpBucket("allocator", map);
  dumper.DumpBucket("original", map);
  dumper.DumpBucket("leaked", map);
  for (const char* name : {"malloc/partitions/allocator/buckets/bucket_0000016",
                           "malloc/partitions/allocator/buckets/directMap_1",
                           "malloc/partitions/original/buckets/directMap_2",
                           "malloc/partitions/leaked/buckets/directMap_3"}) {
    EXPECT_NE(pmd.GetAllocatorDump(name), nullptr) << name;
  }
  // Counted before the leaked object below adds a dump of its own.
  EXPECT_EQ(pmd.allocator_dumps().size(), 4u);
  // The first argument ends up in the name as eight lowercase hexadecimal digits, 0xAB becoming
  // 000000ab; the second is the size.
  dumper.DumpLeakedObject(0xAB, 99);
  EXPECT_EQ(
      Scalar(pmd, "malloc/partitions/leaked/LeakedSecurityObject/000000ab",
             "size"),
      99u);
}

TEST(PartitionAllocDumpProviderTest, LeakedObjectsAreDumpedUnlessInBackground) {
  GetLeakedObjectRegistry()[0x1234] = 777;
  PartitionAllocDumpProvider provider;
  provider.SetEnabled(true);
  ProcessMemoryDump detailed(kDetailed);
  provider.WriteDump(kDetailed, &detailed);
  ProcessMemoryDump background(kBackground);
  provider.WriteDump(kBackground, &background);
  // Both dumps are complete and hold their own values, so the entry can go before the checks and
  // is not left for later tests.
  GetLeakedObjectRegistry().erase(0x1234);
  const std::string name =
      "malloc/partitions/leaked/LeakedSecurityObject/00001234";
  EXPECT_EQ(Scalar(detailed, name, "size"), 777u);
  EXPECT_EQ(background.GetAllocatorDump(name), nullptr);
}

// The cumulative count over both roots, which is the figure the rate on the malloc dump is derived
// from.
uint64_t SyscallCount(const ProcessMemoryDump& pmd) {
  return Scalar(pmd, "malloc/partitions/allocator", "syscall_count") +
         Scalar(pmd, "malloc/partitions/leaked", "syscall_count");
}

TEST(PartitionAllocDumpProviderTest, RatesAreMeasuredAgainstThePreviousDump) {
  TestTickClock clock;
  PartitionAllocDumpProvider provider(&clock);
  provider.SetEnabled(true);

  // Exactly one minute after the provider was made, so the first rate equals the raw count.
  clock.Advance(Seconds(60));
  ProcessMemoryDump first(kBackground);
  provider.WriteDump(kBackground, &first);
  const uint64_t first_syscalls = SyscallCount(first);
  EXPECT_EQ(Scalar(first, "malloc", "syscalls_per_minute"), first_syscalls);
  EXPECT_EQ(
      Scalar(first, "malloc/partitions", "brp_quarantined_bytes_per_minute"),
      0u);

  // Commits in between raise the count.
  std::vector<void*> blocks;
  for (int i = 0; i < 64; ++i)
    blocks.push_back(std::malloc(200000));
  for (void* block : blocks)
    std::free(block);
  // Half a minute, so growth is doubled to get a rate per minute: 15 more calls in 30 seconds
  // would be reported as 30.
  clock.Advance(Seconds(30));
  ProcessMemoryDump second(kBackground);
  provider.WriteDump(kBackground, &second);
  const uint64_t second_syscalls = SyscallCount(second);
  EXPECT_GT(second_syscalls, first_syscalls);
  EXPECT_EQ(Scalar(second, "malloc", "syscalls_per_minute"),
            (second_syscalls - first_syscalls) * 2);

  // No time since the previous dump: no rate to speak of.
  ProcessMemoryDump third(kBackground);
  provider.WriteDump(kBackground, &third);
  EXPECT_EQ(Scalar(third, "malloc", "syscalls_per_minute"), 0u);
  EXPECT_EQ(
      Scalar(third, "malloc/partitions", "brp_quarantined_count_per_minute"),
      0u);
}

// Installs a quarantine statistics source for its lifetime.
class ScopedExtremeLudStats {
 public:
  // Only the pointer is bound, so the source must outlive this object. The values are copied at
  // each call, which lets a test change them between two dumps.
  explicit ScopedExtremeLudStats(QuarantineStats* source) {
    GetExtremeLudStatsCallback() = BindRepeating(
        [](QuarantineStats* from, QuarantineStats* out) {
          out[0] = from[0];
          out[1] = from[1];
        },
        source);
  }
  // Clears the callback and does not restore an earlier one, so two of these must not overlap.
  ~ScopedExtremeLudStats() { GetExtremeLudStatsCallback() = {}; }
};

TEST(PartitionAllocDumpProviderTest, ExtremeLudStatsHaveRatesAndTimes) {
  // Element 0 is reported as the small objects and element 1 as the large ones. The last number of
  // each feeds the quarantined time and has no check of its own here.
  QuarantineStats source[2] = {};
  source[0] = {10, 2, 1000, 20, 3, 50};
  source[1] = {400, 1, 4000, 4, 0, 8};
  ScopedExtremeLudStats installed(source);
  TestTickClock clock;
  PartitionAllocDumpProvider provider(&clock);
  provider.SetEnabled(true);
  const std::string small = "malloc/extreme_lud/small_objects";
  const std::string large = "malloc/extreme_lud/large_objects";

  clock.Advance(Seconds(60));
  ProcessMemoryDump first(kBackground);
  provider.WriteDump(kBackground, &first);
  EXPECT_EQ(Scalar(first, small, "count"), 2u);
  EXPECT_EQ(Scalar(first, small, "size_in_bytes"), 10u);
  EXPECT_EQ(Scalar(first, small, "cumulative_count"), 20u);
  EXPECT_EQ(Scalar(first, small, "cumulative_size_in_bytes"), 1000u);
  EXPECT_EQ(Scalar(first, small, "quarantine_miss_count"), 3u);
  EXPECT_EQ(Scalar(first, small, "bytes_per_minute"), 1000u);
  EXPECT_EQ(Scalar(first, small, "count_per_minute"), 20u);
  EXPECT_EQ(Scalar(first, small, "miss_count_per_minute"), 3u);
  // 60,000 ms * 50 / 1000 bytes.
  EXPECT_EQ(Scalar(first, small, "quarantined_time"), 3000u);
  EXPECT_EQ(Scalar(first, large, "size_in_bytes"), 400u);
  // 60,000 * 8 / 4000 = 120 ms.
  EXPECT_EQ(Scalar(first, large, "quarantined_time"), 60000u * 8 / 4000);

  // Growth of 600 bytes and 6 objects in 30 seconds, hence 1200 bytes and 12 objects per minute.
  // The other counters stand still, so their rates fall to 0.
  source[0].cumulative_size_in_bytes = 1600;
  source[0].cumulative_count = 26;
  clock.Advance(Seconds(30));
  ProcessMemoryDump second(kBackground);
  provider.WriteDump(kBackground, &second);
  EXPECT_EQ(Scalar(second, small, "bytes_per_minute"), 1200u);
  EXPECT_EQ(Scalar(second, small, "count_per_minute"), 12u);
  EXPECT_EQ(Scalar(second, small, "miss_count_per_minute"), 0u);
  // The divisor is the 600 bytes added since the previous dump, not the cumulative 1600: 30,000 *
  // 50 / 600 = 2500 ms.
  EXPECT_EQ(Scalar(second, small, "quarantined_time"), 30000u * 50 / 600);
  // The large class did not grow: no time to report.
  EXPECT_EQ(Scalar(second, large, "bytes_per_minute"), 0u);
  // With no growth the divisor would be 0, so the entry is left out rather than written as 0.
  EXPECT_FALSE(HasScalar(second, large, "quarantined_time"));
}

TEST(PartitionAllocDumpProviderTest, WindowsHeapStatsCountTheHeapsBlocks) {
  // A private heap that can grow, so no other code allocates from it and the counts can be exact.
  HANDLE heap = ::HeapCreate(0, 0, 0);
  ASSERT_NE(heap, nullptr);
  // A new heap may already contain blocks of its own, so the checks below compare against this
  // baseline.
  const WinHeapStats empty = CollectWinHeapStats(heap);
  std::vector<void*> blocks;
  for (int i = 0; i < 10; ++i)
    blocks.push_back(::HeapAlloc(heap, 0, 1000));
  // A block past the heap's largest size gets a region of its own.
  blocks.push_back(::HeapAlloc(heap, 0, 4 * 1024 * 1024));
  const WinHeapStats stats = CollectWinHeapStats(heap);
  // Ten small blocks and the large one. The byte count is that of the requested sizes, 10,000 +
  // 4,194,304, with no block overhead.
  EXPECT_EQ(stats.allocated_blocks, empty.allocated_blocks + 11);
  EXPECT_EQ(stats.allocated_bytes,
            empty.allocated_bytes + 10 * 1000 + 4 * 1024 * 1024);
  EXPECT_GE(stats.committed_bytes, stats.allocated_bytes);
  for (void* block : blocks)
    ::HeapFree(heap, 0, block);
  ::HeapDestroy(heap);
}

}  // namespace
}  // namespace base::trace_event
