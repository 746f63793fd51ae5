/*
 * Forwards Run and Hello to a transport and repeats a failed call: Issue binds the call kind,
 * attempt number and caller's callback into the reply, and OnReply either hands them back to Issue
 * or runs the callback. No attempt count is kept in the object, so overlapping calls retry
 * independently.
 */
#include "brisel/updater/ipc/update_service_internal_proxy.h"

#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/logging.h"

namespace updater {

UpdateServiceInternalProxy::UpdateServiceInternalProxy(
    base::SharedRef<UpdateServiceInternalProxyImpl> impl)
    : impl_(std::move(impl)) {
  CHECK(impl_);
}

UpdateServiceInternalProxy::~UpdateServiceInternalProxy() = default;

void UpdateServiceInternalProxy::Run(base::OnceClosure callback) {
  Issue(Call::kRun, 1, std::move(callback));
}

void UpdateServiceInternalProxy::Hello(base::OnceClosure callback) {
  Issue(Call::kHello, 1, std::move(callback));
}

void UpdateServiceInternalProxy::Issue(Call call,
                                       int attempt,
                                       base::OnceClosure callback) {
  // The reply keeps this wrapper, and with it the transport, alive.
  UpdateServiceInternalProxyImpl::Callback reply =
      base::BindOnce(&UpdateServiceInternalProxy::OnReply,
                     base::SharedRef<UpdateServiceInternalProxy>(this), call,
                     attempt, std::move(callback));
  if (call == Call::kRun) {
    impl_->Run(std::move(reply));
  } else {
    impl_->Hello(std::move(reply));
  }
}

void UpdateServiceInternalProxy::OnReply(Call call,
                                         int attempt,
                                         base::OnceClosure callback,
                                         std::optional<RpcError> error) {
  // Attempts count from 1: with kMaxAttempts at 3, errors on attempts 1 and 2 issue again, while
  // an error on 3 falls through to the callback as success does.
  if (error && attempt < kMaxAttempts) {
    VLOG(1) << (call == Call::kRun ? "Run" : "Hello") << " attempt " << attempt
            << " failed: " << *error << "; trying again.";
    // A transport that answers inside the call re-enters OnReply before this returns.
    Issue(call, attempt + 1, std::move(callback));
    return;
  }
  std::move(callback).Run();
}

}  // namespace updater
