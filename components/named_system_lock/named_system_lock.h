// A lock shared by processes: a named Windows mutex that every process
// opens by the same name. Holding the object holds the lock; destroying it
// releases the mutex.
#ifndef COMPONENTS_NAMED_SYSTEM_LOCK_NAMED_SYSTEM_LOCK_H_
#define COMPONENTS_NAMED_SYSTEM_LOCK_NAMED_SYSTEM_LOCK_H_

#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "base/time/time.h"
#include "base/win/scoped_handle.h"

namespace named_system_lock {

class NamedSystemLock {
 public:
  // Decides whether a mutex that existed before this process opened it may
  // be waited for (for example, whether its owner is trusted).
  using ExistingObjectCheck = std::function<bool(HANDLE mutex)>;

  // Creates or opens the mutex `name` with `security_attributes` (null for
  // the default) and waits up to `wait` for it (TimeDelta::Max() waits
  // forever); an abandoned mutex counts as acquired. When the mutex already
  // existed and `check_existing` refuses it, nothing is waited for. Null
  // when the lock was not acquired.
  static std::unique_ptr<NamedSystemLock> Create(
      const std::wstring& name,
      SECURITY_ATTRIBUTES* security_attributes,
      base::TimeDelta wait,
      const ExistingObjectCheck& check_existing = nullptr);

  // The wait handed to WaitForSingleObject: whole milliseconds rounded
  // toward zero, INFINITE only for TimeDelta::Max(), 0 for negative waits.
  // Longer finite waits stop just below INFINITE, since their low 32 bits
  // alone could make them short or endless.
  static DWORD WaitMilliseconds(base::TimeDelta wait);

  NamedSystemLock(const NamedSystemLock&) = delete;
  NamedSystemLock& operator=(const NamedSystemLock&) = delete;
  ~NamedSystemLock();

 private:
  explicit NamedSystemLock(base::win::ScopedHandle mutex);

  base::win::ScopedHandle mutex_;
};

}  // namespace named_system_lock

#endif  // COMPONENTS_NAMED_SYSTEM_LOCK_NAMED_SYSTEM_LOCK_H_
