// One event of one application sent as a ping of its own, without the rest
// of the update client: the engine's SendPing and the callers that only ever
// report (the metainstaller's install-error ping) send the same request.
#ifndef COMPONENTS_UPDATE_CLIENT_EVENT_PING_H_
#define COMPONENTS_UPDATE_CLIENT_EVENT_PING_H_

#include <string>

#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "components/update_client/crx_component.h"
#include "components/update_client/ping_manager.h"
#include "components/update_client/update_client.h"

namespace update_client {

// A new session id: a random UUID in braces.
std::string MakeSessionId();

// Sends the event of `ping_params` for `crx_component` (its version as the
// previous version) in a new session through `ping_manager`; `callback`
// always runs once the ping is done, whatever became of it.
void SendEventPing(base::SharedRef<PingManager> ping_manager,
                   const CrxComponent& crx_component,
                   const PingEventParams& ping_params,
                   base::OnceClosure callback);

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_EVENT_PING_H_
