/*
 * Runs the opening handshake of a link between two nodes, with one connector class per role. Start
 * checks the flags, picks the class, sends the first message through Connect and then listens; the
 * peer's answer reaches the class's handler through ReceiveMessage. A handler builds the link
 * memory, claims the handshake with TakeCompletion, creates the NodeLink and calls Finish, which
 * registers it and binds the waiting routers. An error before that claim goes to Fail instead. In
 * a referral the broker sits between two non-brokers: AcceptReferral listens for the referred
 * node, and OnReferredNodeHello answers both.
 */
#include "ipc_core/node_connector.h"

#include <algorithm>
#include <deque>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "base/logging.h"
#include "base/synchronization/lock.h"
#include "ipc_core/node_message_kind.h"
#include "ipc_core/remote_router_link.h"

namespace ipcz {

namespace {

namespace id = node_message_id;

// Record offsets of the handshake messages' fields.
namespace broker_welcome {
// A NodeName takes 16 bytes, which is why a name at 8 is followed by a field at 24, and one at 24
// by a field at 40.
constexpr uint32_t kBrokerName = 8, kAssignedName = 24, kVersion = 40,
                   kPortals = 44, kBuffer = 48, kFeatures = 56;
}
namespace non_broker_hello {  // also the referred node's hello
constexpr uint32_t kVersion = 8, kPortals = 12, kFeatures = 16;
}
namespace referral_welcome {
// The two feature fields stand 4 bytes apart although a mask has 64 bits: a field holds what
// WriteFeatureMask returns, and ReadFeatureMask follows it back to the mask.
constexpr uint32_t kAssignedName = 8, kBrokerName = 24, kReferrerName = 40,
                   kBrokerVersion = 56, kReferrerVersion = 60,
                   kReferrerPortals = 64, kBrokerBuffer = 68, kTransport = 72,
                   kReferrerBuffer = 76, kBrokerFeatures = 80,
                   kReferrerFeatures = 84;
}
namespace referral_admitted {
constexpr uint32_t kReferralId = 8, kVersion = 16, kPortals = 20, kName = 24,
                   kTransport = 40, kBuffer = 44, kFeatures = 48;
}
namespace referral_refused {
constexpr uint32_t kReferralId = 8;
}
namespace broker_to_broker_hello {
constexpr uint32_t kName = 8, kVersion = 24, kPortals = 28, kBuffer = 32,
                   kFeatures = 40;
}

NodeMessage BuildMessage(uint8_t message_id) {
  return NodeMessage::Build(*FindNodeMessageKind(message_id));
}

// A peer's primary buffer as this side maps it; empty when it cannot be.
DriverMapping MapPeerBuffer(NodeMessage& message, uint32_t field) {
  // Takes the object out of the message, so a field can be mapped once. The memory handle is a
  // temporary and ends here; the mapping is what the caller keeps.
  return DriverSharedMemory(message.TakeDriverObject(
                                message.Read<uint32_t>(field)))
      .Map();
}

Ref<LinkTransport> TakeTransport(NodeMessage& message, uint32_t field) {
  OwnedDriverHandle transport =
      message.TakeDriverObject(message.Read<uint32_t>(field));
  if (!transport.is_valid())
    return nullptr;
  return MakeRef<LinkTransport>(std::move(transport));
}

// The broker's end towards a non-broker. It chooses both names and provides the memory, so it can
// send its welcome without waiting for the other's hello.
class NodeConnectorForBroker : public NodeConnector {
 public:
  // Reads the names through this->node(), because the node parameter has already been moved into
  // the base class when these members are set.
  NodeConnectorForBroker(Ref<Node> node,
                         Ref<LinkTransport> transport,
                         uint32_t flags,
                         std::vector<Ref<Router>> routers,
                         ConnectCallback callback,
                         NodeLinkMemory::PrimaryBuffer link_memory)
      : NodeConnector(std::move(node), std::move(transport), flags,
                      std::move(routers), std::move(callback)),
        local_name_(this->node()->GetAssignedName()),
        remote_name_(this->node()->MakeRandomName()),
        link_memory_(std::move(link_memory)) {}

