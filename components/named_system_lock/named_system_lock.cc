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
    VPLOG(1) << "Failed to create or open the lock: " << name;
    return nullptr;
  }
  if (::GetLastError() == ERROR_ALREADY_EXISTS && check_existing &&
      !check_existing(mutex.Get())) {
    return nullptr;
  }
  const DWORD milliseconds =
      wait.is_max() ? INFINITE
                    : static_cast<DWORD>(std::min<int64_t>(
                          std::max<int64_t>(wait.InMilliseconds(), 0),
                          INFINITE - 1));
  const DWORD result = ::WaitForSingleObject(mutex.Get(), milliseconds);
  if (result != WAIT_OBJECT_0 && result != WAIT_ABANDONED) {
    return nullptr;
  }
  VLOG(2) << "Lock acquired: " << name;
  return std::unique_ptr<NamedSystemLock>(new NamedSystemLock(std::move(mutex)));
}

NamedSystemLock::NamedSystemLock(base::win::ScopedHandle mutex)
    : mutex_(std::move(mutex)) {}

NamedSystemLock::~NamedSystemLock() {
  ::ReleaseMutex(mutex_.Get());
  VLOG(2) << "Lock released.";
}

}  // namespace named_system_lock
