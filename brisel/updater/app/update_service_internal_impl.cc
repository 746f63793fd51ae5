#include "brisel/updater/app/update_service_internal_impl.h"

#include <utility>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/task/current_task_runner.h"
#include "brisel/updater/updater_scope.h"

namespace updater {

UpdateServiceInternalImpl::UpdateServiceInternalImpl(
    UpdateServiceClientFactory make_client)
    : make_client_(std::move(make_client)) {}

UpdateServiceInternalImpl::~UpdateServiceInternalImpl() = default;

void UpdateServiceInternalImpl::Run(base::OnceClosure callback) {
  VLOG(1) << "Run";
  base::SharedRef<UpdateService> client =
      make_client_ ? make_client_.Run(GetUpdaterScope()) : nullptr;
  if (!client) {
    LOG(ERROR) << "No client of the active update service.";
    std::move(callback).Run();
    return;
  }
  UpdateService* service = client.get();
  // The client stays referenced until it has replied.
  service->RunPeriodicTasks(base::BindOnce(
      [](base::SharedRef<UpdateService>, base::OnceClosure callback) {
        std::move(callback).Run();
      },
      std::move(client), std::move(callback)));
}

void UpdateServiceInternalImpl::Hello(base::OnceClosure callback) {
  VLOG(1) << "Hello";
  std::move(callback).Run();
}

UpdateServiceInternalInactive::UpdateServiceInternalInactive() = default;

UpdateServiceInternalInactive::~UpdateServiceInternalInactive() = default;

void UpdateServiceInternalInactive::Run(base::OnceClosure callback) {
  VLOG(1) << "Run (Inactive)";
  base::CurrentSequencedTaskRunner()->PostTask(FROM_HERE, std::move(callback));
}

void UpdateServiceInternalInactive::Hello(base::OnceClosure callback) {
  VLOG(1) << "Hello (Inactive)";
  base::CurrentSequencedTaskRunner()->PostTask(FROM_HERE, std::move(callback));
}

}  // namespace updater
