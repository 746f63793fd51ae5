/*
 * Checks the range and pointer bounds tests against real slots whose usable sizes are known, one
 * byte either side of each limit. Separate roots, with and without backup_ref_ptr, show how bytes
 * kept back from the caller move the usable end. Memory outside the partitions must pass at any
 * length tried here, while overflowing ranges and addresses in no span must trap.
 */
#include "allocator/check_range_in_allocation.h"

#include <windows.h>

#include <stdint.h>

#include "allocator/partition_root.h"
#include "allocator/partition_slot_lookup.h"
#include "gtest/gtest.h"

namespace partition_alloc {
namespace {

uintptr_t Addr(const void* p) {
  return reinterpret_cast<uintptr_t>(p);
}

// The tests do not delete these roots, so the slot addresses they compute stay valid to the end of
// the test.
PartitionRoot* NewRoot(bool brp) {
  PartitionRootOptions options;
  options.backup_ref_ptr = brp;
  return new PartitionRoot(options);
}

TEST(CheckRangeInAllocationTest, RangesAgainstTheUsableEnd) {
  PartitionRoot* root = NewRoot(false);
  PartitionRoot* brp_root = NewRoot(true);
  const uintptr_t small = Addr(root->Alloc(100));       // 112-byte slot
  const uintptr_t raw = Addr(root->Alloc(40000));       // keeps its raw size
  const uintptr_t mapped = Addr(root->Alloc(0xF0001));  // direct map
  const uintptr_t counted = Addr(brp_root->Alloc(100));  // 112 - 4 usable
  // The alignment comes first, then the size: 0x20000 bytes on a 0x10000 boundary. Two bytes from
  // offset 0x1FFFF end at 0x20001, one too far.
  const uintptr_t aligned = Addr(root->AlignedAlloc(0x10000, 0x20000));
  // Lengths are measured from the given address and not from the slot start: at small + 50, 62
  // bytes end at 112 and pass, while 63 end at 113.
  struct Case {
    uintptr_t address;
    size_t length;
    bool past_end;
  } cases[] = {
      {small, 0, false},          {small, 112, false},
      {small, 113, true},         {small + 50, 62, false},
      {small + 50, 63, true},     {small + 111, 1, false},
      {small + 112, 112, false},  // the next slot, whole
      {raw, 40000, false},        {raw, 40001, true},
      {raw + 39999, 1, false},    {mapped, 0xF0001, false},
      {mapped, 0xF0002, true},    {mapped + 0xF0000, 1, false},
      {counted, 108, false},      {counted, 109, true},
      {aligned, 0x20000, false},  {aligned + 0x1FFFF, 2, true},
  };
  for (const Case& c : cases) {
    // A failure prints the offset within the super page, since the full address differs between
    // runs.
    EXPECT_EQ(CheckRangeInAllocation(c.address, c.length), c.past_end)
        << std::hex << c.address - (c.address & kSuperPageBaseMask) << " "
        << c.length;
  }
}

TEST(CheckRangeInAllocationTest, MemoryOutsideThePartitionsIsNeverRejected) {
  char on_stack[16];
  // A length of 1 MiB on a 16-byte array still passes, because an address in no pool is answered
  // before its length matters.
  EXPECT_FALSE(CheckRangeInAllocation(Addr(on_stack), 1 << 20));
  void* mapped = ::VirtualAlloc(nullptr, 0x10000, MEM_RESERVE | MEM_COMMIT,
                                PAGE_READWRITE);
  ASSERT_NE(mapped, nullptr);
  EXPECT_FALSE(CheckRangeInAllocation(Addr(mapped), 0x20000));
  ::VirtualFree(mapped, 0, MEM_RELEASE);
  // Make sure the pools exist; their last super page is never reserved.
  NewRoot(false);
  // Start of the regular pool's last super page: inside the pool, so it passes the pool test and
  // has to be turned away by its reservation tag.
  const uintptr_t unreserved =
      PoolBase(kRegularPoolHandle) + kPoolSize - kSuperPageSize;
  EXPECT_FALSE(CheckRangeInAllocation(unreserved, 0x1000000));
  // A zero-length range from any pointer passes.
  EXPECT_FALSE(CheckRangeInAllocation(unreserved + kPartitionPageSize, 0));
}

TEST(CheckRangeInAllocationDeathTest, BadRangesTrap) {
  PartitionRoot* root = NewRoot(false);
  const uintptr_t slot = Addr(root->Alloc(64));
  // Adding SIZE_MAX wraps round to slot - 1, which would look like a range ending before the slot
  // if the overflow were not caught.
  EXPECT_DEATH(CheckRangeInAllocation(slot, SIZE_MAX), "overflow");
  // The first partition page of a super page belongs to no span.
  EXPECT_DEATH(CheckRangeInAllocation(slot & kSuperPageBaseMask, 4),
               "not the start of a partition slot");
}

TEST(IsOutsideAllocationTest, TheUsableEndIsInside) {
  PartitionRoot* root = NewRoot(true);
  const uintptr_t slot = Addr(root->Alloc(200));  // 208-byte slot
  // The caller's end is the 208-byte slot less the root's extras. This address itself counts as
  // inside, as C++ allows a pointer one past the last element.
  const uintptr_t end = slot + 208 - root->extras();
  EXPECT_FALSE(IsOutsideAllocation(slot, slot));
  EXPECT_FALSE(IsOutsideAllocation(slot + 10, end));
  EXPECT_TRUE(IsOutsideAllocation(slot, end + 1));
  EXPECT_TRUE(IsOutsideAllocation(slot + 10, slot - 1));
}

}  // namespace
}  // namespace partition_alloc
