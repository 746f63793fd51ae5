// Every region of one block size on this side of a node link, one per
// buffer, searched from the active entry onwards in the order added.
#ifndef IPC_CORE_BLOCK_ALLOCATOR_POOL_H_
#define IPC_CORE_BLOCK_ALLOCATOR_POOL_H_

#include <stdint.h>

#include <atomic>
#include <list>
#include <span>

#include "absl/container/flat_hash_map.h"
#include "base/synchronization/lock.h"
#include "ipc_core/block_allocator.h"
#include "ipc_core/fragment.h"

namespace ipcz {

class BlockAllocatorPool {
 public:
  BlockAllocatorPool();
  BlockAllocatorPool(const BlockAllocatorPool&) = delete;
  BlockAllocatorPool& operator=(const BlockAllocatorPool&) = delete;
  ~BlockAllocatorPool();

  // `buffer` is the whole buffer that holds the allocator's region. False
  // for an id already added.
  bool Add(BufferId id, std::span<uint8_t> buffer, BlockAllocator allocator);
  Fragment Allocate();
  bool Free(const Fragment& fragment);
  uint64_t GetCapacity();

 private:
  struct Entry {
    BufferId id;
    std::span<uint8_t> buffer;
    BlockAllocator allocator;
    Entry* next = nullptr;
  };

  base::Lock lock_;
  // Entries are never removed, so their addresses stay valid.
  std::list<Entry> entries_;
  absl::flat_hash_map<BufferId, Entry*> entries_by_id_;
  uint64_t capacity_ = 0;
  std::atomic<Entry*> active_entry_{nullptr};
};

}  // namespace ipcz

#endif  // IPC_CORE_BLOCK_ALLOCATOR_POOL_H_
