/*
 * Turns transport bytes into a checked NodeMessage, attaches the envelope and switches on the id
 * to reach one handler; the three stages are virtual, so a subclass can step in at each.
 */
#include "ipc_core/node_message_listener.h"

#include <utility>

namespace ipcz {

bool NodeMessageListener::ReceiveTransportMessage(
    IpczDriver* driver,
    std::span<const uint8_t> bytes,
    std::span<const IpczDriverHandle> handles,
    IpczDriverHandle transport,
    OwnedDriverHandle envelope) {
  // The id is byte 2, so the length is tested before reading it. Null covers short input and
  // unassigned ids alike; deserialization tells them apart.
  const NodeMessageKind* kind =
      bytes.size() >= kNodeMessageHeaderSize ? FindNodeMessageKind(bytes[2])
                                             : nullptr;
  NodeMessage message;
  if (!message.DeserializeFromTransport(driver, bytes, handles, transport,
                                        kind)) {
    return false;
  }
  message.set_envelope(std::move(envelope));
  return ReceiveMessage(message);
}

bool NodeMessageListener::ReceiveMessage(NodeMessage& message) {
  return DispatchMessage(message);
}

bool NodeMessageListener::DispatchMessage(NodeMessage& message) {
  switch (message.id()) {
#define IPCZ_DISPATCH(name)    \
  case node_message_id::k##name: \
    return On##name(message);
    IPCZ_NODE_MESSAGE_KINDS(IPCZ_DISPATCH)
#undef IPCZ_DISPATCH
    default:
      return true;
  }
}

}  // namespace ipcz