  // Sends the memory handle away but keeps the mapping, which OnNonBrokerHello turns into this
  // side's link memory.
  bool Connect() override {
    NodeMessage welcome = BuildMessage(id::kBrokerWelcome);
    welcome.Write(broker_welcome::kBrokerName, local_name_);
    welcome.Write(broker_welcome::kAssignedName, remote_name_);
    welcome.Write(broker_welcome::kVersion, kProtocolVersion);
    welcome.Write(broker_welcome::kPortals, num_waiting_routers());
    welcome.Write(broker_welcome::kBuffer,
                  welcome.AppendDriverObject(link_memory_.memory.TakeMemory()));
    welcome.Write(broker_welcome::kFeatures,
                  welcome.WriteFeatureMask(node()->features()));
    return Transmit(welcome);
  }

  // The link memory is built before TakeCompletion, so that a failure there leaves the handshake
  // unclaimed and the Fail that follows a false return can still report it.
  bool OnNonBrokerHello(NodeMessage& hello) override {
    const uint64_t features = hello.ReadFeatureMask(non_broker_hello::kFeatures);
    Ref<NodeLinkMemory> memory = NodeLinkMemory::Create(
        node(), LinkSide::kA, features, std::move(link_memory_.mapping));
    if (!memory || !TakeCompletion())
      return false;
    Ref<NodeLink> link = NodeLink::Create(
        node(), LinkSide::kA, local_name_, remote_name_, NodeType::kNonBroker,
        hello.Read<uint32_t>(non_broker_hello::kVersion), features,
        transport(), std::move(memory), /*activate=*/true);
    Finish({link, nullptr}, hello.Read<uint32_t>(non_broker_hello::kPortals));
    return true;
  }

 private:
  const NodeName local_name_;
  const NodeName remote_name_;
  NodeLinkMemory::PrimaryBuffer link_memory_;
};

// Learns both its own name and the broker's from the welcome, so the NodeLink cannot be made
// earlier.
class NodeConnectorForNonBroker : public NodeConnector {
 public:
  NodeConnectorForNonBroker(Ref<Node> node,
                           Ref<LinkTransport> transport,
                           uint32_t flags,
                           std::vector<Ref<Router>> routers,
                           ConnectCallback callback)
      : NodeConnector(std::move(node), std::move(transport), flags,
                      std::move(routers), std::move(callback)) {}

  bool Connect() override {
    NodeMessage hello = BuildMessage(id::kNonBrokerHello);
    hello.Write(non_broker_hello::kVersion, kProtocolVersion);
    hello.Write(non_broker_hello::kPortals, num_waiting_routers());
    hello.Write(non_broker_hello::kFeatures,
                hello.WriteFeatureMask(node()->features()));
    return Transmit(hello);
  }

  bool OnBrokerWelcome(NodeMessage& welcome) override {
    DriverMapping mapping = MapPeerBuffer(welcome, broker_welcome::kBuffer);
    if (!mapping.is_valid())
      return false;
    const uint64_t features = welcome.ReadFeatureMask(broker_welcome::kFeatures);
    // A buffer smaller than the primary buffer's layout gives no memory.
    Ref<NodeLinkMemory> memory = NodeLinkMemory::Create(
        node(), LinkSide::kB, features, std::move(mapping));
    if (!memory || !TakeCompletion())
      return false;
    Ref<NodeLink> link = NodeLink::Create(
        node(), LinkSide::kB,
        welcome.Read<NodeName>(broker_welcome::kAssignedName),
        welcome.Read<NodeName>(broker_welcome::kBrokerName), NodeType::kBroker,
        welcome.Read<uint32_t>(broker_welcome::kVersion), features,
        transport(), std::move(memory), /*activate=*/true);
    // Set before Finish, whose callbacks may already allocate memory and would otherwise miss the
    // delegate.
    if (flags() & kConnectAllocationDelegate)
      node()->SetAllocationDelegate(link);
    Finish({link, link}, welcome.Read<uint32_t>(broker_welcome::kPortals));
    return true;
  }
};

// Both brokers run this same class and send the same kind of hello, each with a buffer of its own,
// so the sides have to be worked out from the names.
class NodeConnectorForPeerBroker : public NodeConnector {
 public:
  NodeConnectorForPeerBroker(Ref<Node> node,
                             Ref<LinkTransport> transport,
                             uint32_t flags,
                             std::vector<Ref<Router>> routers,
                             ConnectCallback callback,
                             NodeLinkMemory::PrimaryBuffer link_memory)
      : NodeConnector(std::move(node), std::move(transport), flags,
                      std::move(routers), std::move(callback)),
        local_name_(this->node()->GetAssignedName()),
        link_memory_(std::move(link_memory)) {}

