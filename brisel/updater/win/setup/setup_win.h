// The install and update modes' entry into setup: Setup of the running
// version on the thread pool, its result back on the caller's sequence.
#ifndef BRISEL_UPDATER_WIN_SETUP_SETUP_WIN_H_
#define BRISEL_UPDATER_WIN_SETUP_SETUP_WIN_H_

#include <cstdint>

#include "base/functional/callback.h"
#include "brisel/updater/updater_scope.h"

namespace updater {

// Returns at once; `callback` runs later on the calling sequence, which
// must have a task runner, with one of the results of setup_errors.h.
void InstallCandidate(UpdaterScope scope,
                      base::OnceCallback<void(int32_t)> callback);

}  // namespace updater

#endif  // BRISEL_UPDATER_WIN_SETUP_SETUP_WIN_H_
