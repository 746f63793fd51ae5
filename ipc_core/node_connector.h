// The short handshake that turns a fresh transport into a node link. One
// connector per connection listens on the transport until the other side's
// first message arrives, then builds the link and its shared memory,
// records the connection at the node and links the caller's initial portals
// over it. Which handshake runs depends on the node's type and the connect
// flags; the broker side of a referral is made when a referral request
// arrives on a link.
#ifndef IPC_CORE_NODE_CONNECTOR_H_
#define IPC_CORE_NODE_CONNECTOR_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <vector>

#include "ipc_core/link_transport.h"
#include "ipc_core/node.h"
#include "ipc_core/node_link.h"
#include "ipc_core/node_link_memory.h"
#include "ipc_core/node_message_listener.h"
#include "ipc_core/ref.h"
#include "ipc_core/router.h"

namespace ipcz {

// Connect flags.
inline constexpr uint32_t kConnectToBroker = 1;
inline constexpr uint32_t kConnectInheritBroker = 2;
inline constexpr uint32_t kConnectShareBroker = 4;
inline constexpr uint32_t kConnectAllocationDelegate = 8;

// What every handshake message carries as its protocol version.
inline constexpr uint32_t kProtocolVersion = 0;

class NodeConnector : public NodeMessageListener {
 public:
  using ConnectCallback = std::function<void(Ref<NodeLink>)>;

  // How many referrals from one referrer may wait for their referred node
  // to speak; past it the oldest waiting one fails.
  static constexpr size_t kMaxPendingReferralsPerLink = 8;

  // 0, 2 (the transport could not be activated or took no first message),
  // 3 (bad flags) or 8 (no primary buffer).
  static IpczResult Start(Ref<Node> node,
                          Ref<LinkTransport> transport,
                          uint32_t flags,
                          std::vector<Ref<Router>> waiting_routers,
                          ConnectCallback callback);

  // The broker side of a referral: waits on `transport` for the referred
  // node's hello.
  static bool AcceptReferral(Ref<Node> node,
                             uint64_t referral_id,
                             uint32_t referrer_portal_count,
                             Ref<NodeLink> referrer_link,
                             Ref<LinkTransport> transport,
                             NodeLinkMemory::PrimaryBuffer broker_buffer,
                             NodeLinkMemory::PrimaryBuffer referrer_buffer);

  // Sends the first message; false when the transport refused it.
  virtual bool Connect() = 0;

  // NodeMessageListener: a refused handshake message or a transport error
  // fails the handshake.
  void ReceiveTransportError() override;
  bool ReceiveMessage(NodeMessage& message) override;

 protected:
  NodeConnector(Ref<Node> node,
                Ref<LinkTransport> transport,
                uint32_t flags,
                std::vector<Ref<Router>> waiting_routers,
                ConnectCallback callback);
  ~NodeConnector() override;

  const Ref<Node>& node() const { return node_; }
  const Ref<LinkTransport>& transport() const { return transport_; }
  uint32_t flags() const { return flags_; }
  // The count given at construction: the peer's answer may be handled on
  // the I/O thread, binding and clearing the routers, before `Connect`
  // announces them.
  uint32_t num_waiting_routers() const { return num_waiting_routers_; }

  // True for the one caller that may finish or fail the handshake.
  bool TakeCompletion() { return !completed_.exchange(true); }

  bool ListenOnTransport();
  // Call after TakeCompletion.
  void Finish(const Node::Connection& connection, uint32_t remote_portal_count);
  // Does nothing once the handshake has finished or failed.
  void Fail();
  // Runs first when a handshake fails.
  virtual void OnFailure() {}
  bool Transmit(NodeMessage& message);

 private:
  void BindWaitingRouters(const Ref<NodeLink>& link,
                          uint32_t remote_portal_count);

  const Ref<Node> node_;
  const Ref<LinkTransport> transport_;
  const uint32_t flags_;
  std::vector<Ref<Router>> waiting_routers_;
  const uint32_t num_waiting_routers_;
  ConnectCallback callback_;
  std::atomic<bool> completed_{false};
};

}  // namespace ipcz

#endif  // IPC_CORE_NODE_CONNECTOR_H_
