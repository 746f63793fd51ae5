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

  // The time-out is the caller's patience; a client may ignore it.
  base::RepeatingCallback<base::SharedRef<UpdateService>(UpdaterScope,
                                                         base::TimeDelta)>
      update_service;
  base::RepeatingCallback<base::SharedRef<UpdateServiceInternal>(UpdaterScope)>
      update_service_internal;
};

// The program's clients: the COM clients of the scope's active update
// service and of this version's internal service, each retried.
ServiceClients MakeServiceClients();

}  // namespace updater

#endif  // BRISEL_UPDATER_APP_SERVICE_CLIENTS_H_
