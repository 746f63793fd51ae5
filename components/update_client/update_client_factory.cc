/*
 * Assembles an UpdateClientImpl from a configurator, a new ping manager, the update checker's
 * creation function and a component factory built around the given operations.
 */
#include "components/update_client/update_client.h"

#include <utility>

#include "base/functional/bind.h"
#include "base/memory/ref_counted.h"
#include "components/update_client/component_impl.h"
#include "components/update_client/configurator.h"
#include "components/update_client/operation_factory_impl.h"
#include "components/update_client/ping_manager.h"
#include "components/update_client/pipeline.h"
#include "components/update_client/update_checker.h"
#include "components/update_client/update_client_impl.h"

namespace update_client {

base::SharedRef<UpdateClient> UpdateClientFactory(
    base::SharedRef<Configurator> config,
    base::SharedRef<OperationFactory> operation_factory) {
  // Made first, and from a copy of the reference, because the next statement moves `config` away;
  // the ping manager and the client are given the same configurator.
  auto ping_manager = base::MakeSharedRef<PingManager>(config);
  return base::MakeSharedRef<UpdateClientImpl>(
      std::move(config), std::move(ping_manager),
      base::BindRepeating(&UpdateChecker::Create),
      MakeComponentFactory(std::move(operation_factory)));
}

base::SharedRef<UpdateClient> UpdateClientFactory(
    base::SharedRef<Configurator> config) {
  // Delegates to the overload above, so both ways share one assembly and differ only in the
  // operations.
  return UpdateClientFactory(std::move(config), MakeOperationFactory());
}

}  // namespace update_client
