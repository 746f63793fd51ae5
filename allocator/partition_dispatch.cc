/*
 * Serves the shim's allocation calls from one malloc root. The allocating entries get that root
 * through MallocRoot, which creates it on the first call, and pass on to the matching
 * PartitionRoot method. The freeing entries call static methods that find the root from the
 * address, so they do not create the malloc root. PartitionDispatchTable offers the entries to the
 * shim.
 */
#include "allocator/partition_dispatch.h"

#include <string.h>

#include <algorithm>
#include <new>

#include "allocator/partition_alloc_check.h"
#include "allocator/zero_filled_data.h"

namespace partition_alloc {

namespace {

// Constant-initialised: the first allocation may come before any
// constructor of the program has run.
PA_ZERO_FILLED_DATA constinit internal::LazyPartitionRoot
    g_malloc_partition_root;

PartitionRoot* MallocRoot() {
  return g_malloc_partition_root.Get();
}

// An overflowing product trips the check in both calloc forms; the unchecked form does not turn it
// into a null result.
size_t ElementsSize(size_t count, size_t size) {
  size_t total;
  PA_CHECK(!__builtin_mul_overflow(count, size, &total));
  return total;
}

// Alignments up to 16 need no special path, because bucket slot sizes are multiples of 16 and
// spans start on partition pages. Zero and values that are not powers of two still trip the check.
void CheckSmallAlignment(size_t alignment) {
  PA_CHECK(alignment && (alignment & (alignment - 1)) == 0);
}

using AlignedAllocFunction = void* (*)(size_t size, size_t alignment);

// A size of 0 frees the block and returns null. Any other size moves it, even when the old block
// has room, and if the allocation returns null the old block stays with the caller.
void* AlignedReallocWith(AlignedAllocFunction allocate,
                         void* address,
                         size_t size,
                         size_t alignment) {
  if (size == 0) {
    PartitionRoot::Free(address);
    return nullptr;
  }
  void* moved = allocate(size, alignment);
  if (!address || !moved)
    return moved;
  memcpy(moved, address, std::min(PartitionRoot::GetUsableSize(address), size));
  PartitionRoot::Free(address);
  return moved;
}

}  // namespace

namespace internal {

PartitionRoot* LazyPartitionRoot::Create() {
  // No pause and no yield: the holder finishes in a few system calls.
  uint8_t expected = 0;
  while (!lock_.compare_exchange_weak(expected, 1, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
    // A failed exchange leaves the value it saw in expected. Without this reset the next try would
    // swap 1 for 1 and enter while another thread holds the lock.
    expected = 0;
  }
  // Another thread may have made the root while this one waited, so the pointer is read again.
  // Relaxed order is enough, as taking the lock already orders the read.
  PartitionRoot* root = root_.load(std::memory_order_relaxed);
  if (!root) {
    root = new (storage_) PartitionRoot(PartitionRootOptions());
    // The release pairs with the acquire load in Get, so a thread that sees the pointer also sees
    // the constructed root.
    root_.store(root, std::memory_order_release);
  }
  lock_.store(0, std::memory_order_release);
  return root;
}

void* PartitionMalloc(size_t size) {
  return MallocRoot()->Alloc(size);
}

void* PartitionMallocUnchecked(size_t size) {
  return MallocRoot()->AllocUnchecked(size);
}

void* PartitionCalloc(size_t count, size_t size) {
  const size_t total = ElementsSize(count, size);
  return MallocRoot()->AllocZeroed(total);
}

void* PartitionCallocUnchecked(size_t count, size_t size) {
  const size_t total = ElementsSize(count, size);
  return MallocRoot()->AllocZeroedUnchecked(total);
}

void* PartitionMemalign(size_t alignment, size_t size) {
  if (alignment > 16)
    return MallocRoot()->AlignedAlloc(alignment, size);
  CheckSmallAlignment(alignment);
  return MallocRoot()->Alloc(size);
}

void* PartitionRealloc(void* address, size_t size) {
  return MallocRoot()->Realloc(address, size);
}

void* PartitionReallocUnchecked(void* address, size_t size) {
  return MallocRoot()->ReallocUnchecked(address, size);
}

void PartitionFree(void* address) {
  PartitionRoot::Free(address);
}

void PartitionFreeWithSize(void* address, size_t size) {
  PartitionRoot::FreeWithSize(address, size);
}

void PartitionFreeWithAlignment(void* address, size_t alignment) {
  PartitionRoot::Free(address);
}

void PartitionFreeWithSizeAndAlignment(void* address,
                                       size_t size,
                                       size_t alignment) {
  PartitionRoot::FreeWithSizeAndAlignment(address, size, alignment);
}

size_t PartitionGetSizeEstimate(void* address) {
  return address ? PartitionRoot::GetUsableSize(address) : 0;
}

// Returns count without looking at the results it stored.
unsigned PartitionBatchMalloc(size_t size, void** results, unsigned count) {
  PartitionRoot* root = MallocRoot();
  for (unsigned i = 0; i < count; ++i)
    results[i] = root->Alloc(size);
  return count;
}

void PartitionBatchFree(void** addresses, unsigned count) {
  for (unsigned i = 0; i < count; ++i)
    PartitionRoot::Free(addresses[i]);
}

// The two functions take size and alignment in opposite order, and as both are size_t a mix-up
// would still compile.
void* PartitionAlignedAlloc(size_t size, size_t alignment) {
  return PartitionMemalign(alignment, size);
}

void* PartitionAlignedAllocUnchecked(size_t size, size_t alignment) {
  if (alignment > 16)
    return MallocRoot()->AlignedAllocUnchecked(alignment, size);
  CheckSmallAlignment(alignment);
  return MallocRoot()->AllocUnchecked(size);
}

void* PartitionAlignedRealloc(void* address, size_t size, size_t alignment) {
  return AlignedReallocWith(&PartitionAlignedAlloc, address, size, alignment);
}

void* PartitionAlignedReallocUnchecked(void* address,
                                       size_t size,
                                       size_t alignment) {
  return AlignedReallocWith(&PartitionAlignedAllocUnchecked, address, size,
                            alignment);
}

void* PartitionReallocWithQuarantine(void* address, size_t size) {
  return MallocRoot()->ReallocWithQuarantine(address, size);
}

void PartitionFreeWithQuarantine(void* address) {
  PartitionRoot::FreeWithQuarantine(address);
}

void PartitionFreeWithSizeWithQuarantine(void* address, size_t size) {
  PartitionRoot::FreeWithSizeWithQuarantine(address, size);
}

}  // namespace internal

PartitionRoot* GetMallocPartitionRoot() {
  return MallocRoot();
}

using namespace internal;

// Entries are matched to fields by position, and neighbours such as PartitionMalloc and
// PartitionMallocUnchecked share a signature, so a swap would go unnoticed by the compiler. A null
// leaves that operation unserved here.
const AllocatorDispatch PartitionDispatchTable = {
    &PartitionMalloc,
    &PartitionMallocUnchecked,
    &PartitionCalloc,
    &PartitionCallocUnchecked,
    &PartitionMemalign,
    &PartitionRealloc,
    &PartitionReallocUnchecked,
    &PartitionFree,
    &PartitionFreeWithSize,
    &PartitionFreeWithAlignment,
    &PartitionFreeWithSizeAndAlignment,
    &PartitionGetSizeEstimate,
    nullptr,
    nullptr,
    &PartitionBatchMalloc,
    &PartitionBatchFree,
    nullptr,
    &PartitionAlignedAlloc,
    &PartitionAlignedAllocUnchecked,
    &PartitionAlignedRealloc,
    &PartitionAlignedReallocUnchecked,
    &PartitionFree,
    nullptr,
};

}  // namespace partition_alloc
