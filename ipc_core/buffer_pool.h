// The mapped buffers of one side of a node link by id, a block allocator
// pool per block size, and callbacks waiting for buffers not known yet.
#ifndef IPC_CORE_BUFFER_POOL_H_
#define IPC_CORE_BUFFER_POOL_H_

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "base/synchronization/lock.h"
#include "ipc_core/block_allocator.h"
#include "ipc_core/block_allocator_pool.h"
#include "ipc_core/driver_mapping.h"
#include "ipc_core/fragment.h"

namespace ipcz {

class BufferPool {
 public:
  BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;
  // Waiters are dropped unrun; nothing is written to the shared memory.
  ~BufferPool();

  // False (and the mapping released) for a region outside the mapping, an
  // invalid allocator, a block size that is not a power of two, two
  // allocators of one block size, or an id already known.
  bool AddBlockBuffer(BufferId id,
                      DriverMapping mapping,
                      std::span<const BlockAllocator> allocators);
  // Null for a null descriptor or one reaching past its buffer; pending for
  // a buffer not known here.
  Fragment GetFragment(const FragmentDescriptor& descriptor);
  Fragment AllocateBlock(uint64_t size);
  bool FreeBlock(const Fragment& fragment);
  uint64_t GetTotalBlockCapacity(uint64_t block_size);
  // Runs `callback` at once when the buffer is known, else when it is added;
  // always outside the lock.
  void WaitForBufferAsync(BufferId id, std::function<void()> callback);
  void DropPendingWaits();

 private:
  BlockAllocatorPool* FindPool(uint64_t block_size, bool at_least);

  base::Lock lock_;
  // Destroyed in reverse: waiters, then pools, then mappings.
  absl::flat_hash_map<BufferId, DriverMapping> mappings_;
  std::map<uint64_t, std::unique_ptr<BlockAllocatorPool>> pools_;
  absl::flat_hash_map<BufferId, std::vector<std::function<void()>>> waiters_;
};

}  // namespace ipcz

#endif  // IPC_CORE_BUFFER_POOL_H_
