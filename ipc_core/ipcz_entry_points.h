// The sixteen operations through which the rest of the process uses ipcz.
// Each checks its arguments in a fixed order (the first failing check
// decides the result), marks the thread as inside a call, and hands the work
// to the object behind the handle.
#ifndef IPC_CORE_IPCZ_ENTRY_POINTS_H_
#define IPC_CORE_IPCZ_ENTRY_POINTS_H_

#include <stddef.h>
#include <stdint.h>

#include "ipc_core/api_records.h"
#include "ipc_core/handle_object.h"
#include "ipc_core/ipcz_driver.h"

namespace ipcz {

// Holds no data members, so separate instances behave alike, and the objects behind the handles
// carry all the state. Handle arguments are plain numbers; whether one is still good is found out
// anew on each call.
class IpczEntryPoints {
 public:
  virtual ~IpczEntryPoints();

  // Ends the handle for good, including when the object's own closing reports a failure, so a
  // failed close must not be repeated.
  virtual IpczResult Close(IpczHandle handle,
                           uint32_t flags,
                           const void* options);
  // `options` may be null. `*node` is written on success only, and the new handle has to be closed
  // by the caller.
  virtual IpczResult CreateNode(IpczDriver* driver,
                                uint32_t flags,
                                const CreateNodeOptions* options,
                                IpczHandle* node);
  // `initial_portals` needs room for `num_initial_portals` handles, from 1 to 12. Once the
  // argument checks have passed the transport belongs to the call, and it is closed even if
  // connecting then fails.
  virtual IpczResult ConnectNode(IpczHandle node,
                                 IpczDriverHandle transport,
                                 size_t num_initial_portals,
                                 uint32_t flags,
                                 const void* options,
                                 IpczHandle* initial_portals);
  // The two portals are each other's peer, and each has to be closed on its own.
  virtual IpczResult OpenPortals(IpczHandle node,
                                 uint32_t flags,
                                 const void* options,
                                 IpczHandle* portal0,
                                 IpczHandle* portal1);
  // Success consumes both handles; any other result leaves both usable.
  virtual IpczResult MergePortals(IpczHandle portal0,
                                  IpczHandle portal1,
                                  uint32_t flags,
                                  const void* options);
  // Set `status->size` before the call. On return it holds the size of the record that was filled,
  // so 40 comes back as 32.
  virtual IpczResult QueryStatus(IpczHandle portal,
                                 uint32_t flags,
                                 const void* options,
                                 PortalStatus* status);
  // Attached handles leave the caller on success and are refused afterwards. After a refused put
  // they still belong to the caller, who must close them.
  virtual IpczResult Put(IpczHandle portal,
                         const void* data,
                         size_t num_bytes,
                         const IpczHandle* handles,
                         size_t num_handles,
                         uint32_t flags,
                         const void* options);
  // Opens a put that `EndPut` finishes on the same portal with the value stored in `*transaction`.
  virtual IpczResult BeginPut(IpczHandle portal,
                              uint32_t flags,
                              const void* options,
                              void** data,
                              size_t* num_bytes,
                              uint64_t* transaction);
  // A refused call does not use the transaction up; it can be ended again with correct arguments.
  virtual IpczResult EndPut(IpczHandle portal,
                            uint64_t transaction,
                            size_t num_bytes_produced,
                            const IpczHandle* handles,
                            size_t num_handles,
                            uint32_t flags,
                            const void* options);
  // `source` is a portal or a parcel handle. `num_bytes` and `num_handles` state the room
  // available on entry. A non-null `parcel` receives a handle that must be closed separately.
  virtual IpczResult Get(IpczHandle source,
                         uint32_t flags,
                         const void* options,
                         void* data,
                         size_t* num_bytes,
                         IpczHandle* handles,
                         size_t* num_handles,
                         IpczHandle* parcel);
  // Takes the same sources as `Get`; the transaction has to go back to the source it came from.
  virtual IpczResult BeginGet(IpczHandle source,
                              uint32_t flags,
                              const void* options,
                              const void** data,
                              size_t* num_bytes,
                              IpczHandle* handles,
                              size_t* num_handles,
                              uint64_t* transaction);
  virtual IpczResult EndGet(IpczHandle source,
                            uint64_t transaction,
                            uint32_t flags,
                            const void* options,
                            IpczHandle* parcel);
  // Result 9 means that a condition already holds, and no event should be waited for:
  // `satisfied_condition_flags` and `status`, both optional, then tell what is the case.
  virtual IpczResult InstallTrap(IpczHandle portal,
                                 const TrapConditions* conditions,
                                 IpczTrapEventHandler handler,
                                 uint64_t context,
                                 uint32_t flags,
                                 const void* options,
                                 uint32_t* satisfied_condition_flags,
                                 PortalStatus* status);
  // Meant for parcels that arrived over a transport; others give 9.
  virtual IpczResult RejectParcel(IpczHandle parcel,
                                  uint64_t context,
                                  uint32_t flags,
                                  const void* options);
  // On success the object belongs to the box, and on refusal it stays with the caller.
  virtual IpczResult Box(IpczHandle node,
                         const BoxContents* contents,
                         uint32_t flags,
                         const void* options,
                         IpczHandle* handle);
  // With `IPCZ_UNBOX_PEEK` the box keeps its object; without it the handle is consumed and the
  // object becomes the caller's to close or destroy.
  virtual IpczResult Unbox(IpczHandle handle,
                           uint32_t flags,
                           const void* options,
                           BoxContents* contents);
};

// The process's one instance, made on first use and never destroyed.
IpczEntryPoints* GetIpczEntryPoints();

}  // namespace ipcz

#endif  // IPC_CORE_IPCZ_ENTRY_POINTS_H_
