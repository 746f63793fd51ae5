// Serves this version's internal service on its named mojo server: every
// caller the pipe lets in reaches the service, each call counted as a
// server task.
#ifndef BRISEL_UPDATER_APP_SERVER_UPDATE_SERVICE_INTERNAL_STUB_H_
#define BRISEL_UPDATER_APP_SERVER_UPDATE_SERVICE_INTERNAL_STUB_H_

#include <memory>

#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "brisel/updater/app/server/named_receiver_server.h"
#include "brisel/updater/ipc/update_service_mojom.h"
#include "brisel/updater/update_service_internal.h"
#include "brisel/updater/updater_scope.h"

namespace updater {

class UpdateServiceInternalStub : public mojom::UpdateServiceInternal {
 public:
  // Listens from construction on.
  UpdateServiceInternalStub(
      base::SharedRef<updater::UpdateServiceInternal> service,
      UpdaterScope scope,
      base::RepeatingClosure task_start,
      base::RepeatingClosure task_end);
  UpdateServiceInternalStub(const UpdateServiceInternalStub&) = delete;
  UpdateServiceInternalStub& operator=(const UpdateServiceInternalStub&) =
      delete;
  ~UpdateServiceInternalStub() override;

  // mojom::UpdateServiceInternal:
  void Run(base::OnceClosure callback) override;
  void Hello(base::OnceClosure callback) override;

  NamedReceiverServer<mojom::UpdateServiceInternal>& server() {
    return server_;
  }

 private:
  NamedReceiverServer<mojom::UpdateServiceInternal> server_;
  base::SharedRef<updater::UpdateServiceInternal> service_;
  base::RepeatingClosure task_start_;
  base::RepeatingClosure task_end_;
};

}  // namespace updater

#endif  // BRISEL_UPDATER_APP_SERVER_UPDATE_SERVICE_INTERNAL_STUB_H_
