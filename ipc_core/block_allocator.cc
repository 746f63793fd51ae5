#include "ipc_core/block_allocator.h"

#include <string.h>

namespace ipcz {
namespace {

// Header words are read and written as whole 32-bit words: the peer may be
// changing them at the same time.
uint32_t LoadWord(const uint32_t* word) {
  return __atomic_load_n(word, __ATOMIC_RELAXED);
}
void StoreWord(uint32_t* word, uint32_t value) {
  __atomic_store_n(word, value, __ATOMIC_RELAXED);
}
bool CompareExchange(uint32_t* word, uint32_t& expected, uint32_t desired) {
  return __atomic_compare_exchange_n(word, &expected, desired, false,
                                     __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

int16_t NextField(uint32_t word) {
  return static_cast<int16_t>(static_cast<uint16_t>(word >> 16));
}
uint32_t Head(uint32_t old_head, int16_t next) {
  return ((old_head + 1) & 0xffffu) |
         (uint32_t{static_cast<uint16_t>(next)} << 16);
}

}  // namespace

BlockAllocator::BlockAllocator(std::span<uint8_t> region, uint32_t block_size)
    : base_(region.data()), region_size_(region.size()),
      block_size_(block_size) {
  if (block_size < sizeof(uint32_t) || block_size % sizeof(uint32_t) != 0 ||
      reinterpret_cast<uintptr_t>(base_) % alignof(uint32_t) != 0) {
    return;
  }
  const size_t count = region_size_ / block_size;
  if (count == 0 || count > kMaxBlockCount)
    return;
  block_count_ = static_cast<uint16_t>(count);
}

void BlockAllocator::InitializeRegion() const {
  if (!is_valid())
    return;
  memset(base_, 0, size_t(block_count_) * block_size_);
  // The last block links to 0, which ends the list.
  StoreWord(header(block_count_ - 1),
            uint32_t{static_cast<uint16_t>(-int(block_count_))} << 16);
}

void* BlockAllocator::Allocate() const {
  if (!is_valid())
    return nullptr;
  const int last = block_count_ - 1;
  uint32_t head = LoadWord(header(0));
  for (;;) {
    // Head next negative (empty list) or 32767 (damaged).
    if (head > 0x7ffeffffu)
      return nullptr;
    const int first = (head >> 16) + 1;
    if (first > last)
      return nullptr;
    const int16_t after = static_cast<int16_t>(
        first + NextField(LoadWord(header(first))));
    // A damaged region, or block `first` taken and overwritten after the
    // head was read; an in-range stale value fails the exchange below.
    if (after + 1 < 0 || after + 1 > last)
      return nullptr;
    if (CompareExchange(header(0), head, Head(head, after)))
      return header(first);
  }
}

bool BlockAllocator::Free(void* address) const {
  if (!is_valid())
    return false;
  const uint8_t* bytes = static_cast<const uint8_t*>(address);
  // Checked on the address first so that a far-away address cannot wrap
  // into the 16-bit index range.
  if (bytes < base_ || bytes >= base_ + size_t(block_count_) * block_size_)
    return false;
  const int index = static_cast<int>((bytes - base_) / block_size_);
  const int last = block_count_ - 1;
  if (index <= 0 || index > last)
    return false;
  uint32_t head = LoadWord(header(0));
  for (;;) {
    const int first = NextField(head) + 1;
    if (first < 0 || first > last)
      return false;
    // The freed block's successor is the current first free block.
    StoreWord(header(index),
              uint32_t{static_cast<uint16_t>(NextField(head) - index)} << 16);
    if (CompareExchange(header(0), head,
                        Head(head, static_cast<int16_t>(index - 1)))) {
      return true;
    }
  }
}

}  // namespace ipcz
