// The client's end of a long-running mojo call (an update, install, check
// or installer run): the reply's observer pipe is bound here, its states
// reach the caller's state callback and its end the caller's completion,
// both on the caller's sequence.
#ifndef BRISEL_UPDATER_IPC_STATE_CHANGE_OBSERVER_IMPL_H_
#define BRISEL_UPDATER_IPC_STATE_CHANGE_OBSERVER_IMPL_H_

#include "base/functional/callback.h"
#include "brisel/updater/ipc/rpc.h"
#include "brisel/updater/ipc/update_service_mojom.h"
#include "brisel/updater/update_service.h"

namespace updater {

using StateChangeCompletion =
    base::OnceCallback<void(RpcResult<UpdateService::Result>)>;

// The reply callback of such a call. The completion runs once: with the
// server's result, or with kErrorIpcDisconnect when the observer pipe
// closes first or the reply with the pipe never comes. Messages after the
// result are dropped.
mojom::UpdateService::ObserverCallback MakeStateChangeObserver(
    UpdateService::StateChangeCallback state_update,
    StateChangeCompletion completion);

}  // namespace updater

#endif  // BRISEL_UPDATER_IPC_STATE_CHANGE_OBSERVER_IMPL_H_
