/*
 * Queues trap events by value and calls their handlers from the destructor, so an object declared
 * before a lock's scope dispatches after that lock is released.
 */
#include "ipc_core/deferred_trap_events.h"

namespace ipcz {

DeferredTrapEvents::DeferredTrapEvents() = default;

DeferredTrapEvents::~DeferredTrapEvents() {
  for (const Event& event : events_) {
    // The status pointer leads into `events_`, which dies with this object.
    const TrapEvent trap_event = {sizeof(TrapEvent), event.context,
                                  event.flags, &event.status};
    event.handler(&trap_event);
  }
}

void DeferredTrapEvents::Add(IpczTrapEventHandler handler,
                             uint64_t context,
                             uint32_t flags,
                             const PortalStatus& status) {
  events_.push_back({handler, context, flags, status});
}

}  // namespace ipcz
