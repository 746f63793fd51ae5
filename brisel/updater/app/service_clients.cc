#include "brisel/updater/app/service_clients.h"

#include "base/functional/bind.h"
#include "brisel/updater/ipc/update_service_internal_proxy_win.h"
#include "brisel/updater/ipc/update_service_proxy.h"

namespace updater {

ServiceClients::ServiceClients() = default;
ServiceClients::ServiceClients(const ServiceClients&) = default;
ServiceClients& ServiceClients::operator=(const ServiceClients&) = default;
ServiceClients::~ServiceClients() = default;

ServiceClients MakeServiceClients() {
  ServiceClients clients;
  // The COM client waits for its server's answer or its failure; it takes
  // no time-out of its own.
  clients.update_service =
      base::BindRepeating([](UpdaterScope scope, base::TimeDelta) {
        return CreateUpdateServiceProxy(scope);
      });
  clients.update_service_internal = base::BindRepeating(
      [](UpdaterScope scope) -> base::SharedRef<UpdateServiceInternal> {
        return CreateUpdateServiceInternalProxy(scope);
      });
  return clients;
}

}  // namespace updater
