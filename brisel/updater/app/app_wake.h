// The wake mode, started by this version's scheduled task: asks this
// version's internal service to run, and ends with 0 whatever happens.
// It waits for the reply at most `timeout`: a server that died in the call
// would otherwise hold the task, whose later starts Task Scheduler skips
// while it runs.
#ifndef BRISEL_UPDATER_APP_APP_WAKE_H_
#define BRISEL_UPDATER_APP_APP_WAKE_H_

#include "base/memory/ref_counted.h"
#include "base/time/time.h"
#include "brisel/updater/app/app.h"
#include "brisel/updater/app/service_clients.h"

namespace updater {

// Shorter than the wake task's execution limit, and longer than the
// internal service's own wait for the periodic tasks.
inline constexpr base::TimeDelta kWakeTimeout = base::Minutes(50);

base::SharedRef<App> MakeAppWake(ServiceClients clients,
                                 base::TimeDelta timeout = kWakeTimeout);

}  // namespace updater

#endif  // BRISEL_UPDATER_APP_APP_WAKE_H_
