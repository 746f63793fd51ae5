// How a mode reaches the servers of its scope: the client of the scope's
// update service and the client of this version's internal service.
#ifndef BRISEL_UPDATER_APP_SERVICE_CLIENTS_H_
#define BRISEL_UPDATER_APP_SERVICE_CLIENTS_H_

#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "base/time/time.h"
#include "brisel/updater/update_service.h"
#include "brisel/updater/update_service_internal.h"
#include "brisel/updater/updater_scope.h"

namespace updater {

struct ServiceClients {
  ServiceClients();
  ServiceClients(const ServiceClients&);
  ServiceClients& operator=(const ServiceClients&);
  ~ServiceClients();

  // The time-out is the caller's patience: a positive, finite one ends each
  // call that the server leaves without a word that long (see
  // WithServiceTimeout); zero or the maximum waits for the server.
  base::RepeatingCallback<base::SharedRef<UpdateService>(UpdaterScope,
                                                         base::TimeDelta)>
      update_service;
  base::RepeatingCallback<base::SharedRef<UpdateServiceInternal>(UpdaterScope)>
      update_service_internal;
};

// `service` whose calls end when the server gives no sign of life for
// `timeout`: no answer, and no progress report, since the call or since its
// last report. A report that the server unpacks, patches or runs the
// application's installer allows 15 min 35 s more, the longest such work
// may go on without a word. An ended call answers the value the client
// gives for a lost connection (an invalid version, 75035, an empty list,
// kIPCConnectionFailed...), logged as an error; an ended Install or
// RunInstaller first cancels the application's installs, so that a server
// still preparing it does not install after all. What the server says
// later about an ended call is dropped. Zero or the maximum time-out gives
// `service` itself.
base::SharedRef<UpdateService> WithServiceTimeout(
    base::SharedRef<UpdateService> service,
    base::TimeDelta timeout);

// `service` whose calls end after `timeout` when the server has not
// answered by then, logged as an error, as if it had; a later answer is
// dropped. Zero or the maximum time-out gives `service` itself.
base::SharedRef<UpdateServiceInternal> WithServiceTimeout(
    base::SharedRef<UpdateServiceInternal> service,
    base::TimeDelta timeout);

// The program's clients: the COM clients of the scope's active update
// service, with the caller's time-out, and of this version's internal
// service, each retried.
ServiceClients MakeServiceClients();

}  // namespace updater

#endif  // BRISEL_UPDATER_APP_SERVICE_CLIENTS_H_
