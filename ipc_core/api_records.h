// The records exchanged with callers of the entry points. Each begins with a
// u64 size word that the caller sets, so that a record can grow at its end;
// a record whose size word is below the size here is refused.
#ifndef IPC_CORE_API_RECORDS_H_
#define IPC_CORE_API_RECORDS_H_

#include <stddef.h>
#include <stdint.h>

#include "ipc_core/handle_object.h"

namespace ipcz {

// Portal status flags.
inline constexpr uint32_t IPCZ_PORTAL_STATUS_PEER_CLOSED = 1 << 0;
inline constexpr uint32_t IPCZ_PORTAL_STATUS_DEAD = 1 << 1;

// Trap condition flags (also the flags of a trap event).
inline constexpr uint32_t IPCZ_TRAP_REMOVED = 1 << 0;
inline constexpr uint32_t IPCZ_TRAP_PEER_CLOSED = 1 << 1;
inline constexpr uint32_t IPCZ_TRAP_DEAD = 1 << 2;
inline constexpr uint32_t IPCZ_TRAP_ABOVE_MIN_LOCAL_PARCELS = 1 << 3;
inline constexpr uint32_t IPCZ_TRAP_ABOVE_MIN_LOCAL_BYTES = 1 << 4;
// Holds while no parcel is readable: how a watcher learns that the portal
// was drained.
inline constexpr uint32_t IPCZ_TRAP_NO_LOCAL_PARCELS = 1 << 5;
inline constexpr uint32_t IPCZ_TRAP_NEW_LOCAL_PARCEL = 1 << 7;
inline constexpr uint32_t IPCZ_TRAP_WITHIN_API_CALL = 1 << 9;

// Flags of the entry points that have a meaning.
inline constexpr uint32_t IPCZ_CREATE_NODE_AS_BROKER = 1 << 0;
inline constexpr uint32_t IPCZ_BEGIN_PUT_ALLOW_PARTIAL = 1 << 0;
inline constexpr uint32_t IPCZ_END_PUT_ABORT = 1 << 0;
inline constexpr uint32_t IPCZ_END_GET_ABORT = 1 << 0;
inline constexpr uint32_t IPCZ_UNBOX_PEEK = 1 << 0;

struct PortalStatus {
  uint64_t size;
  uint32_t flags;
  uint64_t num_local_parcels;
  uint64_t num_local_bytes;
};
static_assert(sizeof(PortalStatus) == 32);

struct TrapConditions {
  uint64_t size;
  uint32_t flags;
  uint64_t min_local_parcels;
  uint64_t min_local_bytes;
};
static_assert(sizeof(TrapConditions) == 32);

struct TrapEvent {
  uint64_t size;
  uint64_t context;
  uint32_t condition_flags;
  const PortalStatus* status;
};
static_assert(sizeof(TrapEvent) == 32);

using IpczTrapEventHandler = void (*)(const TrapEvent* event);

struct CreateNodeOptions {
  uint64_t size;
  uint32_t memory_flags;
  const uint32_t* enabled_features;
  uint64_t num_enabled_features;
  const uint32_t* disabled_features;
  uint64_t num_disabled_features;
};
static_assert(sizeof(CreateNodeOptions) == 48);

using IpczApplicationObjectSerializer = IpczResult (*)(uint64_t object,
                                                       uint32_t flags,
                                                       const void* options,
                                                       void* data,
                                                       size_t* num_bytes,
                                                       IpczHandle* handles,
                                                       size_t* num_handles);
using IpczApplicationObjectDestroyer = void (*)(uint64_t object,
                                                uint32_t flags,
                                                const void* options);

enum BoxContentsType : uint32_t {
  IPCZ_BOX_TYPE_DRIVER_OBJECT = 0,
  IPCZ_BOX_TYPE_APPLICATION_OBJECT = 1,
  IPCZ_BOX_TYPE_SUBPARCEL = 2,
};

struct BoxContents {
  uint64_t size;
  uint32_t type;
  uint64_t object;
  IpczApplicationObjectSerializer serializer;
  IpczApplicationObjectDestroyer destroyer;
};
static_assert(sizeof(BoxContents) == 40);

}  // namespace ipcz

#endif  // IPC_CORE_API_RECORDS_H_
