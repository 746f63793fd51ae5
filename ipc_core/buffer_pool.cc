/*
 * Registers mapped buffers under their ids, serves blocks from them through one allocator pool per
 * block size, and resolves descriptors to local addresses. A buffer is checked in full before
 * anything is stored, so a refused one leaves the maps as they were. The lock guards the three
 * maps only: it is released before a pool allocates or frees and before waiters run.
 */
#include "ipc_core/buffer_pool.h"

#include <utility>

namespace ipcz {
namespace {

// Subtracting one flips the lowest set bit and those below it, so the AND is zero only for a
// single set bit: 64 & 63 is 0, but 96 & 95 is 64.
bool IsPowerOfTwo(uint64_t n) {
  return n != 0 && (n & (n - 1)) == 0;
}

}  // namespace

BufferPool::BufferPool() = default;

BufferPool::~BufferPool() {
  DropPendingWaits();
}

bool BufferPool::AddBlockBuffer(BufferId id,
                                DriverMapping mapping,
                                std::span<const BlockAllocator> allocators) {
  const uint8_t* const begin = mapping.bytes();
  const uint8_t* const end = begin + mapping.size();
  for (size_t i = 0; i < allocators.size(); ++i) {
    const BlockAllocator& allocator = allocators[i];
    // The base is checked against both ends first, so the subtraction giving the room left cannot
    // go negative and turn into a huge size_t.
    if (!allocator.is_valid() || !IsPowerOfTwo(allocator.block_size()) ||
        allocator.region_base() < begin || allocator.region_base() > end ||
        allocator.region_size() > size_t(end - allocator.region_base())) {
      return false;
    }
    for (size_t j = 0; j < i; ++j) {
      if (allocators[j].block_size() == allocator.block_size())
        return false;
    }
  }

  std::vector<std::function<void()>> waiters;
  {
    base::AutoLock lock(lock_);
    // Inserting an empty entry first leaves `mapping` untouched when the id is known, so the
    // existing buffer stays and the new one is released with the parameter.
    auto [it, inserted] = mappings_.try_emplace(id);
    if (!inserted)
      return false;
    it->second = std::move(mapping);
    const std::span<uint8_t> buffer = it->second.span();
    if (auto waiting = waiters_.find(id); waiting != waiters_.end()) {
      // Taken out under the lock but run after it, once the pools are filled, so a waiter can call
      // back into this object and use the new buffer.
      waiters = std::move(waiting->second);
      waiters_.erase(waiting);
    }
    for (const BlockAllocator& allocator : allocators) {
      auto& pool = pools_[allocator.block_size()];
      if (!pool)
        pool = std::make_unique<BlockAllocatorPool>();
      pool->Add(id, buffer, allocator);
    }
  }
  for (auto& waiter : waiters)
    waiter();
  return true;
}

Fragment BufferPool::GetFragment(const FragmentDescriptor& descriptor) {
  if (descriptor.is_null())
    return Fragment();
  base::AutoLock lock(lock_);
  auto it = mappings_.find(descriptor.buffer_id);
  if (it == mappings_.end())
    return Fragment::Pending(descriptor);
  if (descriptor.end() > it->second.size())
    return Fragment();
  return Fragment::Addressable(descriptor,
                               it->second.bytes() + descriptor.offset);
}

BlockAllocatorPool* BufferPool::FindPool(uint64_t block_size,
                                         bool at_least) {
  base::AutoLock lock(lock_);
  // With pools of 64 and 256, a size of 128 lands on 256, which is accepted only when `at_least`
  // is set.
  auto it = pools_.lower_bound(block_size);
  if (it == pools_.end() || (!at_least && it->first != block_size))
    return nullptr;
  // Pools are never removed, so the pointer outlives the lock.
  return it->second.get();
}

Fragment BufferPool::AllocateBlock(uint64_t size) {
  BlockAllocatorPool* pool = FindPool(size, /*at_least=*/true);
  return pool ? pool->Allocate() : Fragment();
}

bool BufferPool::FreeBlock(const Fragment& fragment) {
  BlockAllocatorPool* pool = FindPool(fragment.size(), /*at_least=*/false);
  return pool && pool->Free(fragment);
}

uint64_t BufferPool::GetTotalBlockCapacity(uint64_t block_size) {
  BlockAllocatorPool* pool = FindPool(block_size, /*at_least=*/false);
  return pool ? pool->GetCapacity() : 0;
}

void BufferPool::WaitForBufferAsync(BufferId id,
                                    std::function<void()> callback) {
  {
    base::AutoLock lock(lock_);
    // The test and the push share one lock hold, so a buffer added by another thread cannot slip
    // in between and leave the callback waiting.
    if (!mappings_.contains(id)) {
      waiters_[id].push_back(std::move(callback));
      return;
    }
  }
  callback();
}

void BufferPool::DropPendingWaits() {
  // Declared outside the locked scope, so the callbacks and whatever they captured are destroyed
  // with the lock released.
  absl::flat_hash_map<BufferId, std::vector<std::function<void()>>> dropped;
  {
    base::AutoLock lock(lock_);
    dropped.swap(waiters_);
  }
}

}  // namespace ipcz
