/*
 * Carries a route's traffic to a router on another node as messages that hold the sublink at
 * offset 8 and go out through the node link's Transmit. Locks, stability and bypass permission act
 * directly on the RouterLinkState shared with the other side. That state may become usable late,
 * so until SetLinkState publishes it, SharedState returns null, lock attempts fail, callbacks
 * queue and a stability request is only remembered. CarryParcel unpacks boxed objects, sends
 * nested parcels ahead of the main one and hands over attached routers around the final Transmit.
 */
#include "ipc_core/remote_router_link.h"

#include <string.h>

#include <utility>

#include "ipc_core/node_link_memory.h"
#include "ipc_core/node_message_kind.h"
#include "ipc_core/object_box.h"
#include "ipc_core/parcel.h"
#include "ipc_core/parcel_handle.h"
#include "ipc_core/router.h"

namespace ipcz {

namespace {

using namespace parcel_handle_type;

// The id has to name a known message kind, because the lookup's result is dereferenced at once.
const NodeMessageKind& Kind(uint8_t id) {
  return *FindNodeMessageKind(id);
}

// An application object leaving the node becomes a subparcel holding its
// serialized bytes and handles; null when the serializer refuses.
std::unique_ptr<Parcel> SerializeAppObject(AppObject object,
                                           NodeLinkMemory* memory) {
  if (!object.serializer())
    return nullptr;
  auto parcel = std::make_unique<Parcel>();
  size_t num_bytes = 0;
  size_t num_handles = 0;
  // The first call offers no room and only measures. RESOURCE_EXHAUSTED means the two sizes were
  // filled in; a plain OK means the object has neither bytes nor handles, so the empty parcel is
  // already its full form.
  IpczResult result = object.serializer()(object.object(), 0, nullptr, nullptr,
                                          &num_bytes, nullptr, &num_handles);
  if (result == IPCZ_RESULT_OK)
    return parcel;
  if (result != IPCZ_RESULT_RESOURCE_EXHAUSTED)
    return nullptr;
  parcel->AllocateData(num_bytes, /*allow_partial=*/false, memory);
  // Partial allocation was not allowed, so a shorter buffer means the allocation failed.
  if (parcel->data_size() < num_bytes)
    return nullptr;
  // Prefilled with the invalid handle, so that a slot the serializer leaves unwritten does not
  // hold garbage.
  std::vector<IpczHandle> handles(num_handles, IPCZ_INVALID_HANDLE);
  size_t written_bytes = num_bytes;
  size_t written_handles = num_handles;
  result = object.serializer()(object.object(), 0, nullptr,
                               parcel->data_view().data(), &written_bytes,
                               handles.data(), &written_handles);
  // The second call may use less than it asked for but not more. If 100 bytes were measured and 80
  // written, the parcel is trimmed to 80 below; 101 is refused.
  if (result != IPCZ_RESULT_OK || written_bytes > num_bytes ||
      written_handles > num_handles) {
    return nullptr;
  }
  parcel->SetDataSize(written_bytes);
  std::vector<Ref<HandleObject>> objects;
  for (size_t i = 0; i < written_handles; ++i) {
    Ref<HandleObject> object = HandleObject::TakeFromHandle(handles[i]);
    if (!object)
      return nullptr;  // the serializer named a handle it did not have
    objects.push_back(std::move(object));
  }
  parcel->SetObjects(std::move(objects));
  return parcel;
}

}  // namespace

// static
Ref<RemoteRouterLink> RemoteRouterLink::Create(
    Ref<NodeLink> node_link,
    SublinkId sublink,
    FragmentRef<RouterLinkState> link_state,
    LinkType type,
    LinkSide side) {
  // The reference has to exist before SetLinkState runs, because a pending state makes that method
  // share `this` with a callback.
  Ref<RemoteRouterLink> link = Ref<RemoteRouterLink>::Adopt(
      new RemoteRouterLink(std::move(node_link), sublink, type, side));
  if (type == LinkType::kCentral)
    link->SetLinkState(std::move(link_state));
  return link;
}

RemoteRouterLink::RemoteRouterLink(Ref<NodeLink> node_link,
                                   SublinkId sublink,
                                   LinkType type,
                                   LinkSide side)
    : node_link_(std::move(node_link)),
      sublink_(sublink),
      type_(type),
      side_(side) {}

RemoteRouterLink::~RemoteRouterLink() = default;

// Runs once for an addressable state and twice for a pending one: the first call waits for the
// buffer, and its callback calls again with a reference that can be used.
void RemoteRouterLink::SetLinkState(FragmentRef<RouterLinkState> link_state) {
  if (link_state.is_pending()) {
    const FragmentDescriptor descriptor = link_state.fragment().descriptor();
    Ref<NodeLinkMemory> memory = node_link_->memory();
    // The pending reference holds no address; its count is the peer's and
    // is taken over again once the buffer is known.
    (void)link_state.release();
    // The callback holds its own reference to the link, which keeps it alive until the buffer
    // arrives, even if the router has dropped it by then.
    memory->WaitForBufferAsync(
        descriptor.buffer_id,
        [self = Ref<RemoteRouterLink>::Share(this), memory, descriptor] {
          FragmentRef<RouterLinkState> ref =
              memory->AdoptRouterLinkState(descriptor);
          // When adoption fails the link goes on without state: SharedState stays null and locks
          // keep being refused.
          if (!ref.is_addressable())
            return;
          self->SetLinkState(std::move(ref));
          // Attempts made before the state was known, such as locking for closure in Flush, were
          // refused, so the router is flushed to try them again. The lookup finds no router if the
          // sublink has been unbound in the meantime.
          if (Ref<Router> router =
                  self->node_link_->LookUpRouter(self->sublink_)) {
            router->Flush(/*force=*/true);
          }
        });
    return;
  }
  // The reference is stored first because it keeps the memory behind the published pointer alive.
  // The release store pairs with the acquire load in SharedState, so a reader that sees the
  // pointer also sees what was written before it.
  link_state_fragment_ = std::move(link_state);
  link_state_.store(link_state_fragment_.get(), std::memory_order_release);
  std::vector<base::OnceClosure> callbacks;
  {
    // The list is emptied under the lock but run outside it, so a callback may call back into this
    // link without blocking on lock_.
    base::AutoLock lock(lock_);
    callbacks.swap(pending_callbacks_);
  }
  for (base::OnceClosure& callback : callbacks)
    std::move(callback).Run();
  // A MarkStable that came before the state left only its flag behind; it takes effect here.
  if (stable_requested_.load(std::memory_order_acquire))
    MarkStable();
}

LinkType RemoteRouterLink::GetLinkType() const {
  return type_;
}

RouterLinkState* RemoteRouterLink::SharedState() {
  return link_state_.load(std::memory_order_acquire);
}

void RemoteRouterLink::RunWhenStateKnown(base::OnceClosure callback) {
  {
    // The pointer is tested under the same lock that SetLinkState takes after publishing it. A
    // callback is therefore either queued in time to be swapped out and run there, or finds the
    // state and runs at once; none is left behind in the list.
    base::AutoLock lock(lock_);
    if (!SharedState()) {
      pending_callbacks_.push_back(std::move(callback));
      return;
    }
  }
  std::move(callback).Run();
}

Ref<Router> RemoteRouterLink::LocalPeerRouter() {
  // The peer lives on another node, so there is no router object to return.
  return nullptr;
}

RemoteRouterLink* RemoteRouterLink::AsRemote() {
  return this;
}

// Allocating from the node link's memory is what lets CarryParcel send a fragment descriptor in
// place of the bytes.
void RemoteRouterLink::PrepareParcelData(Parcel& parcel,
                                         size_t num_bytes,
                                         bool allow_partial) {
  parcel.AllocateData(num_bytes, allow_partial, node_link_->memory().get());
}

NodeMessage RemoteRouterLink::BuildForSublink(uint8_t id) const {
  NodeMessage message = NodeMessage::Build(Kind(id));
  message.Write<uint64_t>(8, sublink_);
  return message;
}

// Sends the parcel in up to three stages that share its sequence number: nested parcels first,
// then relayed driver objects in a message of their own, then the parcel itself. The fixed fields
// start at offset 16, after the sublink, and variable arrays are named by their offsets.
void RemoteRouterLink::CarryParcel(std::unique_ptr<Parcel> parcel) {
  NodeMessage message = BuildForSublink(node_message_id::kParcelTransfer);
  message.Write<uint64_t>(16, parcel->sequence_number());

  const std::span<Ref<HandleObject>> objects = parcel->objects_view();
  // One entry per attached object, at the object's own index. Entries start as portals and the box
  // cases below overwrite theirs.
  std::vector<uint32_t> handle_types(objects.size(), kPortal);
  std::vector<OwnedDriverHandle> driver_objects;
  std::vector<std::unique_ptr<Parcel>> subparcels;
  std::vector<Ref<Router>> routers;
  bool relay_objects = false;
  NodeLinkMemory* memory = node_link_->memory().get();
  const IpczDriverHandle transport =
      node_link_->transport()->driver_transport();
  for (size_t i = 0; i < objects.size(); ++i) {
    HandleObject* object = objects[i].get();
    if (!object)
      continue;
    if (object->type() == HandleObjectType::kPortal) {
      // The extra reference keeps the router alive until CompleteTransfer at the end.
      routers.push_back(Ref<Router>::Share(static_cast<Router*>(object)));
      continue;
    }
    if (object->type() != HandleObjectType::kBox)
      continue;
    auto* box = static_cast<ObjectBox*>(object);
    switch (box->kind()) {
      case ObjectBox::Kind::kDriverObject: {
        OwnedDriverHandle handle = box->TakeDriverObject();
        size_t num_bytes = 0;
        size_t num_handles = 0;
        // Asked with no room, a driver that can serialize the object for this transport answers
        // RESOURCE_EXHAUSTED. With other answers the object cannot go over this link directly and
        // has to be relayed.
        if (handle.driver()->Serialize(
                handle.handle(), transport, 0, nullptr, nullptr, &num_bytes,
                nullptr, &num_handles) != IPCZ_RESULT_RESOURCE_EXHAUSTED) {
          relay_objects = true;
        }
        driver_objects.push_back(std::move(handle));
        handle_types[i] = kBoxedDriverObject;
        break;
      }
      case ObjectBox::Kind::kAppObject: {
        std::unique_ptr<Parcel> subparcel =
            SerializeAppObject(box->TakeAppObject(), memory);
        if (!subparcel)
          return;
        subparcels.push_back(std::move(subparcel));
        handle_types[i] = kSubparcel;
        break;
      }
      case ObjectBox::Kind::kSubparcel: {
        Ref<ParcelHandle> handle = box->TakeSubparcel();
        // A box whose parcel was already taken is replaced by an empty parcel, so the number of
        // subparcels still matches the entries marked kSubparcel.
        std::unique_ptr<Parcel> subparcel = handle->TakeParcel();
        subparcels.push_back(subparcel ? std::move(subparcel)
                                       : std::make_unique<Parcel>());
        handle_types[i] = kSubparcel;
        break;
      }
      case ObjectBox::Kind::kEmpty:
        break;
    }
  }
  // Relaying is all or nothing: the parcel's driver objects travel as one run in one message, so a
  // single object that needs it switches the others too.
  if (relay_objects) {
    for (uint32_t& type : handle_types) {
      if (type == kBoxedDriverObject)
        type = kRelayedDriverObject;
    }
  }

  uint64_t count = parcel->num_subparcels();
  const uint64_t index = parcel->subparcel_index();
  // Index 0 is the main parcel. With two subparcels the count is 3: they get places 1 and 2 and
  // are sent first through recursive calls, and the main parcel follows with index 0. A subparcel
  // arrives here with its place and count already set.
  if (index == 0) {
    count = subparcels.size() + 1;
    for (size_t i = 0; i < subparcels.size(); ++i) {
      subparcels[i]->set_sequence_number(parcel->sequence_number());
      subparcels[i]->SetSubparcelPlace(count, i + 1);
      CarryParcel(std::move(subparcels[i]));
    }
  }
  message.Write<uint32_t>(24, static_cast<uint32_t>(index));
  message.Write<uint32_t>(28, static_cast<uint32_t>(count));

  // Bytes that already lie in this link's shared memory are sent as a descriptor, and the parcel
  // gives up the fragment. Data held elsewhere, for instance in another node link's memory, is
  // copied into the message.
  if (parcel->has_data_fragment() && parcel->data_fragment_memory() == memory) {
    const FragmentDescriptor descriptor =
        parcel->ReleaseDataFragment().descriptor();
    message.Write<FragmentDescriptor>(32, descriptor);
  } else if (parcel->data_size() > 0) {
    const std::span<const uint8_t> data = parcel->data_view();
    const std::optional<uint32_t> offset =
        message.AllocateArray(1, data.size());
    if (!offset)
      return;
    message.Write<uint32_t>(48, *offset);
    memcpy(message.MutableArrayData(*offset), data.data(), data.size());
  }
  // Each entry takes 4 bytes, so three objects make a 12-byte array.
  if (!handle_types.empty()) {
    const std::optional<uint32_t> offset =
        message.AllocateArray(4, handle_types.size());
    if (!offset)
      return;
    message.Write<uint32_t>(52, *offset);
    memcpy(message.MutableArrayData(*offset), handle_types.data(),
           handle_types.size() * 4);
  }
  // Described last: past this point nothing can stop the message, and a
  // described router must see its transfer completed.
  std::vector<RouterTransferDescriptor> descriptors(routers.size());
  if (!routers.empty()) {
    const std::optional<uint32_t> offset =
        message.AllocateArray(sizeof(RouterTransferDescriptor), routers.size());
    if (!offset)
      return;
    message.Write<uint32_t>(56, *offset);
    for (size_t i = 0; i < routers.size(); ++i)
      routers[i]->DescribeForTransfer(*node_link_, descriptors[i]);
    memcpy(message.MutableArrayData(*offset), descriptors.data(),
           descriptors.size() * sizeof(RouterTransferDescriptor));
  }

  // The separate message repeats the sublink and sequence number, which tie the objects to their
  // parcel, and is transmitted before it.
  if (relay_objects) {
    NodeMessage objects_message =
        BuildForSublink(node_message_id::kParcelObjects);
    objects_message.Write<uint64_t>(16, parcel->sequence_number());
    const auto run = objects_message.AppendDriverObjects(driver_objects);
    objects_message.Write<uint32_t>(24, run.first);
    objects_message.Write<uint32_t>(28, run.second);
    node_link_->Transmit(objects_message);
  } else if (!driver_objects.empty()) {
    const auto run = message.AppendDriverObjects(driver_objects);
    message.Write<uint32_t>(64, run.first);
    message.Write<uint32_t>(68, run.second);
  }
  node_link_->Transmit(message);
  // The transfer is completed only after the message has been handed to the node link, with the
  // same descriptors that DescribeForTransfer filled in.
  for (size_t i = 0; i < routers.size(); ++i)
    routers[i]->CompleteTransfer(*node_link_, descriptors[i]);
  // Everything attached has been moved into the messages.
  parcel->TakeObjects();
}

void RemoteRouterLink::CarryRouteClosure(uint64_t final_length) {
  NodeMessage message = BuildForSublink(node_message_id::kRouteClosure);
  message.Write<uint64_t>(16, final_length);
  node_link_->Transmit(message);
}

void RemoteRouterLink::CarryRouteDisconnection() {
  NodeMessage message = BuildForSublink(node_message_id::kRouteDisconnection);
  node_link_->Transmit(message);
}

// The request is recorded before the state is looked up, which leaves it for SetLinkState when
// there is no state yet.
void RemoteRouterLink::MarkStable() {
  stable_requested_.store(true, std::memory_order_release);
  if (RouterLinkState* state = SharedState())
    state->MarkStable(side_);
}

// Fails while the state is unknown or when the lock cannot be had. The stored name is the one the
// other side compares in IsBypassAllowedFrom.
bool RemoteRouterLink::LockForBypass(const NodeName& bypass_source) {
  RouterLinkState* state = SharedState();
  if (!state || !state->TryLock(side_))
    return false;
  state->allowed_bypass_source = bypass_source;
  return true;
}

// A refusal is not final: Router::Flush keeps the link and asks again on a later flush.
bool RemoteRouterLink::LockForClosure() {
  RouterLinkState* state = SharedState();
  return state && state->TryLock(side_);
}

void RemoteRouterLink::Unlock() {
  if (RouterLinkState* state = SharedState())
    state->Unlock(side_);
}

// Clearing the other side's waiting bit decides whether a message is sent, so a peer that is not
// waiting costs no traffic.
bool RemoteRouterLink::WakePeerIfWaiting() {
  RouterLinkState* state = SharedState();
  if (!state || !state->ClearWaiting(Opposite(side_)))
    return false;
  NodeMessage message = BuildForSublink(node_message_id::kRouteFlushRequest);
  node_link_->Transmit(message);
  return true;
}

bool RemoteRouterLink::IsBypassAllowedFrom(const NodeName& source) {
  RouterLinkState* state = SharedState();
  if (!state)
    return false;
  // The lock bit examined is the other side's: permission exists only while the peer holds the
  // lock, and only for the node it named when locking.
  const uint32_t status = state->status.load(std::memory_order_acquire);
  return (status & RouterLinkState::LockBit(Opposite(side_))) != 0 &&
         state->allowed_bypass_source == source;
}

void RemoteRouterLink::RequestBypass(const NodeName& target_node,
                                     uint64_t target_sublink) {
  NodeMessage message = BuildForSublink(node_message_id::kBypassRequest);
  message.Write<uint64_t>(16, 0);
  message.Write<NodeName>(24, target_node);
  message.Write<uint64_t>(40, target_sublink);
  node_link_->Transmit(message);
}

void RemoteRouterLink::OrderProxyStop(uint64_t inbound_length,
                                      uint64_t outbound_length) {
  NodeMessage message = BuildForSublink(node_message_id::kProxyStopOrder);
  message.Write<uint64_t>(16, inbound_length);
  message.Write<uint64_t>(24, outbound_length);
  node_link_->Transmit(message);
}

void RemoteRouterLink::NoticeProxyStop(uint64_t inbound_length) {
  NodeMessage message = BuildForSublink(node_message_id::kProxyStopNotice);
  message.Write<uint64_t>(16, inbound_length);
  node_link_->Transmit(message);
}

void RemoteRouterLink::OrderBypassWithLink(
    uint64_t new_sublink,
    FragmentRef<RouterLinkState> link_state,
    uint64_t inbound_length) {
  NodeMessage message = BuildForSublink(node_message_id::kBypassWithLinkOrder);
  message.Write<uint64_t>(16, new_sublink);
  // The descriptor is read before the release below, after which the reference no longer names the
  // fragment.
  message.Write<FragmentDescriptor>(24, link_state.fragment().descriptor());
  message.Write<uint64_t>(40, inbound_length);
  // The receiver adopts the count this reference held.
  (void)link_state.release();
  node_link_->Transmit(message);
}

void RemoteRouterLink::OrderLocalPeerProxyStop(uint64_t outbound_length) {
  NodeMessage message =
      BuildForSublink(node_message_id::kLocalPeerProxyStopOrder);
  message.Write<uint64_t>(16, outbound_length);
  node_link_->Transmit(message);
}

// Frees only the sublink binding and tells the other side nothing, so a closure or disconnection
// notice has to be sent before this call.
void RemoteRouterLink::Detach() {
  node_link_->UnbindSublink(sublink_);
}

std::string RemoteRouterLink::DebugText() {
  // The top bit shows which side allocated the sublink and is kept out of the number: 5 prints as
  // "5.A", and 5 with the top bit set prints as "5.B".
  constexpr uint64_t kSideBBit = uint64_t{1} << 63;
  return std::string(LinkTypeText(type_)) + " link from " +
         node_link_->local_node_name().ToString() + " to " +
         node_link_->remote_node_name().ToString() + " via sublink " +
         std::to_string(sublink_ & ~kSideBBit) +
         ((sublink_ & kSideBBit) ? ".B" : ".A");
}

}  // namespace ipcz
