/*
 * Tests the conditions of a portal's traps against its status flags and the head run of its
 * inbound queue, and turns the traps that hold into events. Add checks first and stores a trap
 * only when nothing holds yet, so a caller learns of a present state from the return value and of
 * a later one from an event. Both update calls share one loop and differ only in whether a parcel
 * has just arrived. No handler is called here: events gather in the caller's DeferredTrapEvents,
 * which dispatches them when it is destroyed.
 */
#include "ipc_core/trap_list.h"

#include <algorithm>

#include "ipc_core/api_call_scope.h"

namespace ipcz {

TrapList::TrapList() = default;
TrapList::~TrapList() = default;

// The counts cover the queue's head run only, the same figures Satisfied compares, so an event's
// status agrees with the flags that fired it.
PortalStatus TrapList::MakeStatus(uint32_t status_flags,
                                  const ParcelQueue& inbound) {
  const ParcelQueue::Run run = inbound.HeadRun();
  return {sizeof(PortalStatus), status_flags, run.count, run.bytes};
}

// Returns the subset of the requested flags that holds. The removed flag is not looked at, so a
// trap with that flag alone, or with none, waits for RemoveAll.
uint32_t TrapList::Satisfied(const TrapConditions& conditions,
                             uint32_t status_flags,
                             const ParcelQueue& inbound,
                             bool new_local_parcel) {
  const ParcelQueue::Run run = inbound.HeadRun();
  uint32_t satisfied = 0;
  if ((conditions.flags & IPCZ_TRAP_PEER_CLOSED) &&
      (status_flags & IPCZ_PORTAL_STATUS_PEER_CLOSED)) {
    satisfied |= IPCZ_TRAP_PEER_CLOSED;
  }
  if ((conditions.flags & IPCZ_TRAP_DEAD) &&
      (status_flags & IPCZ_PORTAL_STATUS_DEAD)) {
    satisfied |= IPCZ_TRAP_DEAD;
  }
  // Strictly above: with a minimum of 1, one parcel does not satisfy this and two do.
  if ((conditions.flags & IPCZ_TRAP_ABOVE_MIN_LOCAL_PARCELS) &&
      run.count > conditions.min_local_parcels) {
    satisfied |= IPCZ_TRAP_ABOVE_MIN_LOCAL_PARCELS;
  }
  if ((conditions.flags & IPCZ_TRAP_ABOVE_MIN_LOCAL_BYTES) &&
      run.bytes > conditions.min_local_bytes) {
    satisfied |= IPCZ_TRAP_ABOVE_MIN_LOCAL_BYTES;
  }
  if ((conditions.flags & IPCZ_TRAP_NO_LOCAL_PARCELS) && run.count == 0)
    satisfied |= IPCZ_TRAP_NO_LOCAL_PARCELS;
  if (new_local_parcel && (conditions.flags & IPCZ_TRAP_NEW_LOCAL_PARCEL))
    satisfied |= IPCZ_TRAP_NEW_LOCAL_PARCEL;
  return satisfied;
}

IpczResult TrapList::Add(const TrapConditions& conditions,
                         IpczTrapEventHandler handler,
                         uint64_t context,
                         uint32_t status_flags,
                         const ParcelQueue& inbound,
                         uint32_t* satisfied_flags,
                         PortalStatus* status) {
  // Installation is not an arrival, so parcels already queued never satisfy the new-parcel
  // condition here.
  const uint32_t satisfied =
      Satisfied(conditions, status_flags, inbound, /*new_local_parcel=*/false);
  if (satisfied) {
    if (satisfied_flags)
      *satisfied_flags = satisfied;
    if (status) {
      const PortalStatus now = MakeStatus(status_flags, inbound);
      // Cuts the reported size down to the size of the record known here; a caller that passes 100
      // reads back 32.
      status->size = std::min<uint64_t>(status->size, sizeof(PortalStatus));
      status->flags = now.flags;
      status->num_local_parcels = now.num_local_parcels;
      status->num_local_bytes = now.num_local_bytes;
    }
    return IPCZ_RESULT_FAILED_PRECONDITION;
  }
  traps_.push_back({conditions, handler, context});
  return IPCZ_RESULT_OK;
}

void TrapList::UpdateImpl(uint32_t status_flags,
                          const ParcelQueue& inbound,
                          bool new_local_parcel,
                          DeferredTrapEvents& events) {
  // The index moves on only past a trap that stays, since an erase shifts the next one into slot
  // i. If the first and third of three fire, i stays 0 after the first erase, goes to 1 past the
  // survivor, and finds the third there.
  for (size_t i = 0; i < traps_.size();) {
    const uint32_t satisfied = Satisfied(traps_[i].conditions, status_flags,
                                         inbound, new_local_parcel);
    if (!satisfied) {
      ++i;
      continue;
    }
    const uint32_t flags =
        satisfied |
        (ApiCallScope::IsInsideCall() ? IPCZ_TRAP_WITHIN_API_CALL : 0);
    // Handler and context are handed over before the erase below destroys the entry.
    events.Add(traps_[i].handler, traps_[i].context, flags,
               MakeStatus(status_flags, inbound));
    traps_.erase(traps_.begin() + i);
  }
}

void TrapList::Update(uint32_t status_flags,
                      const ParcelQueue& inbound,
                      DeferredTrapEvents& events) {
  UpdateImpl(status_flags, inbound, /*new_local_parcel=*/false, events);
}

void TrapList::UpdateForNewLocalParcel(uint32_t status_flags,
                                       const ParcelQueue& inbound,
                                       DeferredTrapEvents& events) {
  UpdateImpl(status_flags, inbound, /*new_local_parcel=*/true, events);
}

// Conditions are not consulted, so a trap that never asked for the removed flag is told as well.
void TrapList::RemoveAll(DeferredTrapEvents& events) {
  const uint32_t flags =
      IPCZ_TRAP_REMOVED |
      (ApiCallScope::IsInsideCall() ? IPCZ_TRAP_WITHIN_API_CALL : 0);
  const PortalStatus empty = {sizeof(PortalStatus), 0, 0, 0};
  for (const Trap& trap : traps_)
    events.Add(trap.handler, trap.context, flags, empty);
  traps_.clear();
}

}  // namespace ipcz
