// Counts the allocations of one size that the constructing thread makes
// through the allocator shim while it lives: a table in front of the malloc
// partition notes each request and passes it on. Other threads and other
// sizes are not counted. One counter at a time.
#ifndef BASE_TEST_SCOPED_ALLOCATION_COUNTER_H_
#define BASE_TEST_SCOPED_ALLOCATION_COUNTER_H_

#include <windows.h>

#include <stddef.h>

#include <atomic>

#include "allocator/allocator_dispatch.h"
#include "allocator/allocator_shim.h"
#include "allocator/partition_dispatch.h"
#include "base/check.h"

namespace base::test {

// The constructor copies the partition's dispatch table, points six allocating entries at the
// static functions below and installs the copy; each of them calls Note and then forwards to the
// partition. The state is static because the table holds plain function pointers, which carry no
// object.
class ScopedAllocationCounter {
 public:
  explicit ScopedAllocationCounter(size_t size) {
    // exchange returns the former value, so a second counter stops here before it can overwrite
    // the state of the first.
    CHECK(!active_.exchange(true));
    size_.store(size, std::memory_order_relaxed);
    thread_.store(::GetCurrentThreadId(), std::memory_order_relaxed);
    count_.store(0, std::memory_order_relaxed);
    // Entries not replaced below keep the partition's own functions, so requests through them go
    // uncounted.
    table_ = partition_alloc::PartitionDispatchTable;
    table_.alloc = &Malloc;
    table_.alloc_unchecked = &MallocUnchecked;
    table_.alloc_zero_initialized = &Calloc;
    table_.alloc_aligned = &Memalign;
    table_.aligned_malloc = &AlignedMalloc;
    table_.aligned_malloc_unchecked = &AlignedMallocUnchecked;
    // Comes last: from here on any thread may call through the table and read the size and thread
    // set above.
    partition_alloc::SetDelegateDispatchForTesting(&table_);
  }
  ScopedAllocationCounter(const ScopedAllocationCounter&) = delete;
  ScopedAllocationCounter& operator=(const ScopedAllocationCounter&) = delete;
  ~ScopedAllocationCounter() {
    // Withdrawn before active_ is cleared, so that the next counter cannot rewrite table_ while it
    // is still installed.
    partition_alloc::SetDelegateDispatchForTesting(nullptr);
    active_.store(false);
  }

  size_t count() const { return count_.load(std::memory_order_relaxed); }

 private:
  // Runs before the allocation, so a request that then fails is counted too. The match is exact:
  // for 64, a request of 63 bytes does not count.
  static void Note(size_t size) {
    if (size == size_.load(std::memory_order_relaxed) &&
        ::GetCurrentThreadId() == thread_.load(std::memory_order_relaxed)) {
      count_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  static void* Malloc(size_t size) {
    Note(size);
    return partition_alloc::internal::PartitionMalloc(size);
  }
  static void* MallocUnchecked(size_t size) {
    Note(size);
    return partition_alloc::internal::PartitionMallocUnchecked(size);
  }
  static void* Calloc(size_t count, size_t size) {
    // The total is compared: for a size of 64, four elements of 16 bytes count once.
    Note(count * size);
    return partition_alloc::internal::PartitionCalloc(count, size);
  }
  static void* Memalign(size_t alignment, size_t size) {
    Note(size);
    return partition_alloc::internal::PartitionMemalign(alignment, size);
  }
  // Takes the size first, unlike Memalign; the alignment plays no part in the match.
  static void* AlignedMalloc(size_t size, size_t alignment) {
    Note(size);
    return partition_alloc::internal::PartitionAlignedAlloc(size, alignment);
  }
  static void* AlignedMallocUnchecked(size_t size, size_t alignment) {
    Note(size);
    return partition_alloc::internal::PartitionAlignedAllocUnchecked(
        size, alignment);
  }

  static inline std::atomic<bool> active_ = false;
  static inline std::atomic<size_t> size_ = 0;
  static inline std::atomic<DWORD> thread_ = 0;
  static inline std::atomic<size_t> count_ = 0;
  static inline partition_alloc::AllocatorDispatch table_ = {};
};

}  // namespace base::test

#endif  // BASE_TEST_SCOPED_ALLOCATION_COUNTER_H_
