/*
 * Checks the thread caches through real roots: batch refills, trimming, teardown at thread exit,
 * the shared block, statistics and the checks on corrupted lists. Exact counts depend on a cache
 * that starts empty, so those checks run on a fresh thread or after a purge. The roots outlive
 * each test, so totals are compared with a baseline read at the start. Joining a thread also waits
 * for its caches to be returned, which the tests that compare root totals rely on.
 */
#include "allocator/thread_cache.h"

#include <string.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "allocator/partition_root.h"
#include "gtest/gtest.h"

namespace partition_alloc {
namespace {

// Each index holds one root for the whole process, so the tests share
// these roots and run their checks on threads of their own, whose caches
// start empty and go away when the thread ends.
PartitionRoot* CacheRoot(size_t index, bool brp = false) {
  // Registration fails a check when the index is already taken, so each index can be passed here
  // once per process. The callers below keep the result in a static for that reason.
  PartitionRootOptions options;
  options.thread_cache = true;
  options.thread_cache_index = index;
  options.backup_ref_ptr = brp;
  return new PartitionRoot(options);
}

PartitionRoot* PlainCacheRoot() {
  static PartitionRoot* const root = CacheRoot(1);
  return root;
}

PartitionRoot* SecondCacheRoot() {
  static PartitionRoot* const root = CacheRoot(2);
  return root;
}

// Returns only after the thread has ended, so the function may capture the caller's locals by
// reference. An ASSERT inside it leaves the function, not the test.
template <typename Function>
void OnNewThread(Function function) {
  std::thread thread(function);
  thread.join();
}

TEST(ThreadCacheTest, AnEmptyBucketIsFilledInABatchFromTheRoot) {
  PartitionRoot* root = PlainCacheRoot();
  OnNewThread([root] {
    struct Case {
      size_t request;
      size_t index;
      uint32_t slot_size;
      uint8_t batch;  // limit / 8
    } cases[] = {{100, 6, 112, 16}, {200, 12, 208, 8}, {300, 17, 320, 4},
                 {512, 23, 512, 4}};
    // A fill takes only slots of committed spans, so each bucket gets a
    // span first, through the root, kept from going empty (and decommitted)
    // by one slot.
    std::vector<void*> keep;
    for (const Case& c : cases) {
      keep.push_back(root->Alloc(c.request));
      PartitionRoot::Free(root->Alloc(c.request));
    }
    // Empties what the warm-up left in the buckets, so that the first request of each case has to
    // refill.
    ThreadCachePurge();
    ThreadCache* cache = ThreadCache::Get(1);
    ASSERT_NE(cache, nullptr);
    // A copy, to serve as the baseline; the later stats is a reference and follows the counters as
    // they move.
    const ThreadCacheStats start = cache->stats();
    for (const Case& c : cases) {
      const uint64_t allocated = root->GetStats().allocated_bytes;
      void* first = root->Alloc(c.request);
      // One slot of the batch has gone to the caller: for 112-byte slots 16 are taken, 15 stay and
      // the root's total grows by 16 * 112 = 1792 bytes.
      EXPECT_EQ(cache->bucket(c.index).count, c.batch - 1) << c.request;
      EXPECT_EQ(cache->bucket(c.index).limit, c.batch * 8) << c.request;
      // Slots in the cache count as allocated for the root.
      EXPECT_EQ(root->GetStats().allocated_bytes - allocated,
                uint64_t{c.batch} * c.slot_size)
          << c.request;
      // The rest of the batch comes without going to the root.
      for (int i = 1; i < c.batch; ++i)
        root->Alloc(c.request);
      EXPECT_EQ(cache->bucket(c.index).count, 0) << c.request;
      EXPECT_EQ(root->GetStats().allocated_bytes - allocated,
                uint64_t{c.batch} * c.slot_size)
          << c.request;
      PartitionRoot::Free(first);
      EXPECT_EQ(cache->bucket(c.index).count, 1) << c.request;
    }
    const ThreadCacheStats& stats = cache->stats();
    // The 32 requests split into one miss for each of the four buckets, which triggers its refill,
    // and 28 hits.
    EXPECT_EQ(stats.alloc_count - start.alloc_count, 16u + 8 + 4 + 4);
    EXPECT_EQ(stats.alloc_misses - start.alloc_misses, 4u);
    EXPECT_EQ(stats.alloc_miss_empty - start.alloc_miss_empty, 4u);
    EXPECT_EQ(stats.alloc_hits - start.alloc_hits, 28u);
    EXPECT_EQ(stats.batch_fill_count - start.batch_fill_count, 4u);
    EXPECT_EQ(stats.cache_fill_count - start.cache_fill_count, 4u);
    EXPECT_EQ(stats.cache_fill_hits - start.cache_fill_hits, 4u);
    // Sizes above 512 bytes are not cached.
    void* large = root->Alloc(600);
    EXPECT_EQ(stats.alloc_miss_too_large - start.alloc_miss_too_large, 1u);
    PartitionRoot::Free(large);
    EXPECT_EQ(stats.cache_fill_misses - start.cache_fill_misses, 1u);
    for (void* block : keep)
      PartitionRoot::Free(block);
  });
}

TEST(ThreadCacheTest, A129thPushTrimsTheBucketToItsLatest64) {
  PartitionRoot* root = PlainCacheRoot();
  OnNewThread([root] {
    std::vector<void*> blocks;
    for (int i = 0; i < 129; ++i)
      blocks.push_back(root->Alloc(16));
    ThreadCache* cache = ThreadCache::Get(1);
    // The allocations above may have left part of a batch behind; purging makes the counts below
    // exact.
    ThreadCachePurge();
    EXPECT_EQ(cache->bucket(0).count, 0);
    EXPECT_EQ(cache->cached_bytes(), 0u);
    for (int i = 0; i < 128; ++i)
      PartitionRoot::Free(blocks[i]);
    EXPECT_EQ(cache->bucket(0).count, 128);
    const uint64_t allocated = root->GetStats().allocated_bytes;
    // The bucket holds 128, which equals its limit and is still allowed. This push makes it 129,
    // so it is trimmed to 64 and 65 slots of 16 bytes, 1040 bytes, return to the root.
    PartitionRoot::Free(blocks[128]);
    EXPECT_EQ(cache->bucket(0).count, 64);
    EXPECT_EQ(cache->cached_bytes(), 64u * 16);
    EXPECT_EQ(allocated - root->GetStats().allocated_bytes, 65u * 16);
    // The most recently freed come back first.
    for (int i = 128; i > 64; --i)
      ASSERT_EQ(root->Alloc(16), blocks[i]) << i;
    // A cached slot carries the zap pattern beyond its free-list entry, up
    // to the next 64-byte boundary.
    auto* fresh = static_cast<uint64_t*>(root->Alloc(64));
    PartitionRoot::Free(fresh);
    // Reads the slot after its free on purpose. Zap wrote words 0 to 7 of a slot that starts on a
    // 64-byte boundary, and the free-list entry then replaced words 0 and 1, so 2 and 7 are the
    // first and last that keep the pattern.
    EXPECT_EQ(fresh[2], 0xBADBAD00BADBAD00u);
    EXPECT_EQ(fresh[7], 0xBADBAD00BADBAD00u);
  });
}

TEST(ThreadCacheTest, AnExitingThreadReturnsEverySlot) {
  PartitionRoot* root = PlainCacheRoot();
  const uint64_t allocated = root->GetStats().allocated_bytes;
  ThreadCacheStats before;
  // Each listed cache adds a fixed 1504 bytes to metadata_overhead, so an equal figure afterwards
  // shows that the thread's cache left the registry.
  ThreadCacheRegistry::Instance().DumpStats(false, &before, 1);
  OnNewThread([root] {
    std::vector<void*> blocks;
    for (int i = 0; i < 300; ++i)
      blocks.push_back(root->Alloc(16 + (i % 32) * 16));
    for (void* block : blocks)
      PartitionRoot::Free(block);
    // Shows that slots were still cached when the thread ended, so the equal total below must come
    // from the teardown. The sizes run from 16 to 512 bytes, all of them cached.
    EXPECT_GT(ThreadCache::Get(1)->cached_bytes(), 0u);
  });
  EXPECT_EQ(root->GetStats().allocated_bytes, allocated);
  ThreadCacheStats after;
  ThreadCacheRegistry::Instance().DumpStats(false, &after, 1);
  EXPECT_EQ(after.metadata_overhead, before.metadata_overhead);
}

TEST(ThreadCacheTest, AThreadsCachesShareOneBlock) {
  PartitionRoot* first = PlainCacheRoot();
  PartitionRoot* second = SecondCacheRoot();
  OnNewThread([first, second] {
    // The higher index goes first, to show that a cache's place follows its index and not the
    // order of creation.
    PartitionRoot::Free(second->Alloc(32));
    PartitionRoot::Free(first->Alloc(32));
    ThreadCache* one = ThreadCache::Get(1);
    ThreadCache* two = ThreadCache::Get(2);
    ASSERT_NE(one, nullptr);
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(two) - reinterpret_cast<uintptr_t>(one),
              kThreadCacheSize);
    EXPECT_EQ(one->root(), first);
    EXPECT_EQ(two->root(), second);
    // This thread used no root of index 3, and Get does not create a cache.
    EXPECT_EQ(ThreadCache::Get(3), nullptr);
  });
}

TEST(ThreadCacheTest, StatisticsOfAllThreadsCountEveryCache) {
  PartitionRoot* first = PlainCacheRoot();
  PartitionRoot* second = SecondCacheRoot();
  ThreadCacheStats before;
  ThreadCacheRegistry::Instance().DumpStats(false, &before, 1);
  constexpr int kThreads = 4;
  std::atomic<int> ready = 0;
  std::atomic<bool> done = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The loop variable is captured by value, since it changes while the threads run.
    threads.emplace_back([&, t] {
      PartitionRoot* root = t % 2 ? first : second;
      // An allocation creates no cache while another thread of the same
      // root holds its creation lock, so each thread waits for its own.
      ThreadCache* cache = ThreadCache::GetOrCreate(root);
      EXPECT_NE(cache, nullptr);
      EXPECT_EQ(ThreadCache::Get(root->thread_cache_index()), cache);
      PartitionRoot::Free(root->Alloc(64));
      ready.fetch_add(1);
      while (!done.load())
        std::this_thread::yield();
    });
  }
  // Every thread must have its cache and its one allocation before the totals are read, and none
  // may exit until done is set.
  while (ready.load() < kThreads)
    std::this_thread::yield();
  ThreadCacheStats all;
  ThreadCacheRegistry::Instance().DumpStats(false, &all, 1);
  done.store(true);
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(all.metadata_overhead - before.metadata_overhead,
            kThreads * kThreadCacheSize);
  EXPECT_EQ(all.alloc_count - before.alloc_count, uint64_t{kThreads});
  OnNewThread([first] {
    ThreadCacheStats mine;
    ThreadCacheRegistry::Instance().DumpStats(true, &mine, 1);
    // Asking for statistics creates no cache, so a new thread reports nothing until it allocates.
    // The allocation that creates the cache is itself counted, hence the 1 below.
    EXPECT_EQ(mine.metadata_overhead, 0u);
    PartitionRoot::Free(first->Alloc(64));
    ThreadCacheRegistry::Instance().DumpStats(true, &mine, 1);
    EXPECT_EQ(mine.metadata_overhead, kThreadCacheSize);
    EXPECT_EQ(mine.alloc_count, 1u);
  });
}

