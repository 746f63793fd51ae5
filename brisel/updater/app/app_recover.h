// The recover mode: repairs the updater of a scope for an application (the
// browser, usually) by uninstalling it, installing it again from this
// program and registering the applications again.
#ifndef BRISEL_UPDATER_APP_APP_RECOVER_H_
#define BRISEL_UPDATER_APP_APP_RECOVER_H_

#include <vector>

#include "base/files/file_path.h"
#include "base/memory/ref_counted.h"
#include "base/version.h"
#include "brisel/updater/app/app.h"
#include "brisel/updater/app/service_clients.h"
#include "brisel/updater/registration_data.h"

namespace updater {

class PersistedData;

base::SharedRef<App> MakeAppRecover(ServiceClients clients);

// Runs `executable` with "uninstall", then, when that ended with 0, with
// "install" and "silent" (and "system" in the system scope), and answers
// the code the run ends with.
int ReinstallUpdater(UpdaterScope scope, const base::FilePath& executable);

// The registrations to restore: every registered application but the
// updater itself, the one named `app_guid` with `browser_version` when that
// is valid, and `app_guid` with that version appended when it is not
// registered.
std::vector<RegistrationRequest> RecoveryRegistrations(
    PersistedData& persisted_data,
    const std::string& app_guid,
    const base::Version& browser_version);

}  // namespace updater

#endif  // BRISEL_UPDATER_APP_APP_RECOVER_H_
