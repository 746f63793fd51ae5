// The uninstall modes: "uninstall" removes the updater from its scope,
// "uninstall-if-unused" only when nothing but the updater's own
// applications is registered and it is no longer needed, and
// "uninstall-self" removes only the version that runs it.
#ifndef BRISEL_UPDATER_APP_APP_UNINSTALL_H_
#define BRISEL_UPDATER_APP_APP_UNINSTALL_H_

#include <optional>

#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "brisel/updater/app/app.h"
#include "brisel/updater/external_constants.h"
#include "brisel/updater/updater_scope.h"

namespace updater {

// The enterprise companion's uninstall failed, or another version's.
inline constexpr int kErrorFailedToUninstallCompanionApp = 75080;
inline constexpr int kErrorFailedToUninstallOtherVersion = 75081;

// With the program's external constants, or `external_constants` (whose
// update server the uninstall ping goes to).
base::SharedRef<App> MakeAppUninstall();
base::SharedRef<App> MakeAppUninstall(
    base::SharedRef<ExternalConstants> external_constants);

// Asks every other installed version of the scope to remove itself and
// deletes version directories without their program; 0, or 75081 when one
// of them could not be run or failed.
int UninstallOtherVersions(UpdaterScope scope);

// Where the enterprise companion's program is, when it is installed.
using CompanionLocator =
    base::RepeatingCallback<std::optional<base::FilePath>()>;

// Runs the companion's program with "uninstall" and waits, up to 20
// seconds, for it to be gone; 0, or 75080 when it could not be run or
// failed. 0 also when there is no companion.
int UninstallEnterpriseCompanionApp(const CompanionLocator& find_companion);

// Removes the companion (system scope), the other versions and then the
// updater of the scope on the thread pool; `completion` gets the result on
// the calling sequence.
void UninstallInThreadPool(UpdaterScope scope,
                           base::OnceCallback<void(int)> completion);
void UninstallInThreadPool(UpdaterScope scope,
                           CompanionLocator find_companion,
                           base::OnceCallback<void(int)> completion);

}  // namespace updater

#endif  // BRISEL_UPDATER_APP_APP_UNINSTALL_H_
