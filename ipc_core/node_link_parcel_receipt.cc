// The receiving end of parcels on a node link: rebuilding a parcel from its
// messages (data, objects, subparcels), holding it until its sublink is
// bound or its data's buffer is known, and handing it to the router.
#include <stdint.h>
#include <string.h>

#include <memory>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "ipc_core/node_link.h"
#include "ipc_core/node_link_memory.h"
#include "ipc_core/object_box.h"
#include "ipc_core/parcel.h"
#include "ipc_core/parcel_handle.h"
#include "ipc_core/remote_router_link.h"
#include "ipc_core/router.h"
#include "ipc_core/router_transfer_descriptor.h"

namespace ipcz {

namespace {

using namespace parcel_handle_type;

}  // namespace

// The routers are collected outside the parcel because the failure path still needs them after the
// half-built parcel is gone.
bool NodeLink::OnParcelTransfer(NodeMessage& message) {
  std::vector<Ref<Router>> routers;
  if (ReceiveParcelTransfer(message, routers))
    return true;
  // The parcel took the new routers' handles with it; their links would
  // keep them bound until the node link goes.
  for (const Ref<Router>& router : routers)
    router->OnRouteDisconnected(LinkType::kPeripheralOutward);
  return false;
}

// Rebuilds the attachments in the order of the type array, drawing portal descriptors and driver
// objects from their own running positions. The data then comes either from a shared fragment or
// from the message itself. A parcel whose buffer is unknown is parked, a split one goes to
// PairHalves, and the rest go straight to DeliverParcel.
bool NodeLink::ReceiveParcelTransfer(NodeMessage& message,
                                     std::vector<Ref<Router>>& routers) {
  const SublinkId sublink = message.Read<uint64_t>(8);
  const uint64_t sequence_number = message.Read<uint64_t>(16);
  const uint32_t index = message.Read<uint32_t>(24);
  const uint32_t count = message.Read<uint32_t>(28);
  const FragmentDescriptor descriptor = message.Read<FragmentDescriptor>(32);
  const NodeMessage::ArrayView types =
      message.GetArray(message.Read<uint32_t>(52));
  const NodeMessage::ArrayView descriptors =
      message.GetArray(message.Read<uint32_t>(56));
  const uint32_t first_object = message.Read<uint32_t>(64);
  const uint32_t num_objects = message.Read<uint32_t>(68);

  // An undivided parcel has count 1 and index 0. DeliverParcel relies on index < count when it
  // decides that a group is complete.
  if (count == 0 || count > kMaxSubparcels || index >= count)
    return false;

  // A bad entry does not end the loop. The verdict waits until the parcel owns the attachments, so
  // what was gathered goes away with it.
  bool bad = false;
  bool split = false;
  uint32_t objects_used = 0;
  uint32_t descriptors_used = 0;
  // Each place stands for one other parcel of the group: no more places
  // than the group has parcels besides this one.
  uint32_t subparcel_places = 0;
  std::vector<Ref<HandleObject>> attachments;
  attachments.reserve(types.count);
  for (uint32_t i = 0; i < types.count; ++i) {
    uint32_t type;
    memcpy(&type, types.data + i * 4, 4);
    switch (type) {
      case kPortal: {
        Ref<Router> router;
        if (descriptors_used < descriptors.count) {
          RouterTransferDescriptor descriptor;
          memcpy(&descriptor,
                 descriptors.data + descriptors_used++ * sizeof(descriptor),
                 sizeof(descriptor));
          router = Router::FromTransferDescriptor(descriptor, *this, sublink);
        }
        if (router)
          routers.push_back(router);
        else
          bad = true;
        attachments.push_back(std::move(router));
        break;
      }
      case kBoxedDriverObject: {
        if (objects_used == num_objects)
          return false;
        OwnedDriverHandle object =
            message.TakeDriverObject(first_object + objects_used++);
        attachments.push_back(MakeRef<ObjectBox>(std::move(object)));
        break;
      }
      case kRelayedDriverObject:
        // The object travels in a separate message. The empty slot keeps its position until
        // MergeParcelHalves fills it.
        split = true;
        attachments.emplace_back();
        break;
      case kSubparcel:
        // With count 3 the first two places pass and a third, 3 >= 3, is refused. With count 1 no
        // place is allowed.
        if (++subparcel_places >= count)
          return false;
        attachments.push_back(
            MakeRef<ObjectBox>(MakeRef<ParcelHandle>(nullptr)));
        break;
      default:
        bad = true;
        attachments.emplace_back();
        break;
    }
  }

  auto parcel = std::make_unique<Parcel>(sequence_number);
  parcel->SetSubparcelPlace(count, index);
  parcel->SetObjects(std::move(attachments));
  parcel->set_envelope(message.TakeEnvelope());

  // Descriptors or driver objects left over, with no attachment naming them, are refused as well.
  if (bad || descriptors_used != descriptors.count ||
      objects_used != num_objects)
    return false;

  if (!descriptor.is_null()) {
    const Fragment fragment = memory_->GetFragment(descriptor);
    if (fragment.is_pending()) {
      // From here on the message counts as accepted, so a later failure has to bring down the link
      // instead.
      WaitForParcelFragmentToResolve(sublink, std::move(parcel), descriptor,
                                     split);
      return true;
    }
    if (!parcel->AdoptDataFragment(memory_, fragment))
      return false;
  } else {
    const NodeMessage::ArrayView data =
        message.GetArray(message.Read<uint32_t>(48));
    // Worked out before TakeReceivedBuffer hands the message's bytes to the parcel, as it depends
    // on where they start. A message without data uses offset 0.
    const size_t offset = data.data ? data.data - message.data().data() : 0;
    parcel->AdoptMessageBuffer(message.TakeReceivedBuffer(), offset,
                               data.count);
  }
  if (split)
    return PairHalves(sublink, std::move(parcel), /*is_transfer_half=*/true);
  return DeliverParcel(sublink, std::move(parcel));
}

// Receives the driver objects that a split parcel left out, boxed in message order in a parcel
// that carries just the sequence number and these boxes. It may arrive before or after the
// transfer half.
bool NodeLink::OnParcelObjects(NodeMessage& message) {
  const SublinkId sublink = message.Read<uint64_t>(8);
  auto parcel = std::make_unique<Parcel>(message.Read<uint64_t>(16));
  const uint32_t first = message.Read<uint32_t>(24);
  const uint32_t count = message.Read<uint32_t>(28);
  std::vector<Ref<HandleObject>> boxes;
  for (uint32_t i = 0; i < count; ++i)
    boxes.push_back(MakeRef<ObjectBox>(message.TakeDriverObject(first + i)));
  parcel->SetObjects(std::move(boxes));
  return PairHalves(sublink, std::move(parcel), /*is_transfer_half=*/false);
}

// Whichever half comes first is stored under sublink and sequence number, and the other takes it
// out and merges. A true result can therefore mean no more than that the half is parked.
bool NodeLink::PairHalves(SublinkId sublink,
                          std::unique_ptr<Parcel> parcel,
                          bool is_transfer_half) {
  std::unique_ptr<Parcel> other;
  {
    base::AutoLock lock(lock_);
    const ParcelKey key(sublink, parcel->sequence_number());
    auto it = parcel_halves_.find(key);
    if (it == parcel_halves_.end()) {
      const uint64_t bytes = parcel->held_bytes();
      if (parcel_halves_.size() >= kMaxPendingParcelPieces ||
          pending_piece_bytes_ + bytes > kMaxPendingParcelPieceBytes) {
        LOG(ERROR) << "Node link holds too many split parcels";
        return false;
      }
      pending_piece_bytes_ += bytes;
      parcel_halves_.emplace(key,
                             ParcelHalf{is_transfer_half, std::move(parcel)});
      return true;
    }
    // Two halves of the same kind under one key come only from a broken
    // peer.
    if (it->second.is_transfer_half == is_transfer_half)
      return false;
    // Taken out under the lock but merged after its release, because merging ends in
    // DeliverParcel, which takes lock_ itself.
    other = std::move(it->second.parcel);
    pending_piece_bytes_ -= other->held_bytes();
    parcel_halves_.erase(it);
  }
  if (is_transfer_half)
    return MergeParcelHalves(sublink, std::move(parcel), std::move(other));
  return MergeParcelHalves(sublink, std::move(other), std::move(parcel));
}

// Fills the empty slots in order. With slots portal, empty, box, empty and two boxes, box 0 goes
// to slot 1 and box 1 to slot 3. Too few or too many boxes fail the merge.
bool NodeLink::MergeParcelHalves(SublinkId sublink,
                                 std::unique_ptr<Parcel> transfer_half,
                                 std::unique_ptr<Parcel> objects_half) {
  std::span<Ref<HandleObject>> slots = transfer_half->objects_view();
  std::span<Ref<HandleObject>> boxes = objects_half->objects_view();
  if (boxes.size() > slots.size())
    return false;
  size_t next_box = 0;
  for (Ref<HandleObject>& slot : slots) {
    // A null slot here stands for a relayed object, since ReceiveParcelTransfer refuses parcels
    // with other null attachments.
    if (slot)
      continue;
    if (next_box == boxes.size())
      return false;
    slot = std::move(boxes[next_box++]);
  }
  if (next_box != boxes.size())
    return false;
  return DeliverParcel(sublink, std::move(transfer_half));
}

// Parcel 0 is the main one, and its empty subparcel places take parcels 1, 2 and so on in order of
// appearance. Three parcels thus need exactly two places: a place without a parcel fails, and so
// does a parcel left over.
bool NodeLink::PlaceSubparcels(Parcel& main, SubparcelGroup& group) {
  uint64_t next = 1;
  for (Ref<HandleObject>& object : main.objects_view()) {
    if (!object || object->type() != HandleObjectType::kBox)
      continue;
    auto* box = static_cast<ObjectBox*>(object.get());
    if (box->kind() != ObjectBox::Kind::kSubparcel ||
        box->subparcel()->parcel()) {
      continue;
    }
    auto it = group.parcels.find(next);
    if (it == group.parcels.end())
      return false;
    box->subparcel()->SetParcel(std::move(it->second));
    group.parcels.erase(it);
    ++next;
  }
  return group.parcels.empty();
}

// Holds the parcel if its sublink is unbound, gathers it if it is one of several subparcels, and
// otherwise passes it to the router. ReleaseHeldParcels sends held parcels through here again, so
// subparcels are grouped only once their sublink is bound.
bool NodeLink::DeliverParcel(SublinkId sublink,
                             std::unique_ptr<Parcel> parcel) {
  std::optional<Sublink> bound = LookUpSublink(sublink);
  if (!bound) {
    base::AutoLock lock(lock_);
    // A parcel for a retired sublink is dropped without counting as an error.
    if (retired_sublinks_.Contains(sublink, RetiredSublinkSet::Now()))
      return true;
    const uint64_t bytes = parcel->held_bytes();
    if (num_held_parcels_ >= kMaxHeldParcels ||
        held_parcel_bytes_ + bytes > kMaxHeldParcelBytes) {
      LOG(ERROR) << "Node link holds too many parcels for unbound sublinks";
      return false;
    }
    ++num_held_parcels_;
    held_parcel_bytes_ += bytes;
    held_parcels_[sublink].push_back(std::move(parcel));
    return true;
  }

  if (parcel->num_subparcels() > 1) {
    std::unique_ptr<SubparcelGroup> complete;
    {
      base::AutoLock lock(lock_);
      const ParcelKey key(sublink, parcel->sequence_number());
      auto it = subparcel_groups_.find(key);
      // The last piece completes its group and is held no longer.
      const uint64_t bytes = parcel->held_bytes();
      const bool completes =
          it != subparcel_groups_.end() &&
          it->second->parcels.size() + 1 == it->second->count;
      if (!completes &&
          pending_piece_bytes_ + bytes > kMaxPendingParcelPieceBytes) {
        LOG(ERROR) << "Node link holds too many unfinished subparcels";
        return false;
      }
      if (it == subparcel_groups_.end()) {
        if (subparcel_groups_.size() >= kMaxPendingParcelPieces) {
          LOG(ERROR) << "Node link holds too many unfinished subparcels";
          return false;
        }
        auto group = std::make_unique<SubparcelGroup>();
        group->count = parcel->num_subparcels();
        it = subparcel_groups_.emplace(key, std::move(group)).first;
      }
      SubparcelGroup& group = *it->second;
      // Pieces must agree on the group's size, and each index may come once. Together with index <
      // count this means a full group holds exactly the indexes 0 to count - 1, so parcel 0 is
      // there to be found below.
      if (group.count != parcel->num_subparcels() ||
          group.parcels.contains(parcel->subparcel_index())) {
        return false;
      }
      group.parcels.emplace(parcel->subparcel_index(), std::move(parcel));
      if (group.parcels.size() < group.count) {
        group.bytes += bytes;
        pending_piece_bytes_ += bytes;
        return true;
      }
      // The last piece was never added to the total: pieces of 100, 200 and 300 bytes raise it to
      // 300, and finishing takes off those 300.
      pending_piece_bytes_ -= group.bytes;
      complete = std::move(it->second);
      subparcel_groups_.erase(it);
    }
    auto main = complete->parcels.find(0);
    parcel = std::move(main->second);
    complete->parcels.erase(main);
    if (!PlaceSubparcels(*parcel, *complete))
      return false;
  }

  parcel->set_source_link(Ref<NodeLink>::Share(this));
  // The kind of link gives the direction: over a central or outward link the parcel is inbound to
  // this router, over an inward or bridge link it is on its way out.
  switch (bound->link->GetLinkType()) {
    case LinkType::kCentral:
    case LinkType::kPeripheralOutward:
      return bound->router->TakeInboundParcel(std::move(parcel));
    case LinkType::kPeripheralInward:
    case LinkType::kBridge:
      return bound->router->TakeOutboundParcel(std::move(parcel));
  }
  return false;
}

void NodeLink::WaitForParcelFragmentToResolve(
    SublinkId sublink,
    std::unique_ptr<Parcel> parcel,
    const FragmentDescriptor& descriptor,
    bool split) {
  const uint64_t bytes = parcel->held_bytes();
  {
    base::AutoLock lock(lock_);
    if (num_fragment_waits_ >= kMaxPendingParcelPieces ||
        pending_piece_bytes_ + bytes > kMaxPendingParcelPieceBytes) {
      LOG(ERROR) << "Node link holds too many parcels waiting for buffers";
      // Too late to refuse the message: the link fails instead.
      parcel.reset();
    } else {
      // Counted before the wait is registered, so the callback finds its share in the totals
      // however soon it runs. It takes off the same captured `bytes`, whatever the parcel holds by
      // then.
      ++num_fragment_waits_;
      pending_piece_bytes_ += bytes;
    }
  }
  if (!parcel) {
    OnLinkFailure();
    return;
  }
  // Copyable holder: the memory keeps its waiters as std::function.
  auto holder = std::make_shared<std::unique_ptr<Parcel>>(std::move(parcel));
  memory_->WaitForBufferAsync(
      descriptor.buffer_id, [self = Ref<NodeLink>::Share(this), holder, sublink,
                             descriptor, split, bytes] {
        {
          base::AutoLock lock(self->lock_);
          --self->num_fragment_waits_;
          self->pending_piece_bytes_ -= bytes;
        }
        std::unique_ptr<Parcel> parcel = std::move(*holder);
        // Looked up anew, since the pending fragment gave no access to the data and the buffer is
        // known by now.
        const Fragment fragment = self->memory_->GetFragment(descriptor);
        if (!parcel || !parcel->AdoptDataFragment(self->memory_, fragment)) {
          parcel.reset();
          self->OnLinkFailure();
          return;
        }
        const bool ok = split ? self->PairHalves(sublink, std::move(parcel),
                                                 /*is_transfer_half=*/true)
                              : self->DeliverParcel(sublink, std::move(parcel));
        // No message is left to refuse, so what would be a false return ends the link instead.
        if (!ok)
          self->OnLinkFailure();
      });
}

// Meant to run once the sublink is bound, as DeliverParcel would otherwise hold the parcels again.
// They leave the map and the totals under the lock, then are delivered in arrival order without
// it, because DeliverParcel takes lock_ itself.
void NodeLink::ReleaseHeldParcels(SublinkId sublink) {
  std::vector<std::unique_ptr<Parcel>> parcels;
  {
    base::AutoLock lock(lock_);
    auto it = held_parcels_.find(sublink);
    if (it == held_parcels_.end())
      return;
    parcels = std::move(it->second);
    held_parcels_.erase(it);
    for (const std::unique_ptr<Parcel>& parcel : parcels) {
      --num_held_parcels_;
      held_parcel_bytes_ -= parcel->held_bytes();
    }
  }
  for (std::unique_ptr<Parcel>& parcel : parcels)
    DeliverParcel(sublink, std::move(parcel));
}

}  // namespace ipcz
