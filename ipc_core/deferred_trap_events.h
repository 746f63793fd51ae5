// Trap events raised under a router's lock, kept here and dispatched when
// this object goes, after the lock is released, in the order raised.
#ifndef IPC_CORE_DEFERRED_TRAP_EVENTS_H_
#define IPC_CORE_DEFERRED_TRAP_EVENTS_H_

#include <stdint.h>

#include "absl/container/inlined_vector.h"
#include "ipc_core/api_records.h"

namespace ipcz {

class DeferredTrapEvents {
 public:
  DeferredTrapEvents();
  DeferredTrapEvents(const DeferredTrapEvents&) = delete;
  DeferredTrapEvents& operator=(const DeferredTrapEvents&) = delete;
  ~DeferredTrapEvents();

  void Add(IpczTrapEventHandler handler,
           uint64_t context,
           uint32_t flags,
           const PortalStatus& status);
  size_t size() const { return events_.size(); }

 private:
  struct Event {
    IpczTrapEventHandler handler;
    uint64_t context;
    uint32_t flags;
    PortalStatus status;
  };
  // Room for four events before the heap.
  absl::InlinedVector<Event, 4> events_;
};

}  // namespace ipcz

#endif  // IPC_CORE_DEFERRED_TRAP_EVENTS_H_
