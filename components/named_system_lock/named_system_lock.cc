/*
 * Takes a named Windows mutex and ties its ownership to an object's lifetime: Create opens it,
 * lets the caller's check refuse one that already existed, waits, and hands the handle to the
 * object whose destructor releases it. Windows gives a mutex to a thread, so destroy the object on
 * the thread that called Create.
 */
#include "components/named_system_lock/named_system_lock.h"

#include <algorithm>
#include <utility>

#include "base/logging.h"

namespace named_system_lock {

std::unique_ptr<NamedSystemLock> NamedSystemLock::Create(
    const std::wstring& name,
    SECURITY_ATTRIBUTES* security_attributes,
    base::TimeDelta wait,
    const ExistingObjectCheck& check_existing) {
  VLOG(2) << "Trying to acquire the lock: " << name;
  base::win::ScopedHandle mutex(
      ::CreateMutexW(security_attributes, FALSE, name.c_str()));
  if (!mutex.IsValid()) {
    return nullptr;
  }
  if (::GetLastError() == ERROR_ALREADY_EXISTS && check_existing &&
      !check_existing(mutex.Get())) {
    return nullptr;
  }
  const DWORD result =
      ::WaitForSingleObject(mutex.Get(), WaitMilliseconds(wait));
  // WAIT_ABANDONED also makes this thread the owner, so it must go on to an object that will
  // release the mutex.
  if (result != WAIT_OBJECT_0 && result != WAIT_ABANDONED) {
    return nullptr;
  }
  VLOG(2) << "Lock acquired: " << name;
  return std::unique_ptr<NamedSystemLock>(
      new NamedSystemLock(std::move(mutex)));
}

DWORD NamedSystemLock::WaitMilliseconds(base::TimeDelta wait) {
  if (wait.is_max()) {
    return INFINITE;
  }
  return static_cast<DWORD>(std::clamp<int64_t>(
      wait.InMilliseconds(), 0, static_cast<int64_t>(INFINITE) - 1));
}

NamedSystemLock::NamedSystemLock(base::win::ScopedHandle mutex)
    : mutex_(std::move(mutex)) {}

NamedSystemLock::~NamedSystemLock() {
  ::ReleaseMutex(mutex_.Get());
  VLOG(2) << "Lock released.";
}

}  // namespace named_system_lock
