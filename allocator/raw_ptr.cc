/*
 * Keeps the backup reference counts behind raw_ptr. An address may point anywhere into a slot, so
 * it is first resolved to the slot's start and size, which locate the count word; that word is
 * then changed atomically and judged by its old value. The release that drops the last reference
 * to a freed slot passes the slot on to its root.
 */
#include "allocator/raw_ptr.h"

#include <atomic>

#include "allocator/partition_alloc_check.h"
#include "allocator/partition_page.h"
#include "allocator/partition_root.h"
#include "allocator/partition_slot_lookup.h"
#include "allocator/ref_count.h"

namespace partition_alloc {

namespace {

SlotStartAndSize SlotOf(uintptr_t address) {
  return GetSlotStartAndSize(address, kBRPPoolHandle,
                             *ReservationOffsetEntry(kBRPPoolHandle, address));
}

// Separate functions, so that a crash tells the two faults apart.
[[noreturn]] __attribute__((noinline)) void TrapCountFull() {
  internal::RawCheckFailure("backup reference count full");
}
[[noreturn]] __attribute__((noinline)) void TrapReferenceToFreed() {
  internal::RawCheckFailure("backup reference to a freed slot");
}

}  // namespace

void RawPtrAcquireRef(uintptr_t address) {
  const SlotStartAndSize slot = SlotOf(address);
  const uint32_t old = RefCountPointer(slot.slot_start, slot.slot_size)
                           ->fetch_add(kRefCountOne, std::memory_order_relaxed);
  if ((old & 0x7FFFFFFE) == kRefCountMask)
    TrapCountFull();
  if ((old & 0x7FFFFFFF) == 0)
    TrapReferenceToFreed();
}

void RawPtrReleaseRef(uintptr_t address) {
  const SlotStartAndSize slot = SlotOf(address);
  const uint32_t old = RefCountPointer(slot.slot_start, slot.slot_size)
                           ->fetch_sub(kRefCountOne, std::memory_order_acq_rel);
  // A release without a reference would corrupt the count.
  PA_CHECK(old & kRefCountMask);
  // Bit 31 is ignored here. An old value of 3 means the allocator still holds the slot, so nothing
  // is freed; 2 or 0x80000002 was the last reference to a freed slot.
  if ((old & 0x7FFFFFFF) != kRefCountOne)
    return;
  // The system page that holds the span's metadata begins with a pointer to the root.
  auto* root = *reinterpret_cast<PartitionRoot**>(
      reinterpret_cast<uintptr_t>(slot.span) &
      ~uintptr_t{kSystemPageSize - 1});
  root->FreeAfterLastReference(slot.slot_start, slot.span);
}

void RawPtrReleaseRefTwin(uintptr_t address) {
  RawPtrReleaseRef(address);
}

void RawPtrCheckArithmetic(uintptr_t start, uintptr_t result) {
  PA_CHECK(!IsOutsideAllocation(start, result));
}

}  // namespace partition_alloc
