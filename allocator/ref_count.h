// The backup reference count of a slot of the BRP pool: bit 0 while the
// allocator holds the slot, bits 1 to 29 the references in steps of 2,
// bit 31 when the last release must hand the slot to the quarantine.
#ifndef ALLOCATOR_REF_COUNT_H_
#define ALLOCATOR_REF_COUNT_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "allocator/partition_address_space.h"

namespace partition_alloc {

constexpr uint32_t kRefCountHeldByAllocator = 1;
constexpr uint32_t kRefCountOne = 2;
constexpr uint32_t kRefCountMask = 0x3FFFFFFE;  // bits 1 to 29
constexpr uint32_t kRefCountQuarantineBit = 0x80000000;
// Bytes every slot of a root with backup reference counts gives up.
constexpr uint32_t kRefCountSize = 4;
constexpr uintptr_t kRefCountTableOffset = 0x2000;

// A slot that starts on a 4 KiB boundary keeps its count in its super
// page's table (one 8-byte entry per system page); any other in its last
// 4 bytes.
inline std::atomic<uint32_t>* RefCountPointer(uintptr_t slot_start,
                                              size_t slot_size) {
  uintptr_t word;
  if (slot_start & (kSystemPageSize - 1)) {
    word = slot_start + slot_size - kRefCountSize;
  } else {
    word = (slot_start & kSuperPageBaseMask) + kRefCountTableOffset +
           8 * ((slot_start >> 12) & (kSuperPageSize / kSystemPageSize - 1));
  }
  return reinterpret_cast<std::atomic<uint32_t>*>(word);
}

}  // namespace partition_alloc

#endif  // ALLOCATOR_REF_COUNT_H_
