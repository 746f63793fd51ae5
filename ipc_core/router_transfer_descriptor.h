// How a portal that moves to another node is described inside the parcel
// that carries it: the sublinks and sequence numbers the new router starts
// with. Laid out exactly as it travels (little-endian, 96 bytes).
#ifndef IPC_CORE_ROUTER_TRANSFER_DESCRIPTOR_H_
#define IPC_CORE_ROUTER_TRANSFER_DESCRIPTOR_H_

#include <stddef.h>
#include <stdint.h>

#include "ipc_core/fragment.h"
#include "ipc_core/node_name.h"

namespace ipcz {

struct RouterTransferDescriptor {
  static constexpr uint8_t kPeerClosed = 1;
  static constexpr uint8_t kPeerLinkedDirectly = 2;

  bool has(uint8_t flag) const { return (flags & flag) != 0; }

  // Valid with `kPeerClosed`.
  uint64_t peer_final_length = 0;
  uint64_t link_sublink = 0;
  // Null unless `kPeerLinkedDirectly`.
  FragmentDescriptor link_state;
  // The link to the old router; only with `kPeerLinkedDirectly`.
  uint64_t retiring_sublink = 0;
  uint64_t next_outbound = 0;
  uint64_t next_inbound = 0;
  // Inbound parcels below this still come through the old router; 0 means
  // `next_inbound`.
  uint64_t retiring_inbound_length = 0;
  uint8_t flags = 0;
  uint8_t reserved[7] = {};
  // All zero when no bypass is offered.
  NodeName bypass_node;
  uint64_t bypass_sublink = 0;
};
static_assert(sizeof(RouterTransferDescriptor) == 96);
static_assert(offsetof(RouterTransferDescriptor, link_state) == 16);
static_assert(offsetof(RouterTransferDescriptor, retiring_sublink) == 32);
static_assert(offsetof(RouterTransferDescriptor, retiring_inbound_length) ==
              56);
static_assert(offsetof(RouterTransferDescriptor, flags) == 64);
static_assert(offsetof(RouterTransferDescriptor, bypass_node) == 72);
static_assert(offsetof(RouterTransferDescriptor, bypass_sublink) == 88);

}  // namespace ipcz

#endif  // IPC_CORE_ROUTER_TRANSFER_DESCRIPTOR_H_
