#include "ipc_core/block_allocator.h"

#include <string.h>

#include <algorithm>
#include <set>
#include <atomic>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace ipcz {
namespace {

struct Region {
  explicit Region(size_t size) : words((size + 3) / 4), size(size) {}
  std::span<uint8_t> span() {
    return {reinterpret_cast<uint8_t*>(words.data()), size};
  }
  uint32_t header(size_t index, uint32_t block_size) {
    uint32_t word;
    memcpy(&word, span().data() + index * block_size, 4);
    return word;
  }
  std::vector<uint32_t> words;
  size_t size;
};

TEST(BlockAllocatorTest, HandsOutBlocksInOrderThenReusesFreedOne) {
  Region region(9 * 256);
  BlockAllocator allocator(region.span(), 256);
  allocator.InitializeRegion();
  ASSERT_EQ(allocator.block_count(), 9);
  for (int i = 1; i <= 8; ++i) {
    uint8_t* block = static_cast<uint8_t*>(allocator.Allocate());
    ASSERT_EQ(block, region.span().data() + 256 * i) << "block " << i;
    memset(block, 0xab, 256);  // users own the whole block
  }
  EXPECT_EQ(allocator.Allocate(), nullptr);
  EXPECT_TRUE(allocator.Free(region.span().data() + 5 * 256 + 17));
  EXPECT_EQ(allocator.Allocate(), region.span().data() + 5 * 256);
  EXPECT_EQ(allocator.Allocate(), nullptr);
}

TEST(BlockAllocatorTest, RefusesBlockZeroAndAddressesOutsideTheBlocks) {
  Region region(4 * 64 + 10);
  BlockAllocator allocator(region.span(), 64);
  allocator.InitializeRegion();
  uint8_t* base = region.span().data();
  EXPECT_FALSE(allocator.Free(base));
  EXPECT_FALSE(allocator.Free(base + 63));
  EXPECT_FALSE(allocator.Free(base - 1));
  EXPECT_FALSE(allocator.Free(base + 4 * 64));  // the tail is no block
  // Far enough past the region that the 16-bit index would wrap to 1.
  EXPECT_FALSE(allocator.Free(base + (65536 + 1) * size_t{64}));
  for (int i = 1; i <= 3; ++i)
    EXPECT_NE(allocator.Allocate(), nullptr);
  EXPECT_EQ(allocator.Allocate(), nullptr);
}

TEST(BlockAllocatorTest, InitialHeaders) {
  Region four(4 * 64);
  BlockAllocator(four.span(), 64).InitializeRegion();
  EXPECT_EQ(four.header(0, 64), 0u);
  EXPECT_EQ(four.header(1, 64), 0u);
  EXPECT_EQ(four.header(3, 64), 0xfffc0000u);

  Region one(64);
  BlockAllocator single(one.span(), 64);
  single.InitializeRegion();
  EXPECT_EQ(one.header(0, 64), 0xffff0000u);
  EXPECT_EQ(single.Allocate(), nullptr);
}

TEST(BlockAllocatorTest, HeadVersionCountsEveryChange) {
  Region region(4 * 64);
  BlockAllocator allocator(region.span(), 64);
  allocator.InitializeRegion();
  void* a = allocator.Allocate();
  void* b = allocator.Allocate();
  EXPECT_EQ(region.header(0, 64) & 0xffff, 2u);
  ASSERT_TRUE(allocator.Free(a));
  ASSERT_TRUE(allocator.Free(b));
  EXPECT_EQ(region.header(0, 64) & 0xffff, 4u);
  // Freed last, handed out first.
  EXPECT_EQ(allocator.Allocate(), b);
  EXPECT_EQ(allocator.Allocate(), a);
}

TEST(BlockAllocatorTest, RegionsThatCannotBeServedGetNoAllocator) {
  struct Case {
    size_t region_size;
    uint32_t block_size;
    bool valid;
  } cases[] = {
      {32767 * 8, 8, true},
      {32768 * 8, 8, false},  // the 16-bit links cannot reach the last block
      {65536 * 8, 8, false},
      {63, 64, false},        // no block at all
      {64, 2, false},         // no room for a header
      {64, 6, false},         // headers would be unaligned
      {64, 0, false},
  };
  for (const Case& c : cases) {
    Region region(c.region_size);
    BlockAllocator allocator(region.span(), c.block_size);
    EXPECT_EQ(allocator.is_valid(), c.valid)
        << c.region_size << "/" << c.block_size;
    if (!c.valid) {
      allocator.InitializeRegion();
      EXPECT_EQ(allocator.Allocate(), nullptr);
      EXPECT_FALSE(allocator.Free(region.span().data() + 8));
    }
  }
}

// What a faulty peer can write into the shared words: allocation fails
// plainly and frees are refused, never touching memory outside the region.
TEST(BlockAllocatorTest, DamagedHeadsAndHeadersFailAllocation) {
  struct Case {
    const char* name;
    uint32_t head;
    int header_index;
    uint32_t header;
    bool allocates;
    bool frees;
  } cases[] = {
      {"head next 32767", 0x7fff0000u, 0, 0, false, false},
      {"head past last block", 0x00100000u, 0, 0, false, false},
      {"head next -2", 0xfffe0000u, 0, 0, false, false},
      {"empty list", 0xffff0000u, 0, 0, false, true},
      {"successor below zero", 0, 1, 0xfff00000u, false, true},
      {"successor past last", 0, 1, 0x00200000u, false, true},
      {"successor ends list", 0, 1, 0xfffe0000u, true, true},
  };
  for (const Case& c : cases) {
    Region region(8 * 64);
    BlockAllocator allocator(region.span(), 64);
    allocator.InitializeRegion();
    memcpy(region.span().data(), &c.head, 4);
    if (c.header_index)
      memcpy(region.span().data() + 64 * c.header_index, &c.header, 4);
    EXPECT_EQ(allocator.Allocate() != nullptr, c.allocates) << c.name;
    memcpy(region.span().data(), &c.head, 4);
    EXPECT_EQ(allocator.Free(region.span().data() + 64 * 7), c.frees)
        << c.name;
  }
}

// Threads race on one region; ownership is checked by stamping each block
// and checking the stamp before freeing. The outcome does not depend on how
// the threads interleave.
TEST(BlockAllocatorTest, ConcurrentUsersNeverShareABlock) {
  constexpr int kThreads = 4;
  constexpr int kBlocks = 1024;
  Region region(kBlocks * 64);
  BlockAllocator allocator(region.span(), 64);
  allocator.InitializeRegion();

  // A spun counter rather than std::latch: the runtime's latch wait lost a
  // wake-up under Wine and left the threads waiting for good.
  std::atomic<int> arrived{0};
  std::vector<std::vector<void*>> held(kThreads);
  std::vector<int> stamp_errors(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      arrived.fetch_add(1);
      while (arrived.load() < kThreads) {
        std::this_thread::yield();
      }
      // Churn: take a few, stamp them, check, give them back.
      for (int round = 0; round < 500; ++round) {
        void* mine[8];
        int n = 0;
        for (; n < 8; ++n) {
          mine[n] = allocator.Allocate();
          if (!mine[n])
            break;
          memset(static_cast<uint8_t*>(mine[n]) + 4, t + 1, 60);
        }
        for (int i = 0; i < n; ++i) {
          const uint8_t* bytes = static_cast<uint8_t*>(mine[i]);
          if (std::any_of(bytes + 4, bytes + 64,
                          [&](uint8_t b) { return b != t + 1; })) {
            ++stamp_errors[t];
          }
          allocator.Free(mine[i]);
        }
      }
      // Then drain what is left.
      while (void* block = allocator.Allocate())
        held[t].push_back(block);
    });
  }
  for (auto& thread : threads)
    thread.join();

  std::set<void*> all;
  size_t total = 0;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(stamp_errors[t], 0) << "thread " << t;
    total += held[t].size();
    all.insert(held[t].begin(), held[t].end());
  }
  EXPECT_EQ(total, all.size()) << "a block was handed out twice";
  EXPECT_EQ(total, size_t{kBlocks - 1}) << "blocks were lost";
  EXPECT_EQ(all.count(region.span().data()), 0u);
}

}  // namespace
}  // namespace ipcz
