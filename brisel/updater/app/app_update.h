// The update mode: installs the running version beside the others as a
// candidate, which a server later qualifies and activates.
#ifndef BRISEL_UPDATER_APP_APP_UPDATE_H_
#define BRISEL_UPDATER_APP_APP_UPDATE_H_

#include "base/memory/ref_counted.h"
#include "brisel/updater/app/app.h"

namespace updater {

base::SharedRef<App> MakeAppUpdate();

}  // namespace updater

#endif  // BRISEL_UPDATER_APP_APP_UPDATE_H_
