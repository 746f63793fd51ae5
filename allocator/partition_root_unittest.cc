#include "allocator/partition_root.h"

#include <windows.h>

#include <string.h>

#include <algorithm>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "allocator/page_allocator.h"
#include "gtest/gtest.h"

namespace partition_alloc {
namespace {

constexpr size_t k16K = kPartitionPageSize;
constexpr size_t k1M = 0x100000;
constexpr size_t k2M = kSuperPageSize;

// Roots live for the process, as in the program; each test takes a new one.
PartitionRoot* NewRoot() {
  return new PartitionRoot(PartitionRootOptions());
}

uintptr_t Addr(const void* p) {
  return reinterpret_cast<uintptr_t>(p);
}

DWORD PageState(uintptr_t address) {
  MEMORY_BASIC_INFORMATION info = {};
  EXPECT_EQ(::VirtualQuery(reinterpret_cast<void*>(address), &info,
                           sizeof(info)),
            sizeof(info));
  return info.State;
}

TEST(PartitionRootTest, FirstAllocationCarvesASpanInANewSuperPage) {
  PartitionRoot* root = NewRoot();
  void* p = root->Alloc(10);
  const uintptr_t super_page = Addr(p) & kSuperPageBaseMask;
  EXPECT_EQ(Addr(p), super_page + k16K);
  EXPECT_EQ(GetPool(Addr(p)), kRegularPoolHandle);
  EXPECT_EQ(*ReservationOffsetEntry(kRegularPoolHandle, Addr(p)),
            kOffsetTagNormalBuckets);
  EXPECT_EQ(PartitionRoot::FromAddress(Addr(p)), root);
  PartitionRootStats stats = root->GetStats();
  EXPECT_EQ(stats.super_page_bytes, k2M);
  // Bucket 0: only the first page is committed; its other 255 slots are
  // free-listed in address order.
  EXPECT_EQ(stats.committed_bytes, 0x1000u);
  EXPECT_EQ(stats.allocated_bytes, 16u);
  EXPECT_EQ(PageState(super_page + k16K + 0x1000),
            static_cast<DWORD>(MEM_RESERVE));
  for (int i = 1; i < 256; ++i)
    ASSERT_EQ(Addr(root->Alloc(16)), Addr(p) + 16 * i) << i;
  EXPECT_EQ(root->GetStats().committed_bytes, 0x1000u);
  root->Alloc(16);
  EXPECT_EQ(root->GetStats().committed_bytes, 0x2000u);
  // The guard pages around the span area stay reserved.
  EXPECT_EQ(PageState(super_page), static_cast<DWORD>(MEM_RESERVE));
  EXPECT_EQ(PageState(super_page + 0x1FC000), static_cast<DWORD>(MEM_RESERVE));
}

TEST(PartitionRootTest, UsableSizes) {
  PartitionRoot* root = NewRoot();
  struct Case {
    size_t request;
    size_t usable;
  } cases[] = {{0, 16}, {1, 16}, {16, 16}, {17, 32}, {500, 512},
               {512, 512}, {257, 320}, {0xF0000, 0xF0000},
               // Raw-size spans and direct maps report what was asked.
               {40000, 40000}, {0xF0001, 0xF0001}};
  for (const Case& c : cases) {
    void* p = root->Alloc(c.request);
    EXPECT_EQ(PartitionRoot::GetUsableSize(p), c.usable) << c.request;
    EXPECT_EQ(root->AllocationCapacityFromRequestedSize(c.request) >=
                  c.usable,
              true)
        << c.request;
    PartitionRoot::Free(p);
  }
  EXPECT_EQ(PartitionRoot::GetUsableSize(nullptr), 0u);
  PartitionRoot::Free(nullptr);
}

TEST(PartitionRootTest, SpanStatesThroughAllocateAndFree) {
  PartitionRoot* root = NewRoot();
  // Keeps the committed total high, so empty spans stay committed.
  void* big = root->Alloc(8 * k1M);
  // 4096-byte slots: four per span.
  void* slots[5];
  for (void*& p : slots)
    p = root->Alloc(4096);
  EXPECT_EQ(Addr(slots[3]), Addr(slots[0]) + 3 * 4096);
  PartitionRoot::BucketStats stats;
  ASSERT_TRUE(root->GetBucketStats(47, &stats));
  EXPECT_EQ(stats.full_spans, 1u);
  EXPECT_EQ(stats.active_spans, 1u);
  EXPECT_EQ(stats.active_count, 5u);
  // A free into the full span makes it the active head again.
  PartitionRoot::Free(slots[1]);
  EXPECT_EQ(root->Alloc(4096), slots[1]);
  // Emptying a span puts it on the empty list, still committed.
  for (int i = 0; i < 4; ++i)
    PartitionRoot::Free(slots[i]);
  ASSERT_TRUE(root->GetBucketStats(47, &stats));
  EXPECT_EQ(stats.empty_spans, 1u);
  EXPECT_EQ(stats.active_count, 1u);
  EXPECT_EQ(root->GetStats().empty_dirty_bytes, 4u * 4096);
  PartitionRoot::Free(slots[4]);
  // Both spans empty; an allocation reuses one of them.
  void* again = root->Alloc(4096);
  EXPECT_TRUE((Addr(again) & ~uintptr_t{k16K - 1}) ==
                  (Addr(slots[0]) & ~uintptr_t{k16K - 1}) ||
              (Addr(again) & ~uintptr_t{k16K - 1}) ==
                  (Addr(slots[4]) & ~uintptr_t{k16K - 1}));
  PartitionRoot::Free(again);
  PartitionRoot::Free(big);
  EXPECT_EQ(root->GetStats().allocated_bytes, 0u);
}

// Sixteen empty spans stay committed in the ring; the seventeenth evicts
// the first, which is decommitted if still empty. A live direct map keeps
// the committed total high so the dirty-bytes limit stays out of the way.
TEST(PartitionRootTest, EmptySpanRingDecommitsTheOldest) {
  PartitionRoot* root = NewRoot();
  void* big = root->Alloc(8 * k1M);
  std::vector<void*> spans;
  for (int i = 0; i < 18; ++i)
    spans.push_back(root->Alloc(16384));
  for (int i = 0; i < 16; ++i)
    PartitionRoot::Free(spans[i]);
  for (int i = 0; i < 16; ++i)
    EXPECT_EQ(PageState(Addr(spans[i])), static_cast<DWORD>(MEM_COMMIT)) << i;
  // The first span is refilled before its eviction: it is left alone.
  EXPECT_EQ(root->Alloc(16384), spans[15]);
  void* refilled = spans[15];
  PartitionRoot::Free(spans[16]);
  EXPECT_EQ(PageState(Addr(spans[0])), static_cast<DWORD>(MEM_RESERVE));
  for (int i = 1; i < 15; ++i)
    EXPECT_EQ(PageState(Addr(spans[i])), static_cast<DWORD>(MEM_COMMIT)) << i;
  PartitionRoot::Free(spans[17]);
  EXPECT_EQ(PageState(Addr(spans[1])), static_cast<DWORD>(MEM_RESERVE));
  PartitionRoot::Free(refilled);
  PartitionRoot::Free(big);
}

// Empty spans may hold an eighth of the committed bytes; the free that
// passes that decommits ring entries down to min(an eighth, half the dirty
// bytes). Spans of the largest class are 960 KiB each.
TEST(PartitionRootTest, DirtyBytesLimitDecommits) {
  PartitionRoot* root = NewRoot();
  void* big = root->Alloc(8 * k1M);
  void* spans[3];
  for (void*& p : spans)
    p = root->Alloc(0xF0000);
  PartitionRoot::Free(spans[0]);
  EXPECT_EQ(root->GetStats().empty_dirty_bytes, 0xF0000u);
  EXPECT_EQ(PageState(Addr(spans[0])), static_cast<DWORD>(MEM_COMMIT));
  PartitionRoot::Free(spans[1]);
  PartitionRootStats stats = root->GetStats();
  EXPECT_EQ(stats.empty_dirty_bytes, 0xF0000u);
  EXPECT_EQ(PageState(Addr(spans[0])), static_cast<DWORD>(MEM_RESERVE));
  EXPECT_EQ(PageState(Addr(spans[1])), static_cast<DWORD>(MEM_COMMIT));
  EXPECT_EQ(stats.committed_bytes, 8 * k1M + 2 * 0xF0000u);
  PartitionRoot::Free(spans[2]);
  PartitionRoot::Free(big);
}

TEST(PartitionRootTest, DirectMapsHaveTheirOwnReservations) {
  PartitionRoot* root = NewRoot();
  void* bucketed = root->Alloc(0xF0000);
  EXPECT_EQ(*ReservationOffsetEntry(kRegularPoolHandle, Addr(bucketed)),
            kOffsetTagNormalBuckets);
  void* direct = root->Alloc(0xF0001);
  EXPECT_EQ(Addr(direct) % k2M, k16K);
  EXPECT_EQ(*ReservationOffsetEntry(kRegularPoolHandle, Addr(direct)), 0);
  EXPECT_EQ(root->GetStats().direct_map_bytes, k2M);
  EXPECT_EQ(root->GetStats().allocated_bytes, 0xF0000u + 0xF1000u);
  PartitionRoot::Free(direct);
  EXPECT_EQ(*ReservationOffsetEntry(kRegularPoolHandle, Addr(direct)),
            kOffsetTagNotAllocated);
  EXPECT_EQ(root->GetStats().direct_map_bytes, 0u);

  // Five super pages: entries 0 to 4, all back to free afterwards.
  void* large = root->Alloc(9 * k1M);
  const uintptr_t start = Addr(large) & kSuperPageBaseMask;
  for (uint16_t i = 0; i < 5; ++i) {
    EXPECT_EQ(*ReservationOffsetEntry(kRegularPoolHandle, start + i * k2M), i);
  }
  memset(large, 0x5A, 9 * k1M);
  PartitionRoot::Free(large);
  for (uint16_t i = 0; i < 5; ++i) {
    EXPECT_EQ(*ReservationOffsetEntry(kRegularPoolHandle, start + i * k2M),
              kOffsetTagNotAllocated);
  }
  PartitionRoot::Free(bucketed);
  EXPECT_EQ(root->GetStats().allocated_bytes, 0u);
}

TEST(PartitionRootTest, ReallocStaysInPlaceWhenItCan) {
  PartitionRoot* root = NewRoot();
  // Within a bucket.
  char* small = static_cast<char*>(root->Alloc(100));
  memset(small, 7, 100);
  EXPECT_EQ(root->Realloc(small, 110), small);
  char* moved = static_cast<char*>(root->Realloc(small, 200));
  EXPECT_NE(moved, small);
  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(moved[i], 7);
  // A direct map grows in its reservation, within 2 MiB - 32 KiB.
  void* map = root->Alloc(k1M);
  EXPECT_EQ(root->Realloc(map, k1M + k1M / 2), map);
  EXPECT_EQ(PartitionRoot::GetUsableSize(map), k1M + k1M / 2);
  void* grown = root->Realloc(map, 3 * k1M);
  EXPECT_NE(grown, map);
  // 6 MiB in an 8 MiB reservation: 5 MiB would need only 6 MiB, and 8 MiB
  // is more than 1.25 times that, so it moves; 16 KiB less stays.
  void* six = root->Alloc(6 * k1M);
  const uint64_t committed = root->GetStats().committed_bytes;
  EXPECT_EQ(root->Realloc(six, 6 * k1M - k16K), six);
  EXPECT_EQ(root->GetStats().committed_bytes, committed - k16K);
  void* five = root->Realloc(six, 5 * k1M);
  EXPECT_NE(five, six);
  // Size 0 frees and answers null.
  EXPECT_EQ(root->Realloc(five, 0), nullptr);
  EXPECT_EQ(root->Realloc(nullptr, 0) != nullptr, true);
  PartitionRoot::Free(grown);
  PartitionRoot::Free(moved);
  EXPECT_EQ(root->ReallocUnchecked(root->Alloc(10), kMaxDirectMapped + 1),
            nullptr);
}

TEST(PartitionRootTest, AlignedAllocations) {
  PartitionRoot* root = NewRoot();
  void* p = root->AlignedAlloc(64, 100);
  EXPECT_EQ(Addr(p) % 64, 0u);
  EXPECT_EQ(PartitionRoot::GetUsableSize(p), 128u);
  // A free slot in the bucket does not serve a 64 KiB alignment: a new span
  // on a 64 KiB boundary does.
  void* plain = root->Alloc(100);
  void* aligned = root->AlignedAlloc(0x10000, 100);
  EXPECT_EQ(Addr(aligned) % 0x10000, 0u);
  EXPECT_NE(Addr(aligned) & ~uintptr_t{k16K - 1},
            Addr(plain) & ~uintptr_t{k16K - 1});
  std::vector<void*> blocks;
  for (size_t alignment = 16; alignment <= k1M; alignment *= 2) {
    for (size_t size : {size_t{1}, size_t{100}, size_t{5000}, size_t{70000},
                        size_t{0x100000}}) {
      void* block = root->AlignedAlloc(alignment, size);
      ASSERT_EQ(Addr(block) % alignment, 0u) << alignment << " " << size;
      ASSERT_GE(PartitionRoot::GetUsableSize(block), size);
      memset(block, 1, std::min<size_t>(size, 4096));
      static_cast<char*>(block)[size - 1] = 1;
      blocks.push_back(block);
    }
  }
  for (void* block : blocks)
    PartitionRoot::Free(block);
  PartitionRoot::Free(p);
  PartitionRoot::Free(plain);
  PartitionRoot::Free(aligned);
  EXPECT_EQ(root->GetStats().allocated_bytes, 0u);
}

TEST(PartitionRootTest, ZeroFilledAllocations) {
  PartitionRoot* root = NewRoot();
  void* p = root->Alloc(64);
  memset(p, 0xAB, 64);
  PartitionRoot::Free(p);
  unsigned char* q = static_cast<unsigned char*>(root->AllocZeroed(64));
  ASSERT_EQ(q, p);
  for (int i = 0; i < 64; ++i)
    ASSERT_EQ(q[i], 0);
  unsigned char* big = static_cast<unsigned char*>(root->AllocZeroed(3 * k1M));
  EXPECT_EQ(big[0] | big[3 * k1M - 1], 0);
  PartitionRoot::Free(q);
  PartitionRoot::Free(big);
}

TEST(PartitionRootTest, UncheckedAllocationsOverTheLimitGiveNull) {
  PartitionRoot* root = NewRoot();
  EXPECT_EQ(root->AllocUnchecked(kMaxDirectMapped + 1), nullptr);
  void* p = root->AllocUnchecked(100);
  EXPECT_NE(p, nullptr);
  PartitionRoot::Free(p);
}

TEST(PartitionRootDeathTest, DoubleFree) {
  PartitionRoot* root = NewRoot();
  // A live neighbour keeps the span from emptying and being decommitted.
  void* p = root->Alloc(32);
  void* live = root->Alloc(32);
  PartitionRoot::Free(p);
  EXPECT_DEATH(PartitionRoot::Free(p), "span->freelist_head != slot");
  PartitionRoot::Free(live);
}

TEST(PartitionRootDeathTest, FreeOfAPointerIntoASlot) {
  PartitionRoot* root = NewRoot();
  char* p = static_cast<char*>(root->Alloc(32));
  EXPECT_DEATH(PartitionRoot::Free(p + 8),
               "Pointer is not the start of a partition slot");
  char* map = static_cast<char*>(root->Alloc(3 * k1M));
  EXPECT_DEATH(PartitionRoot::Free(map + 4096),
               "Pointer is not the start of a partition slot");
  EXPECT_DEATH(PartitionRoot::Free(map + 2 * k1M),
               "Pointer is not the start of a partition slot");
  int on_stack = 0;
  EXPECT_DEATH(PartitionRoot::Free(&on_stack),
               "Pointer is not the start of a partition slot");
}

TEST(PartitionRootDeathTest, WriteIntoAFreedSlotsFreelistEntry) {
  PartitionRoot* root = NewRoot();
  void* p = root->Alloc(48);
  void* q = root->Alloc(48);
  void* live = root->Alloc(48);
  PartitionRoot::Free(q);
  PartitionRoot::Free(p);
  const uintptr_t super_page = Addr(p) & kSuperPageBaseMask;
  auto* entry = static_cast<uint64_t*>(p);
  struct Case {
    const char* what;
    uint64_t encoded;
    bool fix_shadow;
  } cases[] = {
      {"plain overwrite", 0x4141414141414141, false},
      // Points into the super page's first partition page.
      {"first partition page",
       __builtin_bswap64((super_page + 0x100) & ~kPoolBaseMask), true},
      // Points into the neighbouring super page.
      {"next super page",
       __builtin_bswap64((super_page + k2M + k16K) & ~kPoolBaseMask), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_DEATH(
        {
          entry[0] = c.encoded;
          if (c.fix_shadow)
            entry[1] = ~c.encoded;
          root->Alloc(48);
          root->Alloc(48);
        },
        "Partition free list corrupted");
  }
  PartitionRoot::Free(live);
}

// Random allocate, free and reallocate sequences checked against a model of
// what each live block holds.
TEST(PartitionRootTest, RandomSequencesMatchAModel) {
  for (uint32_t seed : {1u, 2u}) {
    SCOPED_TRACE(seed);
    PartitionRoot* root = NewRoot();
    std::mt19937 rng(seed);
    struct Block {
      size_t size;
      unsigned char fill;
    };
    std::map<unsigned char*, Block> live;
    auto random_size = [&]() -> size_t {
      switch (rng() % 40) {
        case 0:
          return rng() % 3000000;
        case 1:
        case 2:
        case 3:
        case 4:
          return rng() % 70000;
        default:
          return rng() % 600;
      }
    };
    // Blocks are marked at sampled positions; a full fill would cost more
    // than it finds.
    auto fill = [&](unsigned char* p, unsigned char value, size_t length) {
      for (size_t i = 0; i < length; i += 1 + length / 64)
        p[i] = value;
      if (length)
        p[length - 1] = value;
    };
    auto check = [&](unsigned char* p, const Block& b, size_t length) {
      for (size_t i = 0; i < length; i += 1 + length / 64)
        ASSERT_EQ(p[i], b.fill) << i;
      if (length) {
        ASSERT_EQ(p[length - 1], b.fill);
      }
    };
    for (int step = 0; step < 1000; ++step) {
      const uint32_t op = rng() % 3;
      if (op == 0 || live.empty()) {
        const size_t size = random_size();
        auto* p = static_cast<unsigned char*>(root->Alloc(size));
        ASSERT_TRUE(live.find(p) == live.end());
        ASSERT_GE(PartitionRoot::GetUsableSize(p), size);
        const unsigned char value = static_cast<unsigned char>(rng());
        fill(p, value, size);
        live[p] = {size, value};
        continue;
      }
      auto it = live.begin();
      std::advance(it, rng() % live.size());
      unsigned char* p = it->first;
      Block block = it->second;
      check(p, block, block.size);
      live.erase(it);
      if (op == 1) {
        PartitionRoot::Free(p);
      } else {
        const size_t size = random_size();
        auto* q = static_cast<unsigned char*>(root->Realloc(p, size));
        if (size == 0) {
          ASSERT_EQ(q, nullptr);
          continue;
        }
        // The marks within the kept prefix moved with the block.
        for (size_t i = 0; i < std::min(size, block.size);
             i += 1 + block.size / 64) {
          ASSERT_EQ(q[i], block.fill) << i;
        }
        if (block.size && block.size <= size) {
          ASSERT_EQ(q[block.size - 1], block.fill);
        }
        fill(q, block.fill, size);
        live[q] = {size, block.fill};
      }
    }
    for (auto& [p, block] : live) {
      check(p, block, block.size);
      PartitionRoot::Free(p);
    }
    EXPECT_EQ(root->GetStats().allocated_bytes, 0u);
    EXPECT_EQ(root->GetStats().direct_map_bytes, 0u);
  }
}

TEST(PartitionRootTest, ThreadsAllocatingAndFreeing) {
  PartitionRoot* root = NewRoot();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([root, t] {
      std::mt19937 rng(100 + t);
      std::vector<unsigned char*> mine;
      for (int i = 0; i < 2000; ++i) {
        if (mine.empty() || rng() % 3 != 0) {
          const size_t size = rng() % 5 == 0 ? rng() % 40000 : rng() % 300;
          auto* p = static_cast<unsigned char*>(root->Alloc(size));
          if (size)
            p[0] = p[size - 1] = static_cast<unsigned char>(t);
          mine.push_back(p);
        } else {
          size_t at = rng() % mine.size();
          PartitionRoot::Free(mine[at]);
          mine[at] = mine.back();
          mine.pop_back();
        }
      }
      for (unsigned char* p : mine)
        PartitionRoot::Free(p);
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(root->GetStats().allocated_bytes, 0u);
  EXPECT_GT(root->GetStats().max_allocated_bytes, 0u);
}

// Commits that fail (with an error that is not a lack of commit charge, so
// the page allocator does not retry) make unchecked allocations answer null
// after the root's second try, and leave the root usable.
int g_failed_commits = 0;
LPVOID WINAPI FailingCommit(LPVOID address,
                            SIZE_T length,
                            DWORD type,
                            DWORD protection) {
  if (type & MEM_COMMIT) {
    ++g_failed_commits;
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return ::VirtualAlloc(address, length, type, protection);
}

TEST(PartitionRootTest, FailedCommitsGiveNullToUncheckedAllocations) {
  PartitionRoot* root = NewRoot();
  void* first = root->Alloc(5000);
  const PageAllocatorSystem failing = {
      &FailingCommit, GetRealPageAllocatorSystem().virtual_free,
      GetRealPageAllocatorSystem().virtual_query,
      GetRealPageAllocatorSystem().sleep,
      GetRealPageAllocatorSystem().placement_hint};
  g_failed_commits = 0;
  SetPageAllocatorSystemForTesting(&failing);
  void* refused = root->AllocUnchecked(5000);
  SetPageAllocatorSystemForTesting(nullptr);
  EXPECT_EQ(refused, nullptr);
  EXPECT_EQ(g_failed_commits, 2);
  void* later = root->Alloc(5000);
  EXPECT_NE(later, nullptr);
  memset(later, 3, 5000);
  PartitionRoot::Free(later);
  PartitionRoot::Free(first);
}

// A decommit that fails without an error code.
BOOL WINAPI SilentlyFailingDecommit(LPVOID address, SIZE_T size, DWORD type) {
  if (type == MEM_DECOMMIT) {
    ::SetLastError(0);
    return FALSE;
  }
  return GetRealPageAllocatorSystem().virtual_free(address, size, type);
}

void InstallSilentlyFailingDecommit() {
  static PageAllocatorSystem failing;
  failing = GetRealPageAllocatorSystem();
  failing.virtual_free = &SilentlyFailingDecommit;
  SetPageAllocatorSystemForTesting(&failing);
}

TEST(PartitionRootDeathTest, AnEmptySpanWhoseDecommitFailsTraps) {
  EXPECT_DEATH(
      {
        PartitionRoot* root = NewRoot();
        // Enough committed that only the ring's eviction decommits.
        root->Alloc(8 * k1M);
        std::vector<void*> spans;
        for (int i = 0; i < 17; ++i)
          spans.push_back(root->Alloc(16384));
        for (int i = 0; i < 16; ++i)
          PartitionRoot::Free(spans[i]);
        InstallSilentlyFailingDecommit();
        PartitionRoot::Free(spans[16]);
      },
      "Check failed: decommitted");
}

TEST(PartitionRootTest, InitialisedRootsJoinTheProcessList) {
  // Made first: a root's first initialisation puts it at the head.
  PartitionRoot* const internal = InternalPartitionRoot();
  PartitionRoot* first = NewRoot();
  PartitionRoot* second = NewRoot();
  // A second initialisation changes nothing.
  second->Init(PartitionRootOptions());
  EXPECT_TRUE(IsAnyPartitionRootInitialized());
  PartitionRootList& list = GetPartitionRootList();
  int firsts = 0;
  int seconds = 0;
  int internals = 0;
  PartitionLockAcquire(&list.lock);
  PartitionRoot* head = list.head;
  PartitionRoot* after_head = head ? head->next_root() : nullptr;
  for (PartitionRoot* root = list.head; root; root = root->next_root()) {
    firsts += root == first;
    seconds += root == second;
    internals += root == internal;
  }
  ::ReleaseSRWLockExclusive(&list.lock);
  EXPECT_EQ(head, second);
  EXPECT_EQ(after_head, first);
  EXPECT_EQ(firsts, 1);
  EXPECT_EQ(seconds, 1);
  EXPECT_EQ(internals, 1);
}

TEST(PartitionRootTest, InternalRootIsOne) {
  EXPECT_EQ(InternalPartitionRoot(), InternalPartitionRoot());
  void* p = InternalPartitionRoot()->Alloc(24);
  EXPECT_EQ(PartitionRoot::FromAddress(Addr(p)), InternalPartitionRoot());
  PartitionRoot::FreeOnRoot(InternalPartitionRoot(), p);
}

}  // namespace
}  // namespace partition_alloc
