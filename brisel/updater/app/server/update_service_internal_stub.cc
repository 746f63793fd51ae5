/*
 * Forwards calls from a named mojo endpoint to a shared internal service. The server hands each
 * connection this one object, and Run and Hello pass the reply to the service together with the
 * closure that ends the task begun on entry.
 */
#include "brisel/updater/app/server/update_service_internal_stub.h"

#include <utility>

#include "base/functional/bind.h"
#include "base/logging.h"
#include "brisel/updater/app/server/bind_stub_reply.h"
#include "brisel/updater/ipc/ipc_names.h"

namespace updater {

UpdateServiceInternalStub::UpdateServiceInternalStub(
    base::SharedRef<updater::UpdateServiceInternal> service,
    UpdaterScope scope,
    base::RepeatingClosure task_start,
    base::RepeatingClosure task_end)
    : server_(CreateInternalServerEndpointOptions(
                  GetUpdateServiceInternalServerName(scope)),
              base::BindRepeating(
                  [](mojom::UpdateServiceInternal* self,
                     const named_mojo_ipc_server::PeerInfo&) -> void* {
                    // Converted to void* from the interface type, so the address is that of the
                    // interface part of the object.
                    return self;
                  },
                  base::Unretained(
                      static_cast<mojom::UpdateServiceInternal*>(this)))),
      service_(std::move(service)),
      task_start_(std::move(task_start)),
      task_end_(std::move(task_end)) {
  server_.SetDisconnectHandler(base::BindRepeating(
      [](NamedReceiverServer<mojom::UpdateServiceInternal>* server) {
        VLOG(1) << "UpdateServiceInternal receiver disconnected: "
                << server->CurrentClientId();
      },
      base::Unretained(&server_)));
  // Started last, once the service, both closures and the disconnect handler are in place for the
  // first call.
  server_.StartServer();
}

UpdateServiceInternalStub::~UpdateServiceInternalStub() {
  // Members die after this body, so the server stops while the service and closures it leads to
  // still exist.
  server_.StopServer();
}

void UpdateServiceInternalStub::Run(base::OnceClosure callback) {
  task_start_.Run();
  service_->Run(BindStubReply(std::move(callback), task_end_));
}

void UpdateServiceInternalStub::Hello(base::OnceClosure callback) {
  task_start_.Run();
  service_->Hello(BindStubReply(std::move(callback), task_end_));
}

}  // namespace updater