TEST(ThreadCacheTest, ThreadsAllocatingAndFreeingReturnTheRootToItsStart) {
  PartitionRoot* root = PlainCacheRoot();
  const uint64_t allocated = root->GetStats().allocated_bytes;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([root, t] {
      std::mt19937 random(t);
      std::vector<char*> live;
      for (int i = 0; i < 4000; ++i) {
        if (live.empty() || random() % 3 != 0) {
          // About one size in sixteen reaches up to 39999 bytes, past the 0x8000 of the last
          // cached-table bucket. The others stay below 600 and so fall on both sides of the
          // 512-byte limit; 0 can occur too.
          const size_t size = random() % 16 == 0 ? random() % 40000
                                                : random() % 600;
          char* block = static_cast<char*>(root->Alloc(size));
          // Writing the full size would damage the free-list entry of a slot that was handed out
          // while still on a list.
          memset(block, t, size);
          live.push_back(block);
        } else {
          const size_t at = random() % live.size();
          PartitionRoot::Free(live[at]);
          live[at] = live.back();
          live.pop_back();
        }
        // Purges at steps 0, 1000, 2000 and 3000, so buckets are also emptied and refilled in
        // mid-run.
        if (i % 1000 == 0)
          ThreadCachePurge();
      }
      for (char* block : live)
        PartitionRoot::Free(block);
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  // Holds only if every block was freed and every exiting thread gave back its cached slots, as
  // those count as allocated.
  EXPECT_EQ(root->GetStats().allocated_bytes, allocated);
}

TEST(ThreadCacheDeathTest, CorruptionAndDoubleFreesInTheCacheAreCaught) {
  // The statement runs in a child process, so the damage does not reach the other tests. After the
  // two frees b is the head and links to a; the next allocation pops b and must decode the altered
  // link to find the new head.
  EXPECT_DEATH(
      {
        PartitionRoot* root = PlainCacheRoot();
        auto* a = static_cast<uint64_t*>(root->Alloc(48));
        auto* b = static_cast<uint64_t*>(root->Alloc(48));
        PartitionRoot::Free(a);
        PartitionRoot::Free(b);
        b[0] ^= 0x40;  // the cached head's encoded next
        root->Alloc(48);
        root->Alloc(48);
      },
      "Partition free list corrupted.");
  // Index 3 is registered only inside this child process, so it does not clash with the roots
  // shared above. The block is still in the thread's cache when it is freed again.
  EXPECT_DEATH(
      {
        PartitionRoot* root = CacheRoot(3, /*brp=*/true);
        void* block = root->Alloc(64);
        PartitionRoot::Free(block);
        PartitionRoot::Free(block);
      },
      "Double free of a partition slot \\(on a free list\\)");
}

}  // namespace
}  // namespace partition_alloc