  bool Connect() override {
    NodeMessage hello = BuildMessage(id::kBrokerToBrokerHello);
    hello.Write(broker_to_broker_hello::kName, local_name_);
    hello.Write(broker_to_broker_hello::kVersion, kProtocolVersion);
    hello.Write(broker_to_broker_hello::kPortals, num_waiting_routers());
    hello.Write(broker_to_broker_hello::kBuffer,
                hello.AppendDriverObject(link_memory_.memory.TakeMemory()));
    hello.Write(broker_to_broker_hello::kFeatures,
                hello.WriteFeatureMask(node()->features()));
    return Transmit(hello);
  }

  // The two ends reach opposite answers from the same names. With names 5 and 9, the broker named
  // 9 sees 5 < 9 and takes side A; the other sees that 9 < 5 is false and takes side B.
  bool OnBrokerToBrokerHello(NodeMessage& hello) override {
    const NodeName remote_name =
        hello.Read<NodeName>(broker_to_broker_hello::kName);
    // Equal names would leave both brokers on one side.
    if (remote_name == local_name_)
      return false;
    // The broker with the larger name is side A, and its buffer is used.
    const LinkSide side =
        remote_name < local_name_ ? LinkSide::kA : LinkSide::kB;
    // Side A uses the mapping it already has, and side B maps the buffer from A's hello. B's own
    // mapping stays unused and goes away with the connector.
    DriverMapping mapping =
        side == LinkSide::kA
            ? std::move(link_memory_.mapping)
            : MapPeerBuffer(hello, broker_to_broker_hello::kBuffer);
    if (!mapping.is_valid())
      return false;
    const uint64_t features =
        hello.ReadFeatureMask(broker_to_broker_hello::kFeatures);
    Ref<NodeLinkMemory> memory =
        NodeLinkMemory::Create(node(), side, features, std::move(mapping));
    if (!memory || !TakeCompletion())
      return false;
    Ref<NodeLink> link = NodeLink::Create(
        node(), side, local_name_, remote_name, NodeType::kBroker,
        hello.Read<uint32_t>(broker_to_broker_hello::kVersion), features,
        transport(), std::move(memory), /*activate=*/true);
    Finish({link, link}, hello.Read<uint32_t>(broker_to_broker_hello::kPortals));
    return true;
  }

 private:
  const NodeName local_name_;
  NodeLinkMemory::PrimaryBuffer link_memory_;
};

// Has no transport of its own: the base gets null, and transport_to_refer_ is handed to the
// broker. That is why Start does not listen for this class and why Fail tests transport_.
class NodeConnectorForReferrer : public NodeConnector {
 public:
  NodeConnectorForReferrer(Ref<Node> node,
                           uint32_t flags,
                           std::vector<Ref<Router>> routers,
                           ConnectCallback callback,
                           Ref<LinkTransport> transport_to_refer,
                           Ref<NodeLink> broker_link)
      : NodeConnector(std::move(node), nullptr, flags, std::move(routers),
                      std::move(callback)),
        transport_to_refer_(std::move(transport_to_refer)),
        broker_link_(std::move(broker_link)) {}

