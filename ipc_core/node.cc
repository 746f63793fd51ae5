/*
 * Keeps a node's table of links to other nodes and runs the introductions that add to it.
 * Connectors register finished links through RegisterConnection; a lookup for an unknown name goes
 * through FindOrRequestLink, which asks brokers and parks the callback until CompleteIntroduction
 * or HandleIntroductionRefused answers it. On a broker, HandleIntroductionRequest and
 * IntroduceNodes serve such requests by sending both nodes one end of a new transport. The tables
 * share lock_, which is released before callbacks run, since those may come back into the node and
 * base::Lock is not recursive. Losing the broker link shuts the node down.
 */
#include "ipc_core/node.h"

#include <string.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "base/check.h"
#include "ipc_core/link_transport.h"
#include "ipc_core/node_connector.h"
#include "ipc_core/node_link.h"
#include "ipc_core/node_link_memory.h"
#include "ipc_core/node_message.h"
#include "ipc_core/owned_driver_handle.h"
#include "ipc_core/router.h"

namespace ipcz {

namespace {

bool Contains(const uint32_t* ids, uint64_t count, uint32_t id) {
  return ids && std::find(ids, ids + count, id) != ids + count;
}

}  // namespace

// Copies at most options->size bytes over a zeroed record, so fields beyond a shorter caller's
// record read as 0 or null. A size of 16 sets 16 bytes and leaves the rest zero. A feature listed
// as both enabled and disabled stays off.
Node::Node(NodeType type, IpczDriver* driver, const CreateNodeOptions* options)
    : HandleObject(HandleObjectType::kNode), type_(type), driver_(driver) {
  memset(&options_, 0, sizeof(options_));
  if (options) {
    memcpy(&options_, options,
           std::min<uint64_t>(options->size, sizeof(options_)));
    if (Contains(options_.enabled_features, options_.num_enabled_features,
                 kIndependentIdAllocationFeatureId) &&
        !Contains(options_.disabled_features, options_.num_disabled_features,
                  kIndependentIdAllocationFeatureId)) {
      features_ |= kIndependentIdAllocation;
    }
  }
  options_.size = sizeof(options_);
  // The feature lists belong to the caller; only the flags are kept.
  options_.enabled_features = nullptr;
  options_.num_enabled_features = 0;
  options_.disabled_features = nullptr;
  options_.num_disabled_features = 0;
  // A broker names itself. A non-broker keeps the default name until RegisterConnection takes over
  // the one its broker assigned.
  if (type_ == NodeType::kBroker)
    assigned_name_ = MakeRandomName();
}

Node::~Node() = default;

IpczResult Node::Close() {
  Shutdown();
  return IPCZ_RESULT_OK;
}

// Makes one router per slot and keeps a second reference to each for the connector to link up
// later, so callers get handles before the handshake has ended. If Start fails, the handles are
// taken back, and the values still standing in the span must not be used.
IpczResult Node::ConnectNode(IpczDriverHandle transport,
                             uint32_t flags,
                             std::span<IpczHandle> initial_portals) {
  std::vector<Ref<Router>> routers;
  routers.reserve(initial_portals.size());
  for (IpczHandle& slot : initial_portals) {
    Ref<Router> router = MakeRef<Router>();
    routers.push_back(router);
    slot = HandleObject::ToHandle(std::move(router));
  }
  Ref<Node> self = Ref<Node>::Share(this);
  // A non-broker that cannot reach its broker has nothing left to do.
  NodeConnector::ConnectCallback callback = [self, flags](Ref<NodeLink> link) {
    if (!link && (flags & kConnectToBroker) &&
        self->type() == NodeType::kNonBroker) {
      self->Shutdown();
    }
  };
  const IpczResult result = NodeConnector::Start(
      self, MakeRef<LinkTransport>(OwnedDriverHandle(driver_, transport)),
      flags, std::move(routers), std::move(callback));
  if (result != IPCZ_RESULT_OK) {
    for (IpczHandle slot : initial_portals)
      HandleObject::TakeFromHandle(slot).reset();
  }
  return result;
}

NodeName Node::GetAssignedName() {
  base::AutoLock lock(lock_);
  return assigned_name_;
}

NodeName Node::MakeRandomName() {
  NodeName name;
  uint8_t bytes[16] = {};
  driver_->GenerateRandomBytes(sizeof(bytes), 0, nullptr, bytes);
  memcpy(&name.word0, bytes, 8);
  memcpy(&name.word1, bytes + 8, 8);
  return name;
}

// Moves the tables out under the lock and works on them after it, as Deactivate and the waiters
// may call back into the node. Pending introductions fail last: by then the broker links are gone,
// so a waiter that asks for a link again gets null instead of starting a new request.
void Node::Shutdown() {
  absl::flat_hash_map<NodeName, Connection, NameHash> connections;
  std::vector<BrokerLinkWaiter> waiters;
  {
    base::AutoLock lock(lock_);
    connections.swap(connections_);
    broker_link_.reset();
    waiters.swap(broker_link_waiters_);
    allocation_delegate_.reset();
    other_brokers_.clear();
    assigned_name_ = {};
  }
  for (auto& [name, connection] : connections)
    connection.link->Deactivate();
  FailPendingIntroductions();
}

void Node::AllocateSharedMemory(
    uint64_t size,
    const std::function<void(DriverSharedMemory)>& callback) {
  Ref<NodeLink> delegate;
  {
    base::AutoLock lock(lock_);
    delegate = allocation_delegate_;
  }
  // A delegate's grants are matched by a 32-bit size.
  if (delegate && size <= 0xffffffffu) {
    delegate->AskForMemory(static_cast<uint32_t>(size), callback);
    return;
  }
  callback(DriverSharedMemory::Allocate(driver_, size));
}

Ref<NodeLink> Node::GetBrokerLink() {
  base::AutoLock lock(lock_);
  return broker_link_;
}

void Node::SetAllocationDelegate(Ref<NodeLink> link) {
  base::AutoLock lock(lock_);
  allocation_delegate_ = std::move(link);
}

// Returns a copy, whose references keep the link and its broker alive even if the entry is removed
// once the lock is dropped.
std::optional<Node::Connection> Node::FindConnection(const NodeName& name) {
  base::AutoLock lock(lock_);
  auto it = connections_.find(name);
  if (it == connections_.end())
    return std::nullopt;
  return it->second;
}

Ref<NodeLink> Node::FindLink(const NodeName& name) {
  base::AutoLock lock(lock_);
  auto it = connections_.find(name);
  return it == connections_.end() ? nullptr : it->second.link;
}

// The name must be the link's remote node name, because RemoveConnection looks the old entry up by
// that; with another name the loop below would find the same entry again and again.
bool Node::RegisterConnection(const NodeName& name, Connection connection) {
  const Ref<NodeLink>& link = connection.link;
  // CHECK evaluates its argument in every build and ends the process on failure. The key is set
  // before the link enters the table, so whoever finds this entry by name gets a keyed link.
  CHECK(link->transport()->SetFrameKey(
            link->memory()->GetSharedRandomBytes()) == IPCZ_RESULT_OK);
  std::vector<BrokerLinkWaiter> waiters;
  {
    base::AutoLock lock(lock_);
    for (auto it = connections_.find(name); it != connections_.end();
         it = connections_.find(name)) {
      // RemoveConnection takes lock_ itself, so the lock is opened around it. The table can change
      // in that gap, which is why the loop looks the name up afresh; old keeps the link alive
      // after its entry is erased.
      Ref<NodeLink> old = it->second.link;
      base::AutoUnlock unlock(lock_);
      RemoveConnection(*old);
    }
    // Copied, not moved: link is a reference into connection and is still read below.
    connections_.emplace(name, connection);
    if (link->remote_node_type() == NodeType::kBroker) {
      if (type_ == NodeType::kBroker) {
        other_brokers_.emplace(name, link);
      } else {
        broker_link_ = link;
        assigned_name_ = link->local_node_name();
        waiters.swap(broker_link_waiters_);
      }
    }
  }
  for (BrokerLinkWaiter& waiter : waiters)
    waiter(link);
  return true;
}

// Does nothing if the table holds another link under the same name, so a late call for a replaced
// link leaves its successor alone.
void Node::RemoveConnection(NodeLink& link) {
  bool was_broker_link = false;
  std::vector<NodeName> pending;
  Connection removed;
  {
    base::AutoLock lock(lock_);
    auto it = connections_.find(link.remote_node_name());
    if (it == connections_.end() || it->second.link.get() != &link)
      return;
    // Moved out so that these references are dropped after the lock, and so that link, perhaps
    // owned by the table alone, lives to the end of the method.
    removed = std::move(it->second);
    connections_.erase(it);
    if (broker_link_.get() == &link) {
      broker_link_.reset();
      was_broker_link = true;
    } else if (link.remote_node_type() == NodeType::kBroker) {
      other_brokers_.erase(link.remote_node_name());
    }
    if (allocation_delegate_.get() == &link)
      allocation_delegate_.reset();
    for (const auto& [name, introduction] : pending_introductions_)
      pending.push_back(name);
  }
  link.Deactivate();
  if (was_broker_link) {
    Shutdown();
    return;
  }
  // The lost link counts as a refusal for each pending name; where it was not among the brokers
  // asked, nothing changes.
  for (const NodeName& name : pending)
    HandleIntroductionRefused(link, name);
}

// Ends in one of three ways: the link is known and the callback runs at once, nobody can be asked
// and it gets null at once, or it waits in pending_introductions_. Two calls for one unknown name
// send one round of requests; the second just adds its waiter.
void Node::FindOrRequestLink(const NodeName& name, LinkReadyCallback callback) {
  absl::InlinedVector<Ref<NodeLink>, 2> brokers;
  {
    base::AutoLock lock(lock_);
    if (auto it = connections_.find(name); it != connections_.end()) {
      Ref<NodeLink> link = it->second.link;
      base::AutoUnlock unlock(lock_);
      callback(std::move(link));
      return;
    }
    // A non-broker without a broker link falls to the second branch, where other_brokers_ is
    // empty, as RegisterConnection fills it on brokers alone.
    if (type_ == NodeType::kNonBroker && broker_link_) {
      brokers.push_back(broker_link_);
    } else {
      for (const auto& [broker_name, link] : other_brokers_)
        brokers.push_back(link);
    }
    if (!brokers.empty()) {
      auto [it, inserted] = pending_introductions_.try_emplace(name);
      if (inserted) {
        it->second = std::make_unique<PendingIntroduction>();
        for (const Ref<NodeLink>& broker : brokers)
          it->second->brokers.insert(broker->remote_node_name());
      }
      it->second->waiters.push_back(std::move(callback));
      if (!inserted)
        return;
    }
  }
  if (brokers.empty()) {
    callback(nullptr);
    return;
  }
  for (const Ref<NodeLink>& broker : brokers)
    broker->AskForIntroduction(name);
}

// RegisterConnection swaps the waiters out in the same locked section that sets broker_link_, so a
// waiter is either queued in time or sees the link here.
void Node::WhenBrokerLinkReady(BrokerLinkWaiter waiter) {
  Ref<NodeLink> broker;
  {
    base::AutoLock lock(lock_);
    if (!broker_link_) {
      broker_link_waiters_.push_back(std::move(waiter));
      return;
    }
    broker = broker_link_;
  }
  waiter(std::move(broker));
}

// When the target is unknown, this asks for it and starts over once the link is there, or refuses.
// The captured references keep node and requester alive until then.
void Node::HandleIntroductionRequest(NodeLink& from, const NodeName& for_node) {
  std::optional<Connection> target = FindConnection(for_node);
  if (!target) {
    FindOrRequestLink(for_node, [node = Ref<Node>::Share(this),
                                 requester = Ref<NodeLink>::Share(&from),
                                 for_node](Ref<NodeLink> link) {
      if (link)
        node->HandleIntroductionRequest(*requester, for_node);
      else
        requester->RefuseIntroduction(for_node);
    });
    return;
  }
  const bool requester_is_broker = from.remote_node_type() == NodeType::kBroker;
  const bool target_is_broker = target->link.get() == target->broker.get();
  if (requester_is_broker && target_is_broker)
    return;
  // The target was introduced by another broker. The two ends of a broker link have opposite
  // sides, so side B passes the request on and side A introduces; requests reaching both brokers
  // for one pair then end at a single place, where repeats can be caught.
  if (!target_is_broker && target->broker && !requester_is_broker &&
      target->broker->link_side() == LinkSide::kB) {
    NodeMessage message = NodeMessage::Build(
        *FindNodeMessageKind(node_message_id::kIndirectIntroductionRequest));
    message.Write<NodeName>(8, from.remote_node_name());
    message.Write<NodeName>(24, target->link->remote_node_name());
    target->broker->Transmit(message);
    return;
  }
  IntroduceNodes(from, *target->link);
}

// Gives both nodes a transport end, a handle to the same memory and the other's description; first
// becomes side A and second side B. The names are sorted for the key, so (a, b) and (b, a) count
// as one pair, and a call that meets a running one returns.
void Node::IntroduceNodes(NodeLink& first, NodeLink& second) {
  const NodeName a = first.remote_node_name();
  const NodeName b = second.remote_node_name();
  const std::pair<NodeName, NodeName> key =
      a < b ? std::pair(a, b) : std::pair(b, a);
  {
    base::AutoLock lock(lock_);
    if (!introductions_in_progress_.insert(key).second)
      return;
  }
  NodeLinkMemory::PrimaryBuffer buffer =
      NodeLinkMemory::AllocateMemory(driver_);
  DriverSharedMemory clone;
  if (buffer.memory.is_valid())
    clone = buffer.memory.Clone();
  if (clone.is_valid()) {
    auto [transport0, transport1] = LinkTransport::CreatePair(
        driver_, first.transport().get(), second.transport().get());
    first.SendIntroduction(b, LinkSide::kA, second.remote_node_type(),
                           second.remote_protocol_version(),
                           second.remote_features(), std::move(transport0),
                           std::move(clone));
    second.SendIntroduction(a, LinkSide::kB, first.remote_node_type(),
                            first.remote_protocol_version(),
                            first.remote_features(), std::move(transport1),
                            std::move(buffer.memory));
  }
  base::AutoLock lock(lock_);
  introductions_in_progress_.erase(key);
}

// The link is made inactive and activated only once it is in the table, so a handler run by its
// first message finds it by name. The sender is stored as the broker, which
// HandleIntroductionRequest reads later.
void Node::CompleteIntroduction(NodeLink& from,
                                const NodeName& name,
                                LinkSide side,
                                NodeType remote_type,
                                uint32_t remote_protocol_version,
                                uint64_t remote_features,
                                Ref<LinkTransport> transport,
                                Ref<NodeLinkMemory> memory) {
  Ref<NodeLink> link = NodeLink::Create(
      Ref<Node>::Share(this), side, from.local_node_name(), name, remote_type,
      remote_protocol_version, remote_features, std::move(transport),
      std::move(memory), /*activate=*/false);
  std::unique_ptr<PendingIntroduction> pending;
  {
    base::AutoLock lock(lock_);
    // The broker link may have gone since the introduction was sent; adding the link then would
    // revive a node that has been shut down.
    if (type_ == NodeType::kNonBroker && !broker_link_)
      return;
    if (!connections_
             .emplace(name, Connection{link, Ref<NodeLink>::Share(&from)})
             .second) {
      return;
    }
    if (auto it = pending_introductions_.find(name);
        it != pending_introductions_.end()) {
      pending = std::move(it->second);
      pending_introductions_.erase(it);
    }
  }
  link->Activate();
  if (pending) {
    for (LinkReadyCallback& waiter : pending->waiters)
      waiter(link);
  }
}

// Strikes one broker off. With brokers X and Y asked, X's refusal leaves the waiters in place and
// Y's then hands them null.
void Node::HandleIntroductionRefused(NodeLink& from, const NodeName& name) {
  std::unique_ptr<PendingIntroduction> pending;
  {
    base::AutoLock lock(lock_);
    auto it = pending_introductions_.find(name);
    if (it == pending_introductions_.end())
      return;
    it->second->brokers.erase(from.remote_node_name());
    if (!it->second->brokers.empty())
      return;
    pending = std::move(it->second);
    pending_introductions_.erase(it);
  }
  for (LinkReadyCallback& waiter : pending->waiters)
    waiter(nullptr);
}

// Introduces with second as side A when both are known. If second is unknown, first is told; if
// first is unknown it is requested, and on failure second is told instead.
bool Node::HandleIndirectIntroductionRequest(NodeLink& from,
                                             const NodeName& first,
                                             const NodeName& second) {
  if (std::optional<Connection> first_connection = FindConnection(first)) {
    if (std::optional<Connection> second_connection = FindConnection(second))
      IntroduceNodes(*second_connection->link, *first_connection->link);
    else
      first_connection->link->RefuseIntroduction(second);
    return true;
  }
  FindOrRequestLink(
      first, [node = Ref<Node>::Share(this), from = Ref<NodeLink>::Share(&from),
              first, second](Ref<NodeLink> link) {
        if (link) {
          node->HandleIndirectIntroductionRequest(*from, first, second);
        } else if (Ref<NodeLink> second_link = node->FindLink(second)) {
          second_link->RefuseIntroduction(first);
        }
      });
  return true;
}

// Swapped out before the waiters run, because a waiter may add a new entry and would upset the
// loop.
void Node::FailPendingIntroductions() {
  absl::flat_hash_map<NodeName, std::unique_ptr<PendingIntroduction>, NameHash>
      pending;
  {
    base::AutoLock lock(lock_);
    pending.swap(pending_introductions_);
  }
  for (auto& [name, introduction] : pending) {
    for (LinkReadyCallback& waiter : introduction->waiters)
      waiter(nullptr);
  }
}

// Turns a request naming its destination at offset 8 into a delivery naming the sender there, with
// the payload bytes copied and the driver objects moved. A request for an unknown node is dropped
// and still counts as handled.
bool Node::ForwardRelayRequest(const NodeName& sender, NodeMessage& message) {
  Ref<NodeLink> destination = FindLink(message.Read<NodeName>(8));
  if (!destination)
    return true;
  NodeMessage delivery = NodeMessage::Build(
      *FindNodeMessageKind(node_message_id::kRelayedDelivery));
  delivery.Write<NodeName>(8, sender);
  const NodeMessage::ArrayView bytes =
      message.GetArray(message.Read<uint32_t>(24));
  if (bytes.count) {
    const uint32_t offset = *delivery.AllocateArray(1, bytes.count);
    delivery.Write<uint32_t>(24, offset);
    memcpy(delivery.MutableArrayData(offset), bytes.data, bytes.count);
  }
  std::vector<OwnedDriverHandle> objects;
  for (size_t i = 0; i < message.num_driver_objects(); ++i)
    objects.push_back(message.TakeDriverObject(static_cast<uint32_t>(i)));
  const auto run = delivery.AppendDriverObjects(objects);
  delivery.Write<uint32_t>(32, run.first);
  delivery.Write<uint32_t>(36, run.second);
  destination->Transmit(delivery);
  return true;
}

// Lets the link to the node named at offset 8 unwrap the message, and drops it if there is no such
// link.
bool Node::DeliverRelayedMessage(NodeMessage& message) {
  Ref<NodeLink> source = FindLink(message.Read<NodeName>(8));
  if (!source)
    return true;
  return source->UnwrapRelayedDelivery(message);
}

}  // namespace ipcz
