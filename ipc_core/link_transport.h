// ipcz's side of one driver transport: it owns the driver transport handle,
// sends node messages through it and hands what the driver delivers to its
// listener (a node link or a node connector).
#ifndef IPC_CORE_LINK_TRANSPORT_H_
#define IPC_CORE_LINK_TRANSPORT_H_

#include <stdint.h>

#include <span>
#include <utility>

#include "base/synchronization/lock.h"
#include "ipc_core/handle_object.h"
#include "ipc_core/ipcz_driver.h"
#include "ipc_core/node_message.h"
#include "ipc_core/node_message_listener.h"
#include "ipc_core/owned_driver_handle.h"
#include "ipc_core/ref.h"

namespace ipcz {

class LinkTransport : public HandleObject {
 public:
  explicit LinkTransport(OwnedDriverHandle transport);

  // A connected pair from the driver; `first` and `second` (both or
  // neither) are the existing transports to the two nodes being joined.
  static std::pair<Ref<LinkTransport>, Ref<LinkTransport>>
  CreatePair(IpczDriver* driver, LinkTransport* first, LinkTransport* second);

  IpczDriver* driver() const { return transport_.driver(); }
  IpczDriverHandle driver_transport() const { return transport_.handle(); }
  // Gives the driver transport up, to send it inside a message.
  OwnedDriverHandle TakeDriverTransport() { return std::move(transport_); }

  // Replaces whoever listened before. Set before activation.
  void set_listener(Ref<NodeMessageListener> listener);
  Ref<NodeMessageListener> listener();

  IpczResult Activate();
  IpczResult Deactivate();
  // Serializes the message's driver objects for this transport and sends
  // it; 9 (nothing sent) when they cannot be serialized.
  IpczResult Transmit(NodeMessage& message);
  // The per-link value of the channel's frame cipher.
  IpczResult SetFrameKey(std::span<const uint8_t, 32> key);

  // HandleObject:
  IpczResult Close() override;

  // What the driver calls for messages, errors and deactivation.
  static IpczResult OnActivity(IpczHandle transport,
                               const void* data,
                               size_t num_bytes,
                               const IpczDriverHandle* driver_handles,
                               size_t num_driver_handles,
                               uint32_t flags,
                               const void* options);

 private:
  ~LinkTransport() override;

  OwnedDriverHandle transport_;
  base::Lock lock_;
  Ref<NodeMessageListener> listener_;
};

}  // namespace ipcz

#endif  // IPC_CORE_LINK_TRANSPORT_H_
