/*
 * Carries messages between this node and one remote node, and routes what arrives to the routers
 * bound to its sublinks, to the node or to the link's shared memory. The senders build a message
 * with fields at fixed offsets and pass it to Transmit, which uses the link's own transport or
 * asks the broker to relay; the On... handlers read the same offsets back and return false to
 * refuse a message. Requests that expect an answer store a callback first and the matching reply
 * handler takes it out again. One lock guards the sublinks, callbacks, held parcels and activation
 * state, and calls into routers and callbacks are made after it is released.
 */
#include "ipc_core/node_link.h"

#include <string.h>

#include <utility>

#include "base/check.h"
#include "base/logging.h"
#include "base/time/time.h"
#include "ipc_core/node_connector.h"
#include "ipc_core/node_link_memory.h"
#include "ipc_core/node_message_kind.h"
#include "ipc_core/parcel.h"
#include "ipc_core/remote_router_link.h"
#include "ipc_core/router.h"

namespace ipcz {

namespace {

// Dereferences the lookup result without a check, so `id` must be a known message id. Most callers
// pass a constant; UnwrapRelayedDelivery compares the received id with two constants before it
// comes here.
const NodeMessageKind& Kind(uint8_t id) {
  return *FindNodeMessageKind(id);
}

// A driver object of a received message as shared memory, mapped; both
// members empty when either fails.
struct MappedMemory {
  DriverSharedMemory memory;
  DriverMapping mapping;
};

// `field` is the offset of the object's index in the message, not the index itself. The handle is
// moved out of the message, so each object can be fetched this way once.
MappedMemory MapReceivedMemory(NodeMessage& message, uint32_t field) {
  MappedMemory result;
  OwnedDriverHandle handle =
      message.TakeDriverObject(message.Read<uint32_t>(field));
  if (!handle.is_valid())
    return result;
  result.memory = DriverSharedMemory(std::move(handle));
  // Callers test `mapping`, since it is valid only when the handle, the memory and the map step
  // all worked. They go on to keep just the mapping; `memory` is dropped along with the result.
  if (result.memory.is_valid())
    result.mapping = result.memory.Map();
  return result;
}

}  // namespace

// static
int64_t RetiredSublinkSet::Now() {
  // Microseconds times 1000 gives nanoseconds: 5 ms of ticks is 5000 microseconds and returns
  // 5000000. TimeTicks is monotonic, so changes to the wall clock don't disturb the window
  // comparison in MaybeRotate.
  return (base::TimeTicks::Now() - base::TimeTicks()).InMicroseconds() * 1000;
}

RetiredSublinkSet::RetiredSublinkSet(int64_t now) : last_rotation_(now) {}

// Ids are kept in two generations so that expiry needs no timestamp per id. An id enters `newer_`,
// moves to `older_` at one rotation and is dropped at the next, so it is remembered for at least
// one full window. With a window of 10 and the last rotation at 0, an id inserted at 4 moves at
// 11, is still found at 21 (21 - 11 is not above 10) and goes at 22.
void RetiredSublinkSet::MaybeRotate(int64_t now) {
  if ((older_.empty() && newer_.empty()) ||
      now - last_rotation_ <= kRetiredSublinkWindow) {
    return;
  }
  older_.clear();
  // `older_` was just emptied, so the swap both ages the newer ids and leaves `newer_` empty.
  // Without the clear before it, expired ids would come back as new ones.
  older_.swap(newer_);
  last_rotation_ = now;
}

// Not a pure query: it may rotate first, so expiry advances on lookups as well as inserts. There
// is no timer, and ids stay past their window while nobody calls.
bool RetiredSublinkSet::Contains(SublinkId id, int64_t now) {
  MaybeRotate(now);
  return newer_.contains(id) || older_.contains(id);
}

void RetiredSublinkSet::Insert(SublinkId id, int64_t now) {
  MaybeRotate(now);
  newer_.insert(id);
}

void RetiredSublinkSet::Clear(int64_t now) {
  older_.clear();
  newer_.clear();
  last_rotation_ = now;
}

// static
Ref<NodeLink> NodeLink::Create(Ref<Node> node,
                               LinkSide link_side,
                               const NodeName& local_name,
                               const NodeName& remote_name,
                               NodeType remote_node_type,
                               uint32_t remote_protocol_version,
                               uint64_t remote_features,
                               Ref<LinkTransport> transport,
                               Ref<NodeLinkMemory> memory,
                               bool activate) {
  // The link is born kActive when `activate` is set, but this path only attaches it and does not
  // start the transport, unlike Activate. It therefore suits a transport that is already running;
  // for one that is not, pass false and call Activate later.
  Ref<NodeLink> link = Ref<NodeLink>::Adopt(new NodeLink(
      std::move(node), link_side, local_name, remote_name, remote_node_type,
      remote_protocol_version, remote_features, std::move(transport),
      std::move(memory),
      activate ? ActivationState::kActive : ActivationState::kInactive));
  if (activate)
    link->AttachToTransportAndMemory();
  return link;
}

// `available_features_` keeps the bits both sides have: remote 0b0110 and local 0b0011 give
// 0b0010. It reads `node_`, not the parameter, which has been moved from by then, so `node_` must
// stay declared ahead of it.
NodeLink::NodeLink(Ref<Node> node,
                   LinkSide link_side,
                   const NodeName& local_name,
                   const NodeName& remote_name,
                   NodeType remote_node_type,
                   uint32_t remote_protocol_version,
                   uint64_t remote_features,
                   Ref<LinkTransport> transport,
                   Ref<NodeLinkMemory> memory,
                   ActivationState state)
    : node_(std::move(node)),
      link_side_(link_side),
      local_node_name_(local_name),
      remote_node_name_(remote_name),
      remote_node_type_(remote_node_type),
      remote_protocol_version_(remote_protocol_version),
      remote_features_(remote_features),
      available_features_(remote_features & node_->features()),
      transport_(std::move(transport)),
      memory_(std::move(memory)),
      activation_state_(state),
      retired_sublinks_(RetiredSublinkSet::Now()) {}

NodeLink::~NodeLink() {
  base::AutoLock lock(lock_);
  // The owner deactivates a link before letting it go.
  CHECK(activation_state_ != ActivationState::kActive);
}

// A snapshot: the state may change as soon as the lock is released. Code that must act on the
// state, such as BindSublink, checks it while holding the lock itself.
NodeLink::ActivationState NodeLink::activation_state() {
  base::AutoLock lock(lock_);
  return activation_state_;
}

// Hands the transport and the memory a reference to this link, while the link holds references to
// both. Deactivate takes the memory's one back with SetNodeLink(nullptr).
void NodeLink::AttachToTransportAndMemory() {
  transport_->set_listener(Ref<NodeMessageListener>::Share(this));
  memory_->SetNodeLink(Ref<BlockBufferSharer>::Share(this));
}

void NodeLink::Activate() {
  // Attaching comes before the transport starts so that the first message finds its listener, and
  // the state is set in between so that its handler sees an active link.
  AttachToTransportAndMemory();
  {
    base::AutoLock lock(lock_);
    activation_state_ = ActivationState::kActive;
  }
  transport_->Activate();
}

// Has an effect once, and only on an active link: the state changes under the lock, so a second or
// concurrent caller returns early. A link that was never activated is left as it is.
void NodeLink::Deactivate() {
  {
    base::AutoLock lock(lock_);
    if (activation_state_ != ActivationState::kActive)
      return;
    // Set before OnLinkFailure empties the sublinks. From here BindSublink refuses, so no router
    // can be bound after the sweep and miss its OnLinkLost call.
    activation_state_ = ActivationState::kDeactivated;
  }
  OnLinkFailure();
  transport_->Deactivate();
  memory_->SetNodeLink(nullptr);
}

void NodeLink::ReceiveTransportError() {
  OnLinkFailure();
}

// Reached from a transport error and from Deactivate, so it may run twice; the second run finds
// the swapped maps empty unless something was added in between, and does not notify the same
// routers or referral callbacks again.
void NodeLink::OnLinkFailure() {
  // The contents are swapped into locals so that routers and callbacks run without the lock. They
  // may call back into this link, for example to UnbindSublink, which takes the same non-recursive
  // lock. The parcels and groups are also destroyed after it is released.
  absl::flat_hash_map<SublinkId, Sublink> sublinks;
  absl::flat_hash_map<SublinkId, std::vector<std::unique_ptr<Parcel>>> held;
  absl::flat_hash_map<ParcelKey, std::unique_ptr<SubparcelGroup>> groups;
  absl::flat_hash_map<uint64_t, ReferralCallback> referrals;
  {
    base::AutoLock lock(lock_);
    sublinks.swap(sublinks_);
    retired_sublinks_.Clear(RetiredSublinkSet::Now());
    held.swap(held_parcels_);
    num_held_parcels_ = 0;
    held_parcel_bytes_ = 0;
    groups.swap(subparcel_groups_);
    // Takes off what the removed groups had counted instead of zeroing the total: groups of 300
    // and 200 bytes lower it by 500.
    for (const auto& [key, group] : groups)
      pending_piece_bytes_ -= group->bytes;
    referrals.swap(referrals_);
  }
  for (auto& [id, sublink] : sublinks)
    sublink.router->OnLinkLost(*sublink.link);
  // A null link and zero portals is how a referral callback learns of failure; OnReferralRefused
  // reports it in the same way.
  for (auto& [id, callback] : referrals)
    callback(nullptr, 0);
  node_->RemoveConnection(*this);
  memory_->DropPendingWaits();
}

// Returns null when the link is deactivated or the sublink is already bound; an existing binding
// is not replaced. Binding on a link that is not yet active is allowed, which lets routers be
// bound before the first message is read.
Ref<RemoteRouterLink> NodeLink::BindSublink(
    SublinkId sublink,
    FragmentRef<RouterLinkState> link_state,
    LinkType type,
    LinkSide side,
    Ref<Router> router) {
  // Created before the lock is taken, so on refusal the unused link is also destroyed after the
  // lock is released.
  Ref<RemoteRouterLink> link = RemoteRouterLink::Create(
      Ref<NodeLink>::Share(this), sublink, std::move(link_state), type, side);
  base::AutoLock lock(lock_);
  if (activation_state_ == ActivationState::kDeactivated ||
      sublinks_.contains(sublink)) {
    return nullptr;
  }
  sublinks_.emplace(sublink, Sublink{link, std::move(router)});
  return link;
}

void NodeLink::UnbindSublink(SublinkId sublink) {
  // Declared ahead of the lock, so it is destroyed after it: dropping the last reference to a
  // router or its link may run code that needs this lock.
  Sublink dropped;
  base::AutoLock lock(lock_);
  if (auto it = sublinks_.find(sublink); it != sublinks_.end()) {
    dropped = std::move(it->second);
    sublinks_.erase(it);
  }
  // Recorded even when the sublink was not bound, so that an id given up here is known as retired
  // for at least the window.
  retired_sublinks_.Insert(sublink, RetiredSublinkSet::Now());
}

// Returns a copy that holds its own references. The router and link stay alive for the caller even
// if another thread unbinds the sublink meanwhile.
std::optional<NodeLink::Sublink> NodeLink::LookUpSublink(SublinkId sublink) {
  base::AutoLock lock(lock_);
  auto it = sublinks_.find(sublink);
  if (it == sublinks_.end())
    return std::nullopt;
  return it->second;
}

Ref<Router> NodeLink::LookUpRouter(SublinkId sublink) {
  base::AutoLock lock(lock_);
  auto it = sublinks_.find(sublink);
  return it == sublinks_.end() ? nullptr : it->second.router;
}

// Tries the link's own transport, then a relay through the broker addressed to this link's remote
// node. With no broker link the message is dropped, and the caller is not told. A relayed message
// loses its driver objects to the wrapper, so don't reuse it after this call.
void NodeLink::Transmit(NodeMessage& message) {
  if (message.CanTransmitOn(transport_->driver_transport())) {
    TransmitDirect(message);
    return;
  }
  if (Ref<NodeLink> broker = node_->GetBrokerLink())
    broker->SendRelayRequest(remote_node_name_, message);
}

void NodeLink::TransmitDirect(NodeMessage& message) {
  // Relaxed order is enough for distinct numbers. Two threads may still reach the transport in the
  // opposite order to their numbers, so nothing should depend on them for ordering.
  const uint64_t sequence_number =
      next_sequence_number_.fetch_add(1, std::memory_order_relaxed);
  // Only numbers the link's traffic; the receiver ignores it.
  message.set_sequence_number(sequence_number);
  transport_->Transmit(message);
}

void NodeLink::RequestReferral(Ref<LinkTransport> transport,
                               uint32_t num_initial_portals,
                               ReferralCallback callback) {
  uint64_t referral_id;
  {
    base::AutoLock lock(lock_);
    // Skips ids whose referral is still waiting, which matters if the counter wraps. A reused id
    // would make emplace keep the old callback and silently lose the new one.
    do {
      referral_id = next_referral_id_++;
    } while (referrals_.contains(referral_id));
    // Stored before the request is sent, since the answer can arrive on another thread before
    // Transmit returns and would be refused by TakeReferral's empty result.
    referrals_.emplace(referral_id, std::move(callback));
  }
  NodeMessage message =
      NodeMessage::Build(Kind(node_message_id::kReferralRequest));
  message.Write<uint64_t>(8, referral_id);
  message.Write<uint32_t>(16, num_initial_portals);
  // The driver transport is moved into the message, so the caller's `transport` can't be used for
  // traffic afterwards.
  message.Write<uint32_t>(
      20, message.AppendDriverObject(transport->TakeDriverTransport()));
  Transmit(message);
}

void NodeLink::AskForIntroduction(const NodeName& name) {
  NodeMessage message =
      NodeMessage::Build(Kind(node_message_id::kIntroductionRequest));
  message.Write<NodeName>(8, name);
  Transmit(message);
}

// OnIntroduction reads these same offsets. The 16-byte name fills 8 to 23, the two single bytes
// sit at 24 and 25, and the version starts at 28 to stay aligned to four bytes. The feature mask
// is stored apart, with field 40 holding what WriteFeatureMask returned.
void NodeLink::SendIntroduction(const NodeName& peer_name,
                                LinkSide side,
                                NodeType peer_type,
                                uint32_t peer_protocol_version,
                                uint64_t peer_features,
                                Ref<LinkTransport> transport,
                                DriverSharedMemory memory) {
  NodeMessage message =
      NodeMessage::Build(Kind(node_message_id::kIntroduction));
  message.Write<NodeName>(8, peer_name);
  message.Write<uint8_t>(24, static_cast<uint8_t>(side));
  message.Write<uint8_t>(25, static_cast<uint8_t>(peer_type));
  message.Write<uint32_t>(28, peer_protocol_version);
  message.Write<uint32_t>(
      32, message.AppendDriverObject(transport->TakeDriverTransport()));
  message.Write<uint32_t>(36, message.AppendDriverObject(memory.TakeMemory()));
  message.Write<uint32_t>(40, message.WriteFeatureMask(peer_features));
  Transmit(message);
}

void NodeLink::RefuseIntroduction(const NodeName& name) {
  NodeMessage message =
      NodeMessage::Build(Kind(node_message_id::kIntroductionRefused));
  message.Write<NodeName>(8, name);
  Transmit(message);
}

void NodeLink::ShareBlockBuffer(BufferId id,
                                uint32_t block_size,
                                DriverSharedMemory memory) {
  NodeMessage message =
      NodeMessage::Build(Kind(node_message_id::kNewBlockBuffer));
  message.Write<uint64_t>(8, id);
  message.Write<uint32_t>(16, block_size);
  message.Write<uint32_t>(20, message.AppendDriverObject(memory.TakeMemory()));
  Transmit(message);
}

void NodeLink::OfferBypassLink(const NodeName& current_peer_node,
                               SublinkId current_peer_sublink,
                               uint64_t inbound_length,
                               SublinkId new_sublink,
                               FragmentRef<RouterLinkState> link_state) {
  NodeMessage message =
      NodeMessage::Build(Kind(node_message_id::kBypassLinkOffer));
  message.Write<NodeName>(8, current_peer_node);
  message.Write<uint64_t>(24, current_peer_sublink);
  message.Write<uint64_t>(32, inbound_length);
  message.Write<uint64_t>(40, new_sublink);
  // Must be written while the reference still holds the fragment, so before the release below.
  message.Write<FragmentDescriptor>(48, link_state.fragment().descriptor());
  // The receiver adopts the count this reference held.
  (void)link_state.release();
  Transmit(message);
}

void NodeLink::AskForMemory(uint32_t size, MemoryCallback callback) {
  {
    base::AutoLock lock(lock_);
    // Requests are queued by size, because a grant carries the size and no request id. Two
    // requests for 4096 bytes are answered in the order they were queued here. Queuing comes
    // before sending so that a quick grant finds its callback.
    memory_requests_[size].push_back(std::move(callback));
  }
  NodeMessage message =
      NodeMessage::Build(Kind(node_message_id::kMemoryRequest));
  message.Write<uint32_t>(8, size);
  Transmit(message);
}

// Wraps the whole of `inner`, header included, as a byte array, and moves its driver objects into
// the wrapper. If the array can't be allocated nothing is sent and `inner` keeps its objects.
void NodeLink::SendRelayRequest(const NodeName& destination,
                                NodeMessage& inner) {
  NodeMessage message =
      NodeMessage::Build(Kind(node_message_id::kRelayRequest));
  message.Write<NodeName>(8, destination);
  const std::span<const uint8_t> bytes = inner.data();
  const std::optional<uint32_t> offset = message.AllocateArray(1, bytes.size());
  if (!offset)
    return;
  message.Write<uint32_t>(24, *offset);
  memcpy(message.MutableArrayData(*offset), bytes.data(), bytes.size());
  std::vector<OwnedDriverHandle> objects;
  // The order is kept because `inner` refers to its objects by index. UnwrapRelayedDelivery
  // collects the run in the same order, so index 1 of `inner` is at `first` + 1 in the wrapper and
  // is index 1 again once unwrapped.
  for (size_t i = 0; i < inner.num_driver_objects(); ++i)
    objects.push_back(inner.TakeDriverObject(static_cast<uint32_t>(i)));
  const auto run = message.AppendDriverObjects(objects);
  message.Write<uint32_t>(32, run.first);
  message.Write<uint32_t>(36, run.second);
  Transmit(message);
}

bool NodeLink::UnwrapRelayedDelivery(NodeMessage& message) {
  const NodeMessage::ArrayView bytes =
      message.GetArray(message.Read<uint32_t>(24));
  // The id is read from inside the inner header, so an array shorter than a header is refused
  // before byte 2 is touched.
  if (bytes.count < kNodeMessageHeaderSize)
    return false;
  const uint8_t inner_id = bytes.data[2];
  // Two kinds are accepted from a relay; others are ignored without refusing the delivery. This
  // also guarantees that Kind below gets a known id. A new kind that must survive relaying has to
  // be added here and to the dispatch at the end.
  if (inner_id != node_message_id::kParcelObjects &&
      inner_id != node_message_id::kNewBlockBuffer) {
    return true;
  }
  std::vector<OwnedDriverHandle> objects;
  const uint32_t first = message.Read<uint32_t>(32);
  const uint32_t count = message.Read<uint32_t>(36);
  for (uint32_t i = 0; i < count; ++i)
    objects.push_back(message.TakeDriverObject(first + i));
  // The inner message is rebuilt and checked against its own kind before a handler reads its
  // fields, so it passes through parsing just as the wrapper did.
  NodeMessage inner;
  if (!inner.DeserializeRelayed({bytes.data, bytes.count}, std::move(objects),
                                Kind(inner_id))) {
    return false;
  }
  return inner_id == node_message_id::kParcelObjects ? OnParcelObjects(inner)
                                                     : OnNewBlockBuffer(inner);
}

// Valid only at a broker and from a non-broker. Both primary buffers are allocated up front, one
// for the broker's link to the new node and one for the referrer's, so that a shortage is known
// before any handshake starts.
bool NodeLink::OnReferralRequest(NodeMessage& message) {
  if (remote_node_type_ != NodeType::kNonBroker ||
      node_->type() != NodeType::kBroker) {
    return false;
  }
  OwnedDriverHandle transport =
      message.TakeDriverObject(message.Read<uint32_t>(20));
  if (!transport.is_valid())
    return false;
  const uint64_t referral_id = message.Read<uint64_t>(8);
  NodeLinkMemory::PrimaryBuffer broker_buffer =
      NodeLinkMemory::AllocateMemory(node_->driver());
  NodeLinkMemory::PrimaryBuffer referrer_buffer =
      NodeLinkMemory::AllocateMemory(node_->driver());
  if (!broker_buffer.mapping.is_valid() ||
      !referrer_buffer.mapping.is_valid()) {
    // Running out of memory is not the sender's error: it gets a refusal carrying its id, so its
    // callback runs with null, and the handler returns true.
    NodeMessage refused = NodeMessage::Build(
        *FindNodeMessageKind(node_message_id::kReferralRefused));
    refused.Write(8, referral_id);
    Transmit(refused);
    return true;
  }
  return NodeConnector::AcceptReferral(
      node_, referral_id, message.Read<uint32_t>(16),
      Ref<NodeLink>::Share(this), MakeRef<LinkTransport>(std::move(transport)),
      std::move(broker_buffer), std::move(referrer_buffer));
}

// Removes the callback as it returns it, so each referral is answered at most once. A second reply
// with the same id gets null, and the reply handlers refuse it.
NodeLink::ReferralCallback NodeLink::TakeReferral(uint64_t referral_id) {
  base::AutoLock lock(lock_);
  auto it = referrals_.find(referral_id);
  if (it == referrals_.end())
    return nullptr;
  ReferralCallback callback = std::move(it->second);
  referrals_.erase(it);
  return callback;
}

bool NodeLink::OnReferralAdmitted(NodeMessage& message) {
  if (remote_node_type_ != NodeType::kBroker)
    return false;
  ReferralCallback callback = TakeReferral(message.Read<uint64_t>(8));
  if (!callback)
    return false;
  const uint32_t version = message.Read<uint32_t>(16);
  const uint32_t num_portals = message.Read<uint32_t>(20);
  const NodeName name = message.Read<NodeName>(24);
  OwnedDriverHandle transport =
      message.TakeDriverObject(message.Read<uint32_t>(40));
  MappedMemory buffer = MapReceivedMemory(message, 44);
  const uint64_t features = message.ReadFeatureMask(48);
  Ref<NodeLinkMemory> memory;
  if (transport.is_valid() && buffer.mapping.is_valid()) {
    memory = NodeLinkMemory::Create(node_, LinkSide::kA, features,
                                    std::move(buffer.mapping));
  }
  // The broker did admit the referral, but its transport or buffer can't be used here. The
  // callback has already been taken out of the map, so it must be told now or it would never run.
  if (!memory) {
    callback(nullptr, 0);
    return true;
  }
  Ref<NodeLink> link = NodeLink::Create(
      node_, LinkSide::kA, local_node_name_, name, NodeType::kNonBroker,
      version, features, MakeRef<LinkTransport>(std::move(transport)),
      std::move(memory), /*activate=*/false);
  // The callback runs before Activate so that it can bind its portals to sublinks first. With the
  // order reversed, a message from the new node could arrive for a sublink that is not bound yet.
  callback(link, num_portals);
  link->Activate();
  return true;
}

bool NodeLink::OnReferralRefused(NodeMessage& message) {
  if (remote_node_type_ != NodeType::kBroker)
    return false;
  ReferralCallback callback = TakeReferral(message.Read<uint64_t>(8));
  if (!callback)
    return false;
  callback(nullptr, 0);
  return true;
}

bool NodeLink::OnIntroductionRequest(NodeMessage& message) {
  if (node_->type() != NodeType::kBroker)
    return false;
  node_->HandleIntroductionRequest(*this, message.Read<NodeName>(8));
  return true;
}

// Accepted from a broker only. Everything is unpacked and checked before CompleteIntroduction, so
// the node receives a usable transport and memory or is not called at all.
bool NodeLink::OnIntroduction(NodeMessage& message) {
  if (remote_node_type_ != NodeType::kBroker)
    return false;
  OwnedDriverHandle transport =
      message.TakeDriverObject(message.Read<uint32_t>(32));
  MappedMemory buffer = MapReceivedMemory(message, 36);
  if (!transport.is_valid() || !buffer.mapping.is_valid())
    return false;
  const LinkSide side = static_cast<LinkSide>(message.Read<uint8_t>(24));
  const uint64_t features = message.ReadFeatureMask(40);
  // Null for a mapping smaller than the primary buffer's layout.
  Ref<NodeLinkMemory> memory =
      NodeLinkMemory::Create(node_, side, features, std::move(buffer.mapping));
  if (!memory)
    return false;
  node_->CompleteIntroduction(*this, message.Read<NodeName>(8), side,
                              static_cast<NodeType>(message.Read<uint8_t>(25)),
                              message.Read<uint32_t>(28), features,
                              MakeRef<LinkTransport>(std::move(transport)),
                              std::move(memory));
  return true;
}

bool NodeLink::OnIntroductionRefused(NodeMessage& message) {
  if (remote_node_type_ != NodeType::kBroker)
    return false;
  node_->HandleIntroductionRefused(*this, message.Read<NodeName>(8));
  return true;
}

// Handled only between two brokers, and only on side A of their link. The node gets the name at
// offset 24 first and the one at 8 second, the reverse of their order in the message.
bool NodeLink::OnIndirectIntroductionRequest(NodeMessage& message) {
  if (remote_node_type_ != NodeType::kBroker ||
      node_->type() != NodeType::kBroker || link_side_ != LinkSide::kA) {
    return false;
  }
  return node_->HandleIndirectIntroductionRequest(
      *this, message.Read<NodeName>(24), message.Read<NodeName>(8));
}

bool NodeLink::OnNewBlockBuffer(NodeMessage& message) {
  MappedMemory buffer = MapReceivedMemory(message, 20);
  if (!buffer.mapping.is_valid())
    return false;
  return memory_->AddBlockBuffer(message.Read<uint64_t>(8),
                                 message.Read<uint32_t>(16),
                                 std::move(buffer.mapping));
}

// An unknown sublink is not an error here or in the similar handlers below: the route may have
// been unbound while the message was on its way, so it is ignored with true.
bool NodeLink::OnRouteClosure(NodeMessage& message) {
  std::optional<Sublink> sublink = LookUpSublink(message.Read<uint64_t>(8));
  if (!sublink)
    return true;
  return sublink->router->OnRouteClosed(sublink->link->GetLinkType(),
                                        message.Read<uint64_t>(16));
}

bool NodeLink::OnRouteDisconnection(NodeMessage& message) {
  std::optional<Sublink> sublink = LookUpSublink(message.Read<uint64_t>(8));
  if (!sublink)
    return true;
  return sublink->router->OnRouteDisconnected(sublink->link->GetLinkType());
}

bool NodeLink::OnBypassRequest(NodeMessage& message) {
  std::optional<Sublink> sublink = LookUpSublink(message.Read<uint64_t>(8));
  if (!sublink)
    return true;
  return sublink->router->BypassPeer(*sublink->link, message.Read<NodeName>(24),
                                     message.Read<uint64_t>(40));
}

bool NodeLink::OnBypassLinkOffer(NodeMessage& message) {
  // Two links are involved. The name at 8 and the sublink at 24 identify a router on this node's
  // link to another node, while the fragment at 48 and the new sublink at 40 belong to the link
  // the offer came in on, hence `memory_` and `*this` below.
  Ref<NodeLink> link = node_->FindLink(message.Read<NodeName>(8));
  Ref<Router> router =
      link ? link->LookUpRouter(message.Read<uint64_t>(24)) : nullptr;
  if (!router)
    return true;
  FragmentRef<RouterLinkState> state =
      memory_->AdoptRouterLinkState(message.Read<FragmentDescriptor>(48));
  if (state.is_null())
    return false;
  return router->AdoptBypassLink(*this, message.Read<uint64_t>(40),
                                 std::move(state), message.Read<uint64_t>(32));
}

bool NodeLink::OnProxyStopOrder(NodeMessage& message) {
  std::optional<Sublink> sublink = LookUpSublink(message.Read<uint64_t>(8));
  if (!sublink)
    return true;
  return sublink->router->OnProxyStopOrder(*sublink->link,
                                           message.Read<uint64_t>(16),
                                           message.Read<uint64_t>(24));
}

bool NodeLink::OnProxyStopNotice(NodeMessage& message) {
  Ref<Router> router = LookUpRouter(message.Read<uint64_t>(8));
  return !router || router->OnProxyStopNotice(message.Read<uint64_t>(16));
}

bool NodeLink::OnBypassWithLinkOrder(NodeMessage& message) {
  // Adopting takes over the count the sender added; dropping the reference
  // gives it back.
  FragmentRef<RouterLinkState> state =
      memory_->AdoptRouterLinkState(message.Read<FragmentDescriptor>(24));
  if (state.is_null())
    return false;
  Ref<Router> router = LookUpRouter(message.Read<uint64_t>(8));
  if (!router)
    return true;
  return router->AdoptBypassLink(*this, message.Read<uint64_t>(16),
                                 std::move(state), message.Read<uint64_t>(40));
}

bool NodeLink::OnLocalPeerProxyStopOrder(NodeMessage& message) {
  std::optional<Sublink> sublink = LookUpSublink(message.Read<uint64_t>(8));
  if (!sublink)
    return true;
  return sublink->router->OnLocalPeerProxyStopOrder(
      *sublink->link, message.Read<uint64_t>(16));
}

bool NodeLink::OnRouteFlushRequest(NodeMessage& message) {
  // The local reference keeps the router alive during the flush, and the lookup has released the
  // link's lock by then, so the flush is free to send through this link.
  if (Ref<Router> router = LookUpRouter(message.Read<uint64_t>(8)))
    router->Flush(/*force=*/true);
  return true;
}

// Zero and sizes above kMaxMemoryRequestSize are refused before any allocation, which bounds what
// one request can make this node allocate. A size equal to the limit is granted.
bool NodeLink::OnMemoryRequest(NodeMessage& message) {
  const uint32_t size = message.Read<uint32_t>(8);
  if (size == 0)
    return false;
  if (size > kMaxMemoryRequestSize) {
    LOG(ERROR) << "Refused a node link memory request of " << size << " bytes";
    return false;
  }
  NodeMessage grant = NodeMessage::Build(Kind(node_message_id::kMemoryGrant));
  // The size is echoed because the requester finds its waiting callback by it in OnMemoryGrant.
  grant.Write<uint32_t>(8, size);
  grant.Write<uint32_t>(
      12,
      grant.AppendDriverObject(
          DriverSharedMemory::Allocate(node_->driver(), size).TakeMemory()));
  Transmit(grant);
  return true;
}

bool NodeLink::OnMemoryGrant(NodeMessage& message) {
  const uint32_t size = message.Read<uint32_t>(8);
  MemoryCallback callback;
  {
    base::AutoLock lock(lock_);
    auto it = memory_requests_.find(size);
    if (it == memory_requests_.end())
      return false;
    // front() is valid because a size's entry is erased as soon as its queue empties, so an entry
    // that is found has at least one callback. The oldest goes first; a grant nobody asked for is
    // refused above.
    callback = std::move(it->second.front());
    it->second.erase(it->second.begin());
    if (it->second.empty())
      memory_requests_.erase(it);
  }
  OwnedDriverHandle handle =
      message.TakeDriverObject(message.Read<uint32_t>(12));
  // Runs outside the lock, so the callback may ask for more memory. A grant without a usable
  // object still answers the request, with an empty DriverSharedMemory.
  callback(handle.is_valid() ? DriverSharedMemory(std::move(handle))
                             : DriverSharedMemory());
  return true;
}

bool NodeLink::OnRelayRequest(NodeMessage& message) {
  if (node_->type() != NodeType::kBroker)
    return false;
  // The source name comes from this link, not from the message, so a node can't send a relay
  // request in another node's name.
  return node_->ForwardRelayRequest(remote_node_name_, message);
}

bool NodeLink::OnRelayedDelivery(NodeMessage& message) {
  if (remote_node_type_ != NodeType::kBroker)
    return false;
  return node_->DeliverRelayedMessage(message);
}

}  // namespace ipcz