  // May run twice. Without a broker link it parks itself and reports success, and the waiter calls
  // it again once the link is there. The lambdas hold self, which keeps the connector alive after
  // Start returns.
  bool Connect() override {
    Ref<NodeConnectorForReferrer> self = Ref<NodeConnectorForReferrer>::Share(this);
    if (!broker_link_) {
      node()->WhenBrokerLinkReady([self](Ref<NodeLink> broker_link) {
        self->broker_link_ = std::move(broker_link);
        self->Connect();
      });
      return true;
    }
    Ref<NodeLink> broker_link = broker_link_;
    broker_link->RequestReferral(
        std::move(transport_to_refer_), num_waiting_routers(),
        [self, broker_link](Ref<NodeLink> link, uint32_t remote_portals) {
          // Null stands for a failed referral; Fail then closes the waiting routers and runs the
          // callback with null.
          if (!link) {
            self->Fail();
            return;
          }
          if (self->TakeCompletion())
            self->Finish({link, broker_link}, remote_portals);
        });
    return true;
  }

 private:
  Ref<LinkTransport> transport_to_refer_;
  Ref<NodeLink> broker_link_;
};

// Speaks first to a broker it knows only by its transport, and gets two links out of one welcome:
// to the broker over this transport, and to the referrer over a new one.
class NodeConnectorForReferredNode : public NodeConnector {
 public:
  NodeConnectorForReferredNode(Ref<Node> node,
                              Ref<LinkTransport> transport,
                              uint32_t flags,
                              std::vector<Ref<Router>> routers,
                              ConnectCallback callback)
      : NodeConnector(std::move(node), std::move(transport), flags,
                      std::move(routers), std::move(callback)) {}

  bool Connect() override {
    NodeMessage hello = BuildMessage(id::kReferredNodeHello);
    hello.Write(non_broker_hello::kVersion, kProtocolVersion);
    hello.Write(non_broker_hello::kPortals, num_waiting_routers());
    hello.Write(non_broker_hello::kFeatures,
                hello.WriteFeatureMask(node()->features()));
    return Transmit(hello);
  }

  bool OnReferralWelcome(NodeMessage& welcome) override {
    namespace f = referral_welcome;
    DriverMapping broker_mapping = MapPeerBuffer(welcome, f::kBrokerBuffer);
    DriverMapping referrer_mapping = MapPeerBuffer(welcome, f::kReferrerBuffer);
    Ref<LinkTransport> referrer_transport = TakeTransport(welcome, f::kTransport);
    // The objects taken from the message are tested before anything is registered, so an invalid
    // one leaves the node's tables as they were.
    if (!broker_mapping.is_valid() || !referrer_mapping.is_valid() ||
        !referrer_transport) {
      return false;
    }
    const uint64_t broker_features = welcome.ReadFeatureMask(f::kBrokerFeatures);
    const uint64_t referrer_features =
        welcome.ReadFeatureMask(f::kReferrerFeatures);
    Ref<NodeLinkMemory> broker_memory = NodeLinkMemory::Create(
        node(), LinkSide::kB, broker_features, std::move(broker_mapping));
    Ref<NodeLinkMemory> referrer_memory = NodeLinkMemory::Create(
        node(), LinkSide::kB, referrer_features, std::move(referrer_mapping));
    if (!broker_memory || !referrer_memory || !TakeCompletion())
      return false;

    const NodeName assigned_name = welcome.Read<NodeName>(f::kAssignedName);
    const NodeName broker_name = welcome.Read<NodeName>(f::kBrokerName);
    Ref<NodeLink> broker_link = NodeLink::Create(
        node(), LinkSide::kB, assigned_name, broker_name, NodeType::kBroker,
        kProtocolVersion, broker_features, transport(),
        std::move(broker_memory), /*activate=*/true);
    if (flags() & kConnectAllocationDelegate)
      node()->SetAllocationDelegate(broker_link);
    // The broker comes first: registering it gives the node its assigned name and its broker link
    // before the referrer's link is added.
    node()->RegisterConnection(broker_name, {broker_link, broker_link});

    // Left inactive until Finish has registered it and bound the routers, so parcels sent by the
    // referrer do not arrive before their sublinks exist.
    Ref<NodeLink> referrer_link = NodeLink::Create(
        node(), LinkSide::kB, assigned_name,
        welcome.Read<NodeName>(f::kReferrerName), NodeType::kNonBroker,
        kProtocolVersion, referrer_features, std::move(referrer_transport),
        std::move(referrer_memory), /*activate=*/false);
    Finish({referrer_link, broker_link},
           welcome.Read<uint32_t>(f::kReferrerPortals));
    referrer_link->Activate();
    return true;
  }
};

class NodeConnectorForReferral;

// The referrals of each referrer link still waiting for their referred
// node's hello, oldest first. A referred node that never speaks would
// otherwise keep its names, buffers and transport for ever.
class PendingReferrals {
 public:
  static PendingReferrals& Get() {
    // Never destroyed: referrals may still end while the process exits.
    static PendingReferrals* const instance = new PendingReferrals();
    return *instance;
  }

