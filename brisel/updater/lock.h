// Locks between the processes of one scope: named mutexes whose name and
// security descriptor follow from a base name and the scope.
#ifndef BRISEL_UPDATER_LOCK_H_
#define BRISEL_UPDATER_LOCK_H_

#include <memory>
#include <string>

#include "base/time/time.h"
#include "brisel/updater/updater_scope.h"
#include "components/named_system_lock/named_system_lock.h"

namespace updater {

// The lock under which the global preferences of a scope open.
inline constexpr char kPrefsAccessMutex[] =
    "{1FD09090-CDC8-4C16-9720-64D6D966CC2F}";
// The setup lock: this, "." and the updater version.
inline constexpr char kSetupMutex[] = "{E07A784E-CB36-40D3-AC81-C0C8EFC77023}";

using ScopedLock = std::unique_ptr<named_system_lock::NamedSystemLock>;

// The mutex name: "Global\G" + base name, and in the user scope the user's
// SID text; empty in the user scope when the SID cannot be read.
std::wstring GetLockName(const std::string& base_name, UpdaterScope scope);

// Acquires the lock within `wait`; null when it was not acquired. A mutex
// that someone other than SYSTEM, the administrators or (in the user scope)
// the scope's user created is refused, so no other user can hold the lock
// hostage.
ScopedLock CreateScopedLock(const std::string& base_name,
                            UpdaterScope scope,
                            base::TimeDelta wait);

// Releases the lock; the same as destroying the handle.
void ScopedLockRelease(ScopedLock lock);

}  // namespace updater

#endif  // BRISEL_UPDATER_LOCK_H_
