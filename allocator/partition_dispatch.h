// The malloc partition: the root behind every allocation the shim serves,
// made on first use, and its dispatch table. The functions of the table are
// declared here so the shim can call them directly when its delegate holds
// them.
#ifndef ALLOCATOR_PARTITION_DISPATCH_H_
#define ALLOCATOR_PARTITION_DISPATCH_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "allocator/allocator_dispatch.h"
#include "allocator/partition_root.h"

namespace partition_alloc {

extern const AllocatorDispatch PartitionDispatchTable;

// The malloc root, created by the first caller of the process.
PartitionRoot* GetMallocPartitionRoot();

namespace internal {

// A root made on first use by whichever thread asks first; concurrent
// first callers spin on a byte until it is published. Never destroyed.
class LazyPartitionRoot {
 public:
  constexpr LazyPartitionRoot() = default;
  LazyPartitionRoot(const LazyPartitionRoot&) = delete;
  LazyPartitionRoot& operator=(const LazyPartitionRoot&) = delete;

  PartitionRoot* Get() {
    PartitionRoot* root = root_.load(std::memory_order_acquire);
    return root ? root : Create();
  }

 private:
  PartitionRoot* Create();

  std::atomic<uint8_t> lock_ = 0;
  std::atomic<PartitionRoot*> root_ = nullptr;
  alignas(PartitionRoot) unsigned char storage_[sizeof(PartitionRoot)] = {};
};

void* PartitionMalloc(size_t size);
void* PartitionMallocUnchecked(size_t size);
void* PartitionCalloc(size_t count, size_t size);
void* PartitionCallocUnchecked(size_t count, size_t size);
void* PartitionMemalign(size_t alignment, size_t size);
void* PartitionRealloc(void* address, size_t size);
void* PartitionReallocUnchecked(void* address, size_t size);
void PartitionFree(void* address);
void PartitionFreeWithSize(void* address, size_t size);
void PartitionFreeWithAlignment(void* address, size_t alignment);
void PartitionFreeWithSizeAndAlignment(void* address,
                                       size_t size,
                                       size_t alignment);
size_t PartitionGetSizeEstimate(void* address);
unsigned PartitionBatchMalloc(size_t size, void** results, unsigned count);
void PartitionBatchFree(void** addresses, unsigned count);
void* PartitionAlignedAlloc(size_t size, size_t alignment);
void* PartitionAlignedAllocUnchecked(size_t size, size_t alignment);
void* PartitionAlignedRealloc(void* address, size_t size, size_t alignment);
void* PartitionAlignedReallocUnchecked(void* address,
                                       size_t size,
                                       size_t alignment);

// The entries of a quarantine-flavoured table: the blocks they give up wait
// in the malloc root's quarantine first. No table of the program holds
// them; the shim calls them directly when its delegate does.
void* PartitionReallocWithQuarantine(void* address, size_t size);
void PartitionFreeWithQuarantine(void* address);
void PartitionFreeWithSizeWithQuarantine(void* address, size_t size);

}  // namespace internal

}  // namespace partition_alloc

#endif  // ALLOCATOR_PARTITION_DISPATCH_H_
