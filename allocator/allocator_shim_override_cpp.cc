// The language runtime's allocation and deallocation operators, in all
// their forms, go through the shim.

#include <stddef.h>

#include <new>

#include "allocator/allocator_shim.h"

using partition_alloc::AllocatorShimAlignedFree;
using partition_alloc::AllocatorShimAlignedMalloc;
using partition_alloc::AllocatorShimAlignedMallocUnchecked;
using partition_alloc::AllocatorShimDeleteSized;
using partition_alloc::AllocatorShimFree;
using partition_alloc::AllocatorShimMalloc;
using partition_alloc::AllocatorShimMallocUnchecked;

// The checked forms go through the shim's retry loop, so the new handler may run before they
// return.
void* operator new(size_t size) {
  return AllocatorShimMalloc(size);
}

// The size already includes whatever the compiler adds to record the element count, so arrays need
// no treatment of their own.
void* operator new[](size_t size) {
  return AllocatorShimMalloc(size);
}

// The nothrow forms use the unchecked entry points: no handler is called, and a null answer makes
// the new expression yield null without running a constructor.
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return AllocatorShimMallocUnchecked(size);
}

void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return AllocatorShimMallocUnchecked(size);
}

// Blocks from the aligned forms come back through the aligned operators delete, so the two sets
// must keep using matching entry points.
void* operator new(size_t size, std::align_val_t alignment) {
  return AllocatorShimAlignedMalloc(size, static_cast<size_t>(alignment));
}

void* operator new[](size_t size, std::align_val_t alignment) {
  return AllocatorShimAlignedMalloc(size, static_cast<size_t>(alignment));
}

void* operator new(size_t size,
                   std::align_val_t alignment,
                   const std::nothrow_t&) noexcept {
  return AllocatorShimAlignedMallocUnchecked(size,
                                             static_cast<size_t>(alignment));
}

void* operator new[](size_t size,
                     std::align_val_t alignment,
                     const std::nothrow_t&) noexcept {
  return AllocatorShimAlignedMallocUnchecked(size,
                                             static_cast<size_t>(alignment));
}

// Null is allowed here and passes the hooks untouched.
void operator delete(void* address) noexcept {
  AllocatorShimFree(address);
}

void operator delete[](void* address) noexcept {
  AllocatorShimFree(address);
}

// The size comes from the compiler and must be the one that was allocated, as the table's sized
// release receives it.
void operator delete(void* address, size_t size) noexcept {
  AllocatorShimDeleteSized(address, size);
}

void operator delete[](void* address, size_t size) noexcept {
  AllocatorShimDeleteSized(address, size);
}

// Called by the language when a constructor throws after a nothrow new; ordinary deletes use the
// forms above.
void operator delete(void* address, const std::nothrow_t&) noexcept {
  AllocatorShimFree(address);
}

void operator delete[](void* address, const std::nothrow_t&) noexcept {
  AllocatorShimFree(address);
}

// The alignment is dropped, because the shim's aligned release takes the address alone.
void operator delete(void* address, std::align_val_t) noexcept {
  AllocatorShimAlignedFree(address);
}

void operator delete[](void* address, std::align_val_t) noexcept {
  AllocatorShimAlignedFree(address);
}

// The size is dropped as well: there is no sized variant of the aligned release.
void operator delete(void* address, size_t, std::align_val_t) noexcept {
  AllocatorShimAlignedFree(address);
}

void operator delete[](void* address, size_t, std::align_val_t) noexcept {
  AllocatorShimAlignedFree(address);
}

void operator delete(void* address,
                     std::align_val_t,
                     const std::nothrow_t&) noexcept {
  AllocatorShimAlignedFree(address);
}

void operator delete[](void* address,
                       std::align_val_t,
                       const std::nothrow_t&) noexcept {
  AllocatorShimAlignedFree(address);
}