  // The oldest referral of the same referrer when the bound is passed.
  Ref<NodeConnectorForReferral> Add(NodeLink* referrer,
                                    Ref<NodeConnectorForReferral> referral) {
    // Adds first and counts after, so with a bound of N the addition of number N + 1 pushes out
    // the first. The caller must fail the returned referral itself, outside this lock, because its
    // OnFailure calls Remove, which takes the same lock.
    base::AutoLock lock(lock_);
    auto& waiting = waiting_[referrer];
    waiting.push_back(std::move(referral));
    if (waiting.size() <= NodeConnector::kMaxPendingReferralsPerLink)
      return nullptr;
    Ref<NodeConnectorForReferral> oldest = std::move(waiting.front());
    waiting.pop_front();
    return oldest;
  }

  // The referral may be gone already, when Add has pushed it out, so a miss is normal.
  void Remove(NodeLink* referrer, NodeConnectorForReferral* referral) {
    Ref<NodeConnectorForReferral> removed;  // dropped after unlocking
    base::AutoLock lock(lock_);
    auto it = waiting_.find(referrer);
    if (it == waiting_.end())
      return;
    auto& waiting = it->second;
    auto found = std::find_if(waiting.begin(), waiting.end(),
                              [referral](const auto& r) {
                                return r.get() == referral;
                              });
    if (found != waiting.end()) {
      removed = std::move(*found);
      waiting.erase(found);
    }
    // An emptied entry must go: the key is a bare pointer, kept valid by the referrals in the
    // queue, which hold references to the referrer link.
    if (waiting.empty())
      waiting_.erase(it);
  }

 private:
  base::Lock lock_;
  absl::flat_hash_map<NodeLink*, std::deque<Ref<NodeConnectorForReferral>>>
      waiting_;
};

// The broker's end of a referral. The base gets no flags, routers or callback, since the portals
// belong to the referrer and the referred node; Finish then merely registers the link.
class NodeConnectorForReferral : public NodeConnector {
 public:
  NodeConnectorForReferral(Ref<Node> node,
                           Ref<LinkTransport> transport,
                           uint64_t referral_id,
                           uint32_t referrer_portal_count,
                           Ref<NodeLink> referrer_link,
                           NodeLinkMemory::PrimaryBuffer link_memory,
                           NodeLinkMemory::PrimaryBuffer peer_link_memory)
      : NodeConnector(std::move(node), std::move(transport), 0, {}, nullptr),
        referral_id_(referral_id),
        referrer_portal_count_(referrer_portal_count),
        referrer_link_(std::move(referrer_link)),
        local_name_(this->node()->GetAssignedName()),
        remote_name_(this->node()->MakeRandomName()),
        link_memory_(std::move(link_memory)),
        peer_link_memory_(std::move(peer_link_memory)) {}

  NodeLink* referrer_link() const { return referrer_link_.get(); }
  uint64_t referral_id() const { return referral_id_; }

  // The referred node speaks first, so there is nothing to send yet; AcceptReferral goes straight
  // to listening.
  bool Connect() override { return true; }

