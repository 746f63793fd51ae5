// The driver ipcz asks for everything outside itself: closing, serializing
// and rebuilding driver objects, transports, shared memory and random
// bytes. Driver handles are opaque u64 values, 0 for none.
#ifndef IPC_CORE_IPCZ_DRIVER_H_
#define IPC_CORE_IPCZ_DRIVER_H_

#include <stddef.h>
#include <stdint.h>

#include "ipc_core/handle_object.h"

namespace ipcz {

using IpczDriverHandle = uint64_t;
// Zero stands outside the range of real handles, so a plain truth test tells whether there is one.
// `ConnectNode` refuses a transport of 0 and `Box` a driver object of 0 on that ground alone,
// without asking the driver.
inline constexpr IpczDriverHandle IPCZ_INVALID_DRIVER_HANDLE = 0;

// What the driver calls for every event on an active transport.
using IpczTransportActivityHandler =
    IpczResult (*)(IpczHandle transport,
                   const void* data,
                   size_t num_bytes,
                   const IpczDriverHandle* driver_handles,
                   size_t num_driver_handles,
                   uint32_t flags,
                   const void* options);

// Nodes receive the driver as a bare pointer, and a driver object box pairs that pointer with the
// handle it owns. The driver therefore has to outlive the nodes and boxes that use it.
class IpczDriver {
 public:
  virtual ~IpczDriver() = default;

  // Gives up the object behind a handle. A box closed with its driver object still inside ends in
  // this call; after `Unbox` has taken the object out, the duty to make the call lies with whoever
  // unboxed it.
  virtual IpczResult Close(IpczDriverHandle handle,
                           uint32_t flags,
                           const void* options) = 0;
  // 8 with the room needed when the buffers are too small; 10 when the
  // object can be serialized only apart from the transport's messages.
  virtual IpczResult Serialize(IpczDriverHandle handle,
                               IpczDriverHandle transport,
                               uint32_t flags,
                               const void* options,
                               void* data,
                               size_t* num_bytes,
                               IpczDriverHandle* handles,
                               size_t* num_handles) = 0;
  // Reverse of `Serialize`: the bytes and driver handles produced there go in together, and one
  // object comes back through `handle`.
  virtual IpczResult Deserialize(const void* data,
                                 size_t num_bytes,
                                 const IpczDriverHandle* handles,
                                 size_t num_handles,
                                 IpczDriverHandle transport,
                                 uint32_t flags,
                                 const void* options,
                                 IpczDriverHandle* handle) = 0;
  // Both ends are made by one call, so success has to fill both output handles.
  virtual IpczResult CreateTransports(IpczDriverHandle transport0,
                                      IpczDriverHandle transport1,
                                      uint32_t flags,
                                      const void* options,
                                      IpczDriverHandle* new_transport0,
                                      IpczDriverHandle* new_transport1) = 0;
  // `ipcz_transport` is the value the driver passes back as the first argument of `handler`; it is
  // how an event finds the object it belongs to.
  virtual IpczResult ActivateTransport(IpczDriverHandle transport,
                                       IpczHandle ipcz_transport,
                                       IpczTransportActivityHandler handler,
                                       uint32_t flags,
                                       const void* options) = 0;
  // Takes the driver handle alone, so the driver itself has to remember which handler and ipcz
  // handle the activation gave it.
  virtual IpczResult DeactivateTransport(IpczDriverHandle transport,
                                         uint32_t flags,
                                         const void* options) = 0;
  // Bytes and handles form one message and reach the other side's activity handler together, as
  // its `data` and `driver_handles`.
  virtual IpczResult Transmit(IpczDriverHandle transport,
                              const void* data,
                              size_t num_bytes,
                              const IpczDriverHandle* handles,
                              size_t num_handles,
                              uint32_t flags,
                              const void* options) = 0;
  virtual IpczResult ReportBadActivity(IpczDriverHandle transport,
                                       uintptr_t context,
                                       uint32_t flags,
                                       const void* options) = 0;
  // A broker needs this while connecting: if no memory can be had for the primary buffer,
  // `ConnectNode` ends with 8.
  virtual IpczResult AllocateSharedMemory(size_t num_bytes,
                                          uint32_t flags,
                                          const void* options,
                                          IpczDriverHandle* handle) = 0;
  // The record is untyped here, so caller and driver must agree on its layout.
  virtual IpczResult GetSharedMemoryInfo(IpczDriverHandle handle,
                                         uint32_t flags,
                                         const void* options,
                                         void* info) = 0;
  virtual IpczResult DuplicateSharedMemory(IpczDriverHandle handle,
                                           uint32_t flags,
                                           const void* options,
                                           IpczDriverHandle* new_handle) = 0;
  // Yields two things: the address to use and a separate driver handle that stands for the
  // mapping. The memory is volatile because another process may change it at any moment.
  virtual IpczResult MapSharedMemory(IpczDriverHandle handle,
                                     uint32_t flags,
                                     const void* options,
                                     volatile void** address,
                                     IpczDriverHandle* mapping) = 0;
  virtual IpczResult SetTransportFrameKey(IpczDriverHandle transport,
                                          const void* key,
                                          size_t key_size) = 0;
  // Can fail, so the result has to be looked at before `buffer` is used.
  virtual IpczResult GenerateRandomBytes(size_t num_bytes,
                                         uint32_t flags,
                                         const void* options,
                                         void* buffer) = 0;
};

}  // namespace ipcz

#endif  // IPC_CORE_IPCZ_DRIVER_H_
