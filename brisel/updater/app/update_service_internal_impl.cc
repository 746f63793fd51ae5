/*
 * Serves the internal calls of an updater server. The active version's Run asks the scope's update
 * service to do its periodic tasks and answers on the reply or on a time-out, whichever comes
 * first. The inactive version does no work and just posts the caller's callback.
 */
#include "brisel/updater/app/update_service_internal_impl.h"

#include <memory>
#include <utility>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/task/current_task_runner.h"
#include "brisel/updater/updater_scope.h"

namespace updater {

UpdateServiceInternalImpl::UpdateServiceInternalImpl(
    UpdateServiceClientFactory make_client,
    base::TimeDelta reply_timeout)
    : make_client_(std::move(make_client)), reply_timeout_(reply_timeout) {}

UpdateServiceInternalImpl::~UpdateServiceInternalImpl() = default;

void UpdateServiceInternalImpl::Run(base::OnceClosure callback) {
  VLOG(1) << "Run";
  // An unset factory counts as no client, and then the callback runs at once, before Run returns.
  base::SharedRef<UpdateService> client =
      make_client_ ? make_client_.Run(GetUpdaterScope()) : nullptr;
  if (!client) {
    LOG(ERROR) << "No client of the active update service.";
    std::move(callback).Run();
    return;
  }
  // Taken before the reference moves into the reply below, which leaves `client` empty.
  UpdateService* service = client.get();
  // Whichever comes first, the service's reply or the time-out, answers;
  // both run on this sequence.
  auto reply = std::make_shared<base::OnceClosure>(std::move(callback));
  // Nothing cancels this task. If the service replies after 10 minutes of a 45-minute limit, the
  // task still runs at 45, finds the closure spent and returns.
  base::CurrentSequencedTaskRunner()->PostDelayedTask(
      FROM_HERE,
      base::BindOnce(
          [](const std::shared_ptr<base::OnceClosure>& reply,
             base::TimeDelta timeout) {
            // Running a once closure empties it, so an empty one means the caller was already
            // answered.
            if (!*reply)
              return;
            LOG(ERROR) << "The active update service did not complete its "
                          "periodic tasks within "
                       << timeout.InSecondsF() << " s.";
            std::move(*reply).Run();
          },
          reply, reply_timeout_),
      reply_timeout_);
  // The client stays referenced until it has replied.
  service->RunPeriodicTasks(base::BindOnce(
      [](base::SharedRef<UpdateService>,
         const std::shared_ptr<base::OnceClosure>& reply) {
        // A reply after the time-out only lets go of the client.
        if (*reply)
          std::move(*reply).Run();
      },
      std::move(client), reply));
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
