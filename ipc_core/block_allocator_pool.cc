/*
 * Spreads allocation over linked regions and routes each free back to its region by buffer id. The
 * lock guards the list, the map, the capacity and the `next` links, while block operations run
 * outside it on the allocators' own atomics. A region must be added before its blocks can be
 * allocated or freed here.
 */
#include "ipc_core/block_allocator_pool.h"

namespace ipcz {

BlockAllocatorPool::BlockAllocatorPool() = default;
BlockAllocatorPool::~BlockAllocatorPool() = default;

bool BlockAllocatorPool::Add(BufferId id,
                             std::span<uint8_t> buffer,
                             BlockAllocator allocator) {
  base::AutoLock lock(lock_);
  // A refused id adds no capacity.
  if (entries_by_id_.contains(id))
    return false;
  // Block 0 holds the list head and is never handed out: 9 blocks of 256 bytes add 8 * 256 = 2048.
  capacity_ += uint64_t(allocator.block_count() ? allocator.block_count() - 1
                                                : 0) *
               allocator.block_size();
  Entry* previous = entries_.empty() ? nullptr : &entries_.back();
  Entry& entry = entries_.emplace_back(Entry{id, buffer, allocator});
  entries_by_id_.emplace(id, &entry);
  if (previous)
    previous->next = &entry;
  else
    active_entry_.store(&entry);
  return true;
}

Fragment BlockAllocatorPool::Allocate() {
  Entry* const first = active_entry_.load();
  Entry* entry = first;
  while (entry) {
    if (void* block = entry->allocator.Allocate()) {
      const uint8_t* address = static_cast<uint8_t*>(block);
      const uint32_t block_size = entry->allocator.block_size();
      const size_t offset = address - entry->buffer.data();
      // A whole block must lie inside the buffer; such a block stays
      // allocated.
      if (entry->buffer.size() < block_size ||
          offset > entry->buffer.size() - block_size ||
          offset > 0xffffffffu) {
        return Fragment();
      }
      if (entry != first) {
        Entry* expected = first;
        // Moves the active entry only if it is still `first`, so another thread's update is kept.
        active_entry_.compare_exchange_strong(expected, entry);
      }
      return Fragment::Addressable(
          FragmentDescriptor{entry->id, static_cast<uint32_t>(offset),
                             block_size},
          block);
    }
    // Add() may be writing this `next` under the same lock.
    base::AutoLock lock(lock_);
    entry = entry->next;
  }
  return Fragment();
}

bool BlockAllocatorPool::Free(const Fragment& fragment) {
  Entry* entry = nullptr;
  {
    base::AutoLock lock(lock_);
    auto it = entries_by_id_.find(fragment.buffer_id());
    if (it == entries_by_id_.end())
      return false;
    entry = it->second;
  }
  // The entry outlives the lock, since entries are never removed.
  return entry->allocator.Free(fragment.address());
}

uint64_t BlockAllocatorPool::GetCapacity() {
  base::AutoLock lock(lock_);
  return capacity_;
}

}  // namespace ipcz