  // Answers both nodes from one hello. The welcome goes out before Finish makes the link findable,
  // since other code could then send over it and the referred node must get the welcome first. The
  // referrer is told last, when this broker already knows the new node by name.
  bool OnReferredNodeHello(NodeMessage& hello) override {
    const uint64_t features = hello.ReadFeatureMask(non_broker_hello::kFeatures);
    Ref<NodeLinkMemory> memory = NodeLinkMemory::Create(
        node(), LinkSide::kA, features, std::move(link_memory_.mapping));
    if (!memory || !TakeCompletion())
      return false;
    PendingReferrals::Get().Remove(referrer_link_.get(), this);
    Ref<NodeLink> link = NodeLink::Create(
        node(), LinkSide::kA, local_name_, remote_name_, NodeType::kNonBroker,
        kProtocolVersion, features, transport(), std::move(memory),
        /*activate=*/true);
    // End 0 for the referrer, end 1 for the referred node.
    auto [for_referrer, for_referred] = LinkTransport::CreatePair(
        node()->driver(), referrer_link_->transport().get(), transport().get());

    {
      namespace f = referral_welcome;
      NodeMessage welcome = BuildMessage(id::kReferralWelcome);
      welcome.Write(f::kAssignedName, remote_name_);
      welcome.Write(f::kBrokerName, local_name_);
      welcome.Write(f::kReferrerName, referrer_link_->remote_node_name());
      welcome.Write(f::kBrokerVersion, kProtocolVersion);
      welcome.Write(f::kReferrerVersion,
                    referrer_link_->remote_protocol_version());
      // The portal counts cross over: the referred node learns the referrer's here, and the
      // referrer learns the other from the hello's count in the admitted message.
      welcome.Write(f::kReferrerPortals, referrer_portal_count_);
      welcome.Write(f::kBrokerBuffer, welcome.AppendDriverObject(
                                          link_memory_.memory.TakeMemory()));
      welcome.Write(f::kTransport, welcome.AppendDriverObject(
                                       for_referred->TakeDriverTransport()));
      // A clone, because the same memory has to go to both ends; the original handle is spent on
      // the admitted message below.
      welcome.Write(f::kReferrerBuffer,
                    welcome.AppendDriverObject(
                        peer_link_memory_.memory.Clone().TakeMemory()));
      welcome.Write(f::kBrokerFeatures,
                    welcome.WriteFeatureMask(node()->features()));
      welcome.Write(f::kReferrerFeatures,
                    welcome.WriteFeatureMask(referrer_link_->remote_features()));
      link->Transmit(welcome);
    }
    Finish({link, nullptr}, 0);
    {
      namespace f = referral_admitted;
      NodeMessage admitted = BuildMessage(id::kReferralAdmitted);
      admitted.Write(f::kReferralId, referral_id_);
      admitted.Write(f::kVersion,
                     hello.Read<uint32_t>(non_broker_hello::kVersion));
      admitted.Write(f::kPortals,
                     hello.Read<uint32_t>(non_broker_hello::kPortals));
      admitted.Write(f::kName, remote_name_);
      admitted.Write(f::kTransport, admitted.AppendDriverObject(
                                        for_referrer->TakeDriverTransport()));
      admitted.Write(f::kBuffer, admitted.AppendDriverObject(
                                     peer_link_memory_.memory.TakeMemory()));
      admitted.Write(f::kFeatures,
                     admitted.WriteFeatureMask(link->remote_features()));
      referrer_link_->Transmit(admitted);
    }
    return true;
  }

  // Tells the referrer before the handshake fails.
  void OnFailure() override {
    // Fail calls this only after claiming the completion, which OnReferredNodeHello must claim too
    // before it admits, so the referrer gets one answer, not both.
    PendingReferrals::Get().Remove(referrer_link_.get(), this);
    NodeMessage refused = BuildMessage(id::kReferralRefused);
    refused.Write(referral_refused::kReferralId, referral_id_);
    referrer_link_->Transmit(refused);
  }

