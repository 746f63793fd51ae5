// What several modes share: their common exit codes and the setup lock of
// this version, under which install, update and uninstall never overlap.
#ifndef BRISEL_UPDATER_APP_MODE_UTIL_H_
#define BRISEL_UPDATER_APP_MODE_UTIL_H_

#include "brisel/updater/app/app.h"
#include "brisel/updater/lock.h"
#include "brisel/updater/updater_scope.h"

namespace updater {

// The scope's global preferences could not be opened.
inline constexpr int kErrorFailedToLockPrefsMutex = 75001;
// The current user may not run this scope.
inline constexpr int kErrorWrongUser = 75042;
// The setup lock was not taken within its wait.
inline constexpr int kErrorFailedToLockSetupMutex = 75075;

// The lock named by the setup mutex and this version, taken within 5
// seconds; null when another process holds it longer.
ScopedLock TakeSetupLock(UpdaterScope scope);

// The exit code of a setup mode that may not go on, logged: 75042 for a
// user who may not run `scope`, 75075 without `setup_lock`; 0 to go on.
int RefuseSetupMode(UpdaterScope scope, const ScopedLock& setup_lock);

// A mode that does its work only under the setup lock, taken in
// `Initialize` and held until the mode goes.
class SetupLockedApp : public App {
 protected:
  ~SetupLockedApp() override;

  // Runs once the user and the lock are found fit; ends with `Shutdown`.
  virtual void RunUnderSetupLock() = 0;

 private:
  int Initialize() override;
  void FirstTaskRun() override;

  ScopedLock setup_lock_;
};

}  // namespace updater

#endif  // BRISEL_UPDATER_APP_MODE_UTIL_H_
