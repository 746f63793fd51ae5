/*
 * Builds the event of a single ping from its parameters and hands it to the ping manager under a
 * session id made for that call. The completion callback is passed along untouched.
 */
#include "components/update_client/event_ping.h"

#include <utility>
#include <vector>

#include "base/strings/string_util.h"
#include "base/uuid.h"
#include "base/values.h"

namespace update_client {

std::string MakeSessionId() {
  return base::ConcatStrings({"{", base::GenerateRandomUuidString(), "}"});
}

void SendEventPing(base::SharedRef<PingManager> ping_manager,
                   const CrxComponent& crx_component,
                   const PingEventParams& ping_params,
                   base::OnceClosure callback) {
  base::Value::Dict event;
  event.Set("eventtype", ping_params.event_type);
  event.Set("eventresult", ping_params.result);
  // Zero stands for "no code" here and below, so a zero code is left out of the event, not sent as
  // 0.
  if (ping_params.error_code != 0) {
    event.Set("errorcode", ping_params.error_code);
  }
  if (ping_params.extra_code1 != 0) {
    event.Set("extracode1", ping_params.extra_code1);
  }
  if (!ping_params.app_command_id.empty()) {
    event.Set("appcommandid", ping_params.app_command_id);
  }
  event.Set("previousversion", crx_component.version.GetString());

  // SendPing takes a list, so the one event is wrapped in a vector; Dict is moved in because it
  // cannot be copied.
  std::vector<base::Value::Dict> events;
  events.push_back(std::move(event));
  ping_manager->SendPing(MakeSessionId(), crx_component, std::move(events),
                         std::move(callback));
}

}  // namespace update_client
