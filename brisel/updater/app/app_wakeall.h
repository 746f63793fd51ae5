// The wake-all mode: wakes every installed version of the scope, one at a
// time, by starting its program with "wake".
#ifndef BRISEL_UPDATER_APP_APP_WAKEALL_H_
#define BRISEL_UPDATER_APP_APP_WAKEALL_H_

#include "base/memory/ref_counted.h"
#include "base/time/time.h"
#include "brisel/updater/app/app.h"

namespace updater {

// `wait` is how long one woken version may run before the next is woken.
base::SharedRef<App> MakeAppWakeAll(base::TimeDelta wait = base::Minutes(10));

}  // namespace updater

#endif  // BRISEL_UPDATER_APP_APP_WAKEALL_H_
