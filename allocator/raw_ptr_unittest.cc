/*
 * Exercises raw_ptr against real partition roots: pointers outside the BRP pool, the place and
 * value of the count word, freed slots held back by a reference, frees racing with releases, and
 * the traps. All but the first case work on a new root with backup_ref_ptr set, which is not
 * deleted afterwards. They judge the result by the count word or by the root's statistics.
 */
#include "allocator/raw_ptr.h"

#include <string.h>

#include <atomic>
#include <thread>
#include <vector>

#include "allocator/partition_root.h"
#include "allocator/ref_count.h"
#include "gtest/gtest.h"

namespace partition_alloc {
namespace {

uintptr_t Addr(const void* p) {
  return reinterpret_cast<uintptr_t>(p);
}

PartitionRoot* NewBRPRoot() {
  PartitionRootOptions options;
  options.backup_ref_ptr = true;
  return new PartitionRoot(options);
}

// The size must be that of the whole slot, 112 for a 100-byte request here, because a count
// outside the table is located from the slot's end.
uint32_t RefCountOf(const void* slot, size_t slot_size) {
  return RefCountPointer(Addr(slot), slot_size)->load();
}

TEST(RawPtrTest, PointersOutsideTheBRPPoolAreNotCounted) {
  int a = 1;
  int b = 2;
  raw_ptr<int> p = &a;
  raw_ptr<int> q = p;
  q = &b;
  EXPECT_EQ(*q, 2);
  raw_ptr<int> r = std::move(q);
  EXPECT_EQ(q.get(), nullptr);
  EXPECT_EQ(r.get(), &b);
  EXPECT_FALSE(IsInBRPPool(Addr(&a)));
  auto* plain = new PartitionRoot(PartitionRootOptions());
  void* block = plain->Alloc(64);
  EXPECT_FALSE(IsInBRPPool(Addr(block)));
  raw_ptr<char> s = static_cast<char*>(block);
  // Ends 64 bytes past the start. For a pointer outside the pool, arithmetic traps only if the
  // result lands inside the pool.
  s += 64;
  PartitionRoot::Free(block);
}

TEST(RawPtrTest, ReferenceCountWordsAndTheirPlaces) {
  PartitionRoot* root = NewBRPRoot();
  EXPECT_EQ(root->extras(), 4u);
  void* first = root->Alloc(100);  // 112-byte slots
  void* second = root->Alloc(100);
  ASSERT_TRUE(IsInBRPPool(Addr(first)));
  // The 100 bytes and the 4 for the count round up to a 112-byte slot, which leaves 108 usable.
  EXPECT_EQ(PartitionRoot::GetUsableSize(first), 108u);
  // The first slot starts on a 4 KiB boundary: its count is in the table.
  const uintptr_t super_page = Addr(first) & kSuperPageBaseMask;
  EXPECT_EQ(Addr(first), super_page + kPartitionPageSize);
  // The slot starts at system page 4 of its super page, so its 8-byte table entry lies 32 bytes
  // into the table at 0x2000.
  EXPECT_EQ(RefCountPointer(Addr(first), 112),
            reinterpret_cast<std::atomic<uint32_t>*>(super_page + 0x2000 +
                                                     8 * 4));
  EXPECT_EQ(RefCountPointer(Addr(second), 112),
            reinterpret_cast<std::atomic<uint32_t>*>(Addr(second) + 108));
  EXPECT_EQ(RefCountOf(first, 112), 1u);
  EXPECT_EQ(RefCountOf(second, 112), 1u);
  {
    raw_ptr<char> a = static_cast<char*>(second);
    raw_ptr<char> b = a;
    // The allocator's 1 plus two references of 2 each.
    EXPECT_EQ(RefCountOf(second, 112), 5u);
    b = static_cast<char*>(first);
    EXPECT_EQ(RefCountOf(second, 112), 3u);
    EXPECT_EQ(RefCountOf(first, 112), 3u);
    // Arithmetic keeps the reference on the same slot.
    a += 108;
    // At 108 the pointer stood on the usable end, which is allowed and is where this slot's count
    // word begins.
    --a;
    EXPECT_EQ(RefCountOf(second, 112), 3u);
  }
  EXPECT_EQ(RefCountOf(first, 112), 1u);
  EXPECT_EQ(RefCountOf(second, 112), 1u);
  PartitionRoot::Free(second);
  EXPECT_EQ(RefCountOf(second, 112), 0u);
  PartitionRoot::Free(first);
  // The smallest requests take 32-byte slots, so that the count never
  // lies under a free slot's free-list entry.
  void* tiny = root->Alloc(1);
  EXPECT_EQ(PartitionRoot::GetUsableSize(tiny), 28u);
  PartitionRoot::Free(tiny);
  EXPECT_EQ(root->GetStats().allocated_bytes, 0u);
}

TEST(RawPtrTest, AFreedSlotStillPointedAtIsPoisonedAndKeptUntilReleased) {
  PartitionRoot* root = NewBRPRoot();
  auto* block = static_cast<char*>(root->Alloc(200));  // 208-byte slot
  memset(block, 'x', 204);
  raw_ptr<char> dangling = block;
  PartitionRoot::Free(block);
  // Poisoning covers the 204 usable bytes and stops short of the count in the last 4, which
  // `dangling` still needs.
  for (size_t i = 0; i < 204; ++i)
    ASSERT_EQ(static_cast<uint8_t>(block[i]), 0xEF) << i;
  PartitionRootStats stats = root->GetStats();
  EXPECT_EQ(stats.brp_quarantined_bytes, 208u);
  EXPECT_EQ(stats.brp_quarantined_count, 1u);
  // A slot kept aside counts as allocated as well as quarantined until its last release.
  EXPECT_EQ(stats.allocated_bytes, 208u);
  // Not reused while referenced.
  void* other = root->Alloc(200);
  EXPECT_NE(other, block);
  // Copies of the dangling pointer are still allowed.
  raw_ptr<char> copy = dangling;
  // The freed slot's count was 2, not 0, so the copy could raise it to 4. This assignment takes it
  // back to 2, and the next one to 0, which returns the slot.
  copy = nullptr;
  dangling = nullptr;
  stats = root->GetStats();
  EXPECT_EQ(stats.brp_quarantined_bytes, 0u);
  EXPECT_EQ(stats.brp_quarantined_count, 0u);
  EXPECT_EQ(stats.cumulative_brp_quarantined_bytes, 208u);
  EXPECT_EQ(stats.cumulative_brp_quarantined_count, 1u);
  EXPECT_EQ(stats.allocated_bytes, 208u);
  // The last release put the slot back on its free list.
  EXPECT_EQ(root->Alloc(200), block);
  PartitionRoot::Free(block);
  PartitionRoot::Free(other);
  EXPECT_EQ(root->GetStats().allocated_bytes, 0u);
}

TEST(RawPtrTest, DirectMapsAndRawSizeSpansAreCountedToo) {
  PartitionRoot* root = NewBRPRoot();
  for (size_t size : {size_t{40000}, size_t{0x200000}}) {
    auto* block = static_cast<char*>(root->Alloc(size));
    raw_ptr<char> end = block;
    end += size;  // the usable end is inside
    PartitionRoot::Free(block);
    EXPECT_EQ(root->GetStats().brp_quarantined_count, 1u) << size;
    // The pointer is `size` bytes past the start, so this release must find the slot from its far
    // end.
    end = nullptr;
    EXPECT_EQ(root->GetStats().brp_quarantined_count, 0u) << size;
  }
  EXPECT_EQ(root->GetStats().allocated_bytes, 0u);
  EXPECT_EQ(root->GetStats().direct_map_bytes, 0u);
}

// Whichever thread comes second must return the slot: the release if the free came first, or the
// free if the reference had already gone. Totals of zero show that no slot was lost.
TEST(RawPtrTest, ThreadsFreeingAndReleasingAtOnceReturnEverySlot) {
  PartitionRoot* root = NewBRPRoot();
  constexpr int kBlocks = 2000;
  std::vector<char*> blocks(kBlocks);
  std::vector<raw_ptr<char>> refs(kBlocks);
  for (int i = 0; i < kBlocks; ++i) {
    blocks[i] = static_cast<char*>(root->Alloc(16 + (i % 50) * 24));
    refs[i] = blocks[i];
  }
  std::atomic<int> ready = 0;
  auto start = [&] {
    // All four threads spin until the last has arrived, so that frees and releases overlap.
    ready.fetch_add(1);
    while (ready.load() < 4) {
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    // Thread t takes the indexes of parity t. Each block is thus freed once and each raw_ptr is
    // cleared by one thread, while both act on the same slot.
    threads.emplace_back([&, t] {
      start();
      for (int i = t; i < kBlocks; i += 2)
        PartitionRoot::Free(blocks[i]);
    });
    threads.emplace_back([&, t] {
      start();
      for (int i = t; i < kBlocks; i += 2)
        refs[i] = nullptr;
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  PartitionRootStats stats = root->GetStats();
  EXPECT_EQ(stats.allocated_bytes, 0u);
  EXPECT_EQ(stats.brp_quarantined_bytes, 0u);
  EXPECT_EQ(stats.brp_quarantined_count, 0u);
}

// Each death statement runs in a child process, so what it frees or overwrites there leaves
// `block` allocated for the statements that follow.
TEST(RawPtrDeathTest, FaultsOfGuardedPointersAndBRPFrees) {
  PartitionRoot* root = NewBRPRoot();
  auto* block = static_cast<char*>(root->Alloc(100));
  auto* held = static_cast<char*>(root->Alloc(100));
  raw_ptr<char> keep = held;
  PartitionRoot::Free(held);
  // A second free of a slot on its span's free list, and of a slot that
  // references keep aside.
  EXPECT_DEATH(
      {
        PartitionRoot::Free(block);
        PartitionRoot::Free(block);
      },
      "Double free of a partition slot \\(on a free list\\)");
  EXPECT_DEATH(PartitionRoot::Free(held), "Double free of a partition slot\\.");
  EXPECT_DEATH(
      {
        PartitionRoot::Free(block);
        raw_ptr<char> late = block;
      },
      "backup reference to a freed slot");
  // 0x3FFFFFFF is the allocator's bit plus every reference bit set, so one more reference would
  // carry into bit 30.
  EXPECT_DEATH(
      {
        RefCountPointer(Addr(block), 112)->store(0x3FFFFFFF);
        raw_ptr<char> one_too_many = block;
      },
      "backup reference count full");
  // 108 is the last offset allowed in a 112-byte slot with a 4-byte count.
  EXPECT_DEATH(
      {
        raw_ptr<char> moving = block;
        moving += 109;
      },
      "IsOutsideAllocation");
}

}  // namespace
}  // namespace partition_alloc
