// What a link transport delivers node messages to: the node link and the
// node connectors. A received message is checked against its kind's table
// before its handler sees it; base handlers refuse.
#ifndef IPC_CORE_NODE_MESSAGE_LISTENER_H_
#define IPC_CORE_NODE_MESSAGE_LISTENER_H_

#include <stdint.h>

#include <span>

#include "ipc_core/ipcz_driver.h"
#include "ipc_core/node_message.h"
#include "ipc_core/owned_driver_handle.h"
#include "ipc_core/ref.h"

// <windows.h> makes DispatchMessage a macro; the listener keeps its own name.
#ifdef DispatchMessage
#undef DispatchMessage
#endif

namespace ipcz {

#define IPCZ_NODE_MESSAGE_KINDS(X)                                   \
  X(BrokerWelcome) X(NonBrokerHello) X(ReferralRequest)              \
  X(ReferredNodeHello) X(ReferralWelcome) X(ReferralAdmitted)        \
  X(ReferralRefused) X(BrokerToBrokerHello) X(IntroductionRequest)   \
  X(Introduction) X(IntroductionRefused)                             \
  X(IndirectIntroductionRequest) X(NewBlockBuffer) X(ParcelTransfer) \
  X(ParcelObjects) X(RouteClosure) X(RouteDisconnection)             \
  X(BypassRequest) X(BypassLinkOffer) X(ProxyStopOrder)              \
  X(ProxyStopNotice) X(BypassWithLinkOrder)                          \
  X(LocalPeerProxyStopOrder) X(RouteFlushRequest) X(MemoryRequest)   \
  X(MemoryGrant) X(RelayRequest) X(RelayedDelivery)

class NodeMessageListener : public virtual RefCounted {
 public:
  // False refuses the message (the transport reports bad activity). Handles
  // that came with it end up in the message or closed.
  virtual bool ReceiveTransportMessage(
      IpczDriver* driver,
      std::span<const uint8_t> bytes,
      std::span<const IpczDriverHandle> handles,
      IpczDriverHandle transport,
      OwnedDriverHandle envelope);
  virtual void ReceiveTransportError() {}
  virtual void OnTransportDeactivated() {}
  ~NodeMessageListener() override = default;
  virtual bool ReceiveMessage(NodeMessage& message);
  // True for ids without a handler: unknown kinds are ignored.
  virtual bool DispatchMessage(NodeMessage& message);

#define IPCZ_DECLARE_HANDLER(name) \
  virtual bool On##name(NodeMessage& message) { return false; }
  IPCZ_NODE_MESSAGE_KINDS(IPCZ_DECLARE_HANDLER)
#undef IPCZ_DECLARE_HANDLER
};

}  // namespace ipcz

#endif  // IPC_CORE_NODE_MESSAGE_LISTENER_H_