 private:
  const uint64_t referral_id_;
  const uint32_t referrer_portal_count_;
  const Ref<NodeLink> referrer_link_;
  const NodeName local_name_;
  const NodeName remote_name_;
  NodeLinkMemory::PrimaryBuffer link_memory_;
  // Memory for the link between the two non-brokers. This node passes on handles to it and leaves
  // its mapping alone.
  NodeLinkMemory::PrimaryBuffer peer_link_memory_;
};

}  // namespace

// The count is read from waiting_routers_, as the parameter is empty after the move. Members are
// set in the order of their declaration, so waiting_routers_ has to be declared before
// num_waiting_routers_.
NodeConnector::NodeConnector(Ref<Node> node,
                             Ref<LinkTransport> transport,
                             uint32_t flags,
                             std::vector<Ref<Router>> waiting_routers,
                             ConnectCallback callback)
    : node_(std::move(node)),
      transport_(std::move(transport)),
      flags_(flags),
      waiting_routers_(std::move(waiting_routers)),
      num_waiting_routers_(static_cast<uint32_t>(waiting_routers_.size())),
      callback_(std::move(callback)) {}

NodeConnector::~NodeConnector() = default;

IpczResult NodeConnector::Start(Ref<Node> node,
                                Ref<LinkTransport> transport,
                                uint32_t flags,
                                std::vector<Ref<Router>> routers,
                                ConnectCallback callback) {
  Ref<NodeLink> broker_link = node->GetBrokerLink();
  const bool is_broker = node->type() == NodeType::kBroker;
  const bool to_broker = flags & kConnectToBroker;
  const bool inherit = flags & kConnectInheritBroker;
  const bool share = flags & kConnectShareBroker;
  // What passes is a broker with none of these flags or with kConnectToBroker alone, and a
  // non-broker with exactly one of the three.
  if ((share && (to_broker || inherit || is_broker)) ||
      (inherit && (is_broker || to_broker)) ||
      (!is_broker && !to_broker && !inherit && !share)) {
    return IPCZ_RESULT_INVALID_ARGUMENT;
  }

  Ref<NodeConnector> connector;
  if (!is_broker) {
    if (to_broker) {
      connector = MakeRef<NodeConnectorForNonBroker>(
          node, std::move(transport), flags, std::move(routers),
          std::move(callback));
    } else if (share) {
      connector = MakeRef<NodeConnectorForReferrer>(
          node, flags, std::move(routers), std::move(callback),
          std::move(transport), std::move(broker_link));
    } else {
      connector = MakeRef<NodeConnectorForReferredNode>(
          node, std::move(transport), flags, std::move(routers),
          std::move(callback));
    }
  } else {
    // Brokers bring the memory for the link, so a failed allocation ends the call before the peer
    // has heard anything.
    NodeLinkMemory::PrimaryBuffer buffer =
        NodeLinkMemory::AllocateMemory(node->driver());
    if (!buffer.mapping.is_valid())
      return IPCZ_RESULT_RESOURCE_EXHAUSTED;
    if (to_broker) {
      connector = MakeRef<NodeConnectorForPeerBroker>(
          node, std::move(transport), flags, std::move(routers),
          std::move(callback), std::move(buffer));
    } else {
      connector = MakeRef<NodeConnectorForBroker>(
          node, std::move(transport), flags, std::move(routers),
          std::move(callback), std::move(buffer));
    }
  }

  // The first message goes out before the transport is read: the peer's
  // answer may be handled at once on the I/O thread and finish the
  // handshake, and whatever the new link sends then must not reach the peer
  // ahead of it (a peer refuses anything else first).
  if (!connector->Connect())
    return IPCZ_RESULT_UNKNOWN;
  // With share the transport belongs to the request made to the broker, and the answer comes over
  // the broker link instead.
  if (!share && !connector->ListenOnTransport())
    return IPCZ_RESULT_UNKNOWN;
  return IPCZ_RESULT_OK;
}

bool NodeConnector::AcceptReferral(
    Ref<Node> node,
    uint64_t referral_id,
    uint32_t referrer_portal_count,
    Ref<NodeLink> referrer_link,
    Ref<LinkTransport> transport,
    NodeLinkMemory::PrimaryBuffer broker_buffer,
    NodeLinkMemory::PrimaryBuffer referrer_buffer) {
  // Taken before the move below empties referrer_link; the new referral's own reference keeps the
  // pointer valid.
  NodeLink* const referrer = referrer_link.get();
  auto referral = MakeRef<NodeConnectorForReferral>(
      std::move(node), std::move(transport), referral_id,
      referrer_portal_count, std::move(referrer_link),
      std::move(broker_buffer), std::move(referrer_buffer));
  // Listed before listening, because the hello may be handled on another thread at once: a Remove
  // that ran before Add would leave the referral in the list after it had finished.
  if (Ref<NodeConnectorForReferral> oldest =
          PendingReferrals::Get().Add(referrer, referral)) {
    LOG(ERROR) << "Referral " << oldest->referral_id() << " from "
               << referrer->remote_node_name().ToString()
               << " failed: its node never spoke while "
               << kMaxPendingReferralsPerLink
               << " newer referrals came from the same referrer";
    oldest->Fail();
  }
  return referral->ListenOnTransport();
}

// The listener is set before Activate, since messages may come in as soon as the transport is
// active. On failure Fail has run by the time this returns, so callers need only pass the result
// on.
bool NodeConnector::ListenOnTransport() {
  transport_->set_listener(Ref<NodeMessageListener>::Share(this));
  if (transport_->Activate() != IPCZ_RESULT_OK) {
    Fail();
    return false;
  }
  return true;
}

// Not for the referrer's connector, whose transport_ is null.
bool NodeConnector::Transmit(NodeMessage& message) {
  return transport_->Transmit(message) == IPCZ_RESULT_OK;
}

// Call it after TakeCompletion has returned true. The link is registered first so that the
// callback can look it up; the routers are bound last, so during the callback the initial portals
// are not yet linked.
void NodeConnector::Finish(const Node::Connection& connection,
                           uint32_t remote_portal_count) {
  node_->RegisterConnection(connection.link->remote_node_name(), connection);
  if (callback_)
    callback_(connection.link);
  BindWaitingRouters(connection.link, remote_portal_count);
}

// Pairs routers by position: number i here uses sublink i, as does number i on the peer. With 3
// routers here and a remote count of 2, routers 0 and 1 are linked and router 2 sees its peer
// closed with length 0. A null link gives a linked count of 0, so the whole list is closed.
void NodeConnector::BindWaitingRouters(const Ref<NodeLink>& link,
                                       uint32_t remote_portal_count) {
  const size_t linked =
      link ? std::min<size_t>(waiting_routers_.size(), remote_portal_count)
           : 0;
  for (size_t i = 0; i < linked; ++i) {
    Ref<RemoteRouterLink> remote = link->BindSublink(
        i, link->memory()->GetInitialRouterLinkState(i), LinkType::kCentral,
        link->link_side(), waiting_routers_[i]);
    // BindSublink may give no link; the router is then told of a disconnect, as it would otherwise
    // wait for a link that does not come.
    if (remote)
      waiting_routers_[i]->AttachOutwardLink(std::move(remote));
    else
      waiting_routers_[i]->OnRouteDisconnected(LinkType::kCentral);
  }
  for (size_t i = linked; i < waiting_routers_.size(); ++i)
    waiting_routers_[i]->OnRouteClosed(LinkType::kCentral, 0);
  waiting_routers_.clear();
}

// Does nothing once the handshake has been claimed, so a transport error after success, or a
// second failure, neither runs the callback again nor touches the routers.
void NodeConnector::Fail() {
  if (!TakeCompletion())
    return;
  OnFailure();
  if (callback_)
    callback_(nullptr);
  BindWaitingRouters(nullptr, 0);
  if (transport_)
    transport_->Deactivate();
}

void NodeConnector::ReceiveTransportError() {
  Fail();
}

bool NodeConnector::ReceiveMessage(NodeMessage& message) {
  // A handler's false ends the handshake here, which is why handlers return it without calling
  // Fail themselves.
  if (DispatchMessage(message))
    return true;
  Fail();
  return false;
}

}  // namespace ipcz
