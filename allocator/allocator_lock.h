// The allocator's own lock: kept apart from base's Lock, which itself
// allocates nothing but sits above the allocator.
#ifndef ALLOCATOR_ALLOCATOR_LOCK_H_
#define ALLOCATOR_ALLOCATOR_LOCK_H_

#include <windows.h>

namespace partition_alloc {

// Takes `lock` exclusively: an inline try, a short spin of eight tries with
// growing pauses, then a blocking wait.
inline void PartitionLockAcquire(SRWLOCK* lock) {
  if (::TryAcquireSRWLockExclusive(lock))
    return;
  int budget = 1;
  for (int total = 0; total < 64;) {
    if (::TryAcquireSRWLockExclusive(lock))
      return;
    for (int i = 0; i < budget; ++i)
      __builtin_ia32_pause();
    total += budget;
    budget = budget * 2 < 16 ? budget * 2 : 16;
  }
  ::AcquireSRWLockExclusive(lock);
}

class AllocatorLock {
 public:
  AllocatorLock() = default;
  AllocatorLock(const AllocatorLock&) = delete;
  AllocatorLock& operator=(const AllocatorLock&) = delete;

  void Acquire() { PartitionLockAcquire(&lock_); }
  void Release() { ::ReleaseSRWLockExclusive(&lock_); }
  SRWLOCK* native() { return &lock_; }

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
