// A lock-free free list of fixed-size blocks kept entirely inside a region
// of shared memory. Both nodes of a link make their own views over the same
// region; the only shared state is the memory, changed by 32-bit
// compare-exchange on the head word in block 0.
#ifndef IPC_CORE_BLOCK_ALLOCATOR_H_
#define IPC_CORE_BLOCK_ALLOCATOR_H_

#include <stddef.h>
#include <stdint.h>

#include <span>

namespace ipcz {

class BlockAllocator {
 public:
  // Free-list links are signed 16-bit, so a region holds at most this many.
  static constexpr uint32_t kMaxBlockCount = 32767;

  BlockAllocator() = default;
  // An allocator over a region whose block count would not fit the links,
  // whose blocks cannot hold a header, or whose base is not word-aligned is
  // invalid: it serves nothing and frees nothing.
  BlockAllocator(std::span<uint8_t> region, uint32_t block_size);

  bool is_valid() const { return block_count_ != 0; }
  uint8_t* region_base() const { return base_; }
  size_t region_size() const { return region_size_; }
  uint32_t block_size() const { return block_size_; }
  uint16_t block_count() const { return block_count_; }

  // Writes the initial free list 1, 2, ..., count - 1. Only the side that
  // created the memory does this, once, before sharing it.
  void InitializeRegion() const;

  void* Allocate() const;
  // Frees the block holding `address`; false for block 0, addresses outside
  // the blocks, and a damaged head.
  bool Free(void* address) const;

 private:
  uint32_t* header(int index) const {
    return reinterpret_cast<uint32_t*>(base_ + size_t(index) * block_size_);
  }

  uint8_t* base_ = nullptr;
  size_t region_size_ = 0;
  uint32_t block_size_ = 0;
  uint16_t block_count_ = 0;
};

}  // namespace ipcz

#endif  // IPC_CORE_BLOCK_ALLOCATOR_H_
