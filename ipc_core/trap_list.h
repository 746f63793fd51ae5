// The one-shot traps installed on a portal, in installation order. Guarded
// by the router's lock; events go to a `DeferredTrapEvents`.
#ifndef IPC_CORE_TRAP_LIST_H_
#define IPC_CORE_TRAP_LIST_H_

#include <stdint.h>

#include <vector>

#include "ipc_core/api_records.h"
#include "ipc_core/deferred_trap_events.h"
#include "ipc_core/parcel_queue.h"

namespace ipcz {

class TrapList {
 public:
  TrapList();
  TrapList(const TrapList&) = delete;
  TrapList& operator=(const TrapList&) = delete;
  ~TrapList();

  // 9 (with the satisfied flags and the status written) when a condition
  // already holds; else installs the trap and returns 0.
  IpczResult Add(const TrapConditions& conditions,
                 IpczTrapEventHandler handler,
                 uint64_t context,
                 uint32_t status_flags,
                 const ParcelQueue& inbound,
                 uint32_t* satisfied_flags,
                 PortalStatus* status);
  // Fires and removes every trap whose conditions hold now.
  void Update(uint32_t status_flags,
              const ParcelQueue& inbound,
              DeferredTrapEvents& events);
  // The same, counting a readable parcel that has just arrived.
  void UpdateForNewLocalParcel(uint32_t status_flags,
                               const ParcelQueue& inbound,
                               DeferredTrapEvents& events);
  // Fires every trap with the removed flag and empties the list.
  void RemoveAll(DeferredTrapEvents& events);

  size_t size() const { return traps_.size(); }

  static PortalStatus MakeStatus(uint32_t status_flags,
                                 const ParcelQueue& inbound);

 private:
  struct Trap {
    TrapConditions conditions;
    IpczTrapEventHandler handler;
    uint64_t context;
  };

  static uint32_t Satisfied(const TrapConditions& conditions,
                            uint32_t status_flags,
                            const ParcelQueue& inbound,
                            bool new_local_parcel);
  void UpdateImpl(uint32_t status_flags,
                  const ParcelQueue& inbound,
                  bool new_local_parcel,
                  DeferredTrapEvents& events);

  std::vector<Trap> traps_;
};

}  // namespace ipcz

#endif  // IPC_CORE_TRAP_LIST_H_
