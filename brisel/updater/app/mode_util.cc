/*
 * Gates the setup modes: Initialize takes the lock, then FirstTaskRun checks the user and the lock
 * and either shuts down or starts the derived mode's work.
 */
#include "brisel/updater/app/mode_util.h"

#include <string>

#include "base/logging.h"
#include "base/time/time.h"
#include "brisel/updater/updater_version.h"
#include "brisel/updater/util/win_util.h"

namespace updater {

ScopedLock TakeSetupLock(UpdaterScope scope) {
  return CreateScopedLock(std::string(kSetupMutex) + "." + kUpdaterVersion,
                          scope, base::Seconds(5));
}

int RefuseSetupMode(UpdaterScope scope, const ScopedLock& setup_lock) {
  // The user is checked first, so a wrong user who also lacks the lock gets 75042, not 75075.
  if (WrongUserForScope(scope)) {
    LOG(INFO) << "The current user is not compatible with the current scope.";
    return kErrorWrongUser;
  }
  if (!setup_lock) {
    LOG(INFO) << "Failed to acquire setup mutex; shutting down.";
    return kErrorFailedToLockSetupMutex;
  }
  return 0;
}

SetupLockedApp::~SetupLockedApp() = default;

int SetupLockedApp::Initialize() {
  setup_lock_ = TakeSetupLock(Scope());
  // A lock that was not taken is no error yet; FirstTaskRun reports it.
  return 0;
}

void SetupLockedApp::FirstTaskRun() {
  if (const int refused = RefuseSetupMode(Scope(), setup_lock_)) {
    Shutdown(refused);
    return;
  }
  RunUnderSetupLock();
}

}  // namespace updater
