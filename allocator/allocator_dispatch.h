// The table of allocation operations that the shim's entry points call: 22
// slots in a fixed order and a link to a next table. Every table of the
// program ends in the malloc partition.
#ifndef ALLOCATOR_ALLOCATOR_DISPATCH_H_
#define ALLOCATOR_ALLOCATOR_DISPATCH_H_

#include <stddef.h>

namespace partition_alloc {

struct AllocatorDispatch {
  void* (*alloc)(size_t size);
  void* (*alloc_unchecked)(size_t size);
  void* (*alloc_zero_initialized)(size_t count, size_t size);
  void* (*alloc_zero_initialized_unchecked)(size_t count, size_t size);
  void* (*alloc_aligned)(size_t alignment, size_t size);
  void* (*realloc)(void* address, size_t size);
  void* (*realloc_unchecked)(void* address, size_t size);
  void (*free)(void* address);
  void (*free_with_size)(void* address, size_t size);
  void (*free_with_alignment)(void* address, size_t alignment);
  void (*free_with_size_and_alignment)(void* address,
                                       size_t size,
                                       size_t alignment);
  size_t (*get_size_estimate)(void* address);
  size_t (*good_size)(size_t size);
  bool (*claimed_address)(void* address);
  unsigned (*batch_malloc)(size_t size, void** results, unsigned count);
  void (*batch_free)(void** addresses, unsigned count);
  void (*try_free_default)(void* address);
  void* (*aligned_malloc)(size_t size, size_t alignment);
  void* (*aligned_malloc_unchecked)(size_t size, size_t alignment);
  void* (*aligned_realloc)(void* address, size_t size, size_t alignment);
  void* (*aligned_realloc_unchecked)(void* address,
                                     size_t size,
                                     size_t alignment);
  void (*aligned_free)(void* address);
  const AllocatorDispatch* next;
};

}  // namespace partition_alloc

#endif  // ALLOCATOR_ALLOCATOR_DISPATCH_H_
