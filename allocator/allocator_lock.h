// The allocator's own lock: kept apart from base's Lock, which itself
// allocates nothing but sits above the allocator.
#ifndef ALLOCATOR_ALLOCATOR_LOCK_H_
#define ALLOCATOR_ALLOCATOR_LOCK_H_

#include <windows.h>

namespace partition_alloc {

class AllocatorLock {
 public:
  AllocatorLock() = default;
  AllocatorLock(const AllocatorLock&) = delete;
  AllocatorLock& operator=(const AllocatorLock&) = delete;

  void Acquire() { ::AcquireSRWLockExclusive(&lock_); }
  void Release() { ::ReleaseSRWLockExclusive(&lock_); }

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
};

class ScopedAllocatorLock {
 public:
  explicit ScopedAllocatorLock(AllocatorLock& lock) : lock_(lock) {
    lock_.Acquire();
  }
  ScopedAllocatorLock(const ScopedAllocatorLock&) = delete;
  ScopedAllocatorLock& operator=(const ScopedAllocatorLock&) = delete;
  ~ScopedAllocatorLock() { lock_.Release(); }

 private:
  AllocatorLock& lock_;
};

}  // namespace partition_alloc

#endif  // ALLOCATOR_ALLOCATOR_LOCK_H_
