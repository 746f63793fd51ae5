// The wake mode, started by this version's scheduled task: asks this
// version's internal service to run, and ends with 0 whatever happens.
#ifndef BRISEL_UPDATER_APP_APP_WAKE_H_
#define BRISEL_UPDATER_APP_APP_WAKE_H_

#include "base/memory/ref_counted.h"
#include "brisel/updater/app/app.h"
#include "brisel/updater/app/service_clients.h"

namespace updater {

base::SharedRef<App> MakeAppWake(ServiceClients clients);

}  // namespace updater

#endif  // BRISEL_UPDATER_APP_APP_WAKE_H_
