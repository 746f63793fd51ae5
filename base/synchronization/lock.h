// The program's mutual exclusion: one exclusive slim reader/writer lock, not
// recursive and without owner tracking, and scopes that hold or drop it.
#ifndef BASE_SYNCHRONIZATION_LOCK_H_
#define BASE_SYNCHRONIZATION_LOCK_H_

#include <windows.h>

namespace base {

namespace internal {
// Slow path of `Lock::Acquire`, out of line so the fast path stays one
// inline try-acquire.
void AcquireLockContended(SRWLOCK* lock);
}  // namespace internal

class ConditionVariable;

class Lock {
 public:
  Lock() = default;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  void Acquire() {
    if (!::TryAcquireSRWLockExclusive(&native_lock_))
      internal::AcquireLockContended(&native_lock_);
  }
  void Release() { ::ReleaseSRWLockExclusive(&native_lock_); }

  // True when the lock was free and is now held by the caller.
  bool Try() { return ::TryAcquireSRWLockExclusive(&native_lock_) != 0; }

 private:
  friend class ConditionVariable;
  SRWLOCK native_lock_ = SRWLOCK_INIT;
};

// Holds `lock` for the scope's lifetime.
class AutoLock {
 public:
  explicit AutoLock(Lock& lock) : lock_(lock) { lock_.Acquire(); }
  AutoLock(const AutoLock&) = delete;
  AutoLock& operator=(const AutoLock&) = delete;
  ~AutoLock() { lock_.Release(); }

 private:
  Lock& lock_;
};

// Releases a held `lock` for the scope's lifetime and takes it back at the
// end.
class AutoUnlock {
 public:
  explicit AutoUnlock(Lock& lock) : lock_(lock) { lock_.Release(); }
  AutoUnlock(const AutoUnlock&) = delete;
  AutoUnlock& operator=(const AutoUnlock&) = delete;
  ~AutoUnlock() { lock_.Acquire(); }

 private:
  Lock& lock_;
};

}  // namespace base

#endif  // BASE_SYNCHRONIZATION_LOCK_H_
