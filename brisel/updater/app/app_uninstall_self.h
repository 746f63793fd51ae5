// The uninstall-self mode: removes the registrations and files of the
// version that runs it, under that version's setup lock.
#ifndef BRISEL_UPDATER_APP_APP_UNINSTALL_SELF_H_
#define BRISEL_UPDATER_APP_APP_UNINSTALL_SELF_H_

#include "base/memory/ref_counted.h"
#include "brisel/updater/app/app.h"

namespace updater {

base::SharedRef<App> MakeAppUninstallSelf();

}  // namespace updater

#endif  // BRISEL_UPDATER_APP_APP_UNINSTALL_SELF_H_
