// Moving a portal to another node. The sending side describes the router
// into the parcel that carries it and, once the parcel was sent, turns the
// router into a proxy for the new one, or links the router's local peer
// straight to the new router; the receiving side builds the new router from
// the description.
#include <optional>
#include <utility>

#include "ipc_core/deferred_trap_events.h"
#include "ipc_core/fragment_ref.h"
#include "ipc_core/node_link.h"
#include "ipc_core/node_link_memory.h"
#include "ipc_core/parcel_queue.h"
#include "ipc_core/remote_router_link.h"
#include "ipc_core/router.h"
#include "ipc_core/router_link_state.h"

namespace ipcz {

namespace {

using Descriptor = RouterTransferDescriptor;

constexpr uint32_t kPeerClosedStatus = IPCZ_PORTAL_STATUS_PEER_CLOSED;
constexpr uint32_t kDeadStatus = IPCZ_PORTAL_STATUS_DEAD;

// A peer's sequence numbers stay far below the point where a queue's
// arithmetic (base plus a run, plus a gap) could wrap.
constexpr uint64_t kMaxDescribedSequenceNumber = uint64_t{1} << 62;

bool SequenceNumbersUsable(const Descriptor& descriptor) {
  return descriptor.next_outbound <= kMaxDescribedSequenceNumber &&
         descriptor.next_inbound <= kMaxDescribedSequenceNumber &&
         descriptor.retiring_inbound_length <= kMaxDescribedSequenceNumber &&
         (!descriptor.has(Descriptor::kPeerClosed) ||
          descriptor.peer_final_length <= kMaxDescribedSequenceNumber);
}

// Tells the far side of a link nobody adopted that the route is gone.
void Abandon(const Ref<RouterLink>& link) {
  if (!link)
    return;
  link->CarryRouteDisconnection();
  link->Detach();
}

}  // namespace

Ref<RouterLink> Router::GetOutwardLinkForTesting() {
  base::AutoLock lock(lock_);
  return outward_edge_.current();
}

void Router::DescribeForTransfer(NodeLink& node_link, Descriptor& descriptor) {
  // Traps go with the handle; their removal events go out last.
  DeferredTrapEvents events;
  Ref<Router> local_peer;
  bool outward_locked = false;
  {
    base::AutoLock lock(lock_);
    traps_.RemoveAll(events);
    local_peer = outward_edge_.LocalPeer();
    // Only the receiving node may later ask to bypass this router.
    if (const Ref<RouterLink>& outward = outward_edge_.current())
      outward_locked = outward->LockForBypass(node_link.remote_node_name());
  }
  if (local_peer && outward_locked &&
      DescribeWithDirectRelink(node_link, *local_peer, descriptor)) {
    return;
  }
  DescribeAsProxy(node_link, outward_locked, descriptor);
}

bool Router::DescribeWithDirectRelink(NodeLink& node_link,
                                      Router& peer,
                                      Descriptor& descriptor) {
  Ref<RouterLink> old_peer_link;
  {
    LockInAddressOrder locks(lock_, peer.lock_);
    if (peer.outward_edge_.LocalPeer().get() != this)
      return false;
    FragmentRef<RouterLinkState> state =
        node_link.memory()->TryAllocateRouterLinkState();
    if (state.is_null())
      return false;

    // What the peer has handed to this router still comes through it.
    const uint64_t handed_over = peer.outbound_.base();
    old_peer_link = peer.outward_edge_.TakeCurrentLink();
    const uint64_t sublink = node_link.memory()->AllocateSublinkIds(2);
    node_link.BindSublink(sublink, state, LinkType::kCentral, LinkSide::kA,
                          Ref<Router>::Share(&peer));
    node_link.BindSublink(sublink + 1, {}, LinkType::kPeripheralInward,
                          LinkSide::kA, Ref<Router>::Share(this));

    descriptor.link_sublink = sublink;
    descriptor.link_state = state.fragment().descriptor();
    descriptor.retiring_sublink = sublink + 1;
    descriptor.flags |= Descriptor::kPeerLinkedDirectly;
    descriptor.next_outbound = OutboundLengthLocked();
    descriptor.next_inbound = inbound_.base();
    descriptor.retiring_inbound_length = handed_over;
    if (inbound_.final_known()) {
      descriptor.flags |= Descriptor::kPeerClosed;
      descriptor.peer_final_length = inbound_.FinalLength();
    }

    // The inward edge waits for the link to the new router, which carries
    // only the inbound parcels below `handed_over`.
    inward_edge_ = std::make_unique<LinkEdge>();
    inward_edge_->RetireCurrentLink();
    inward_edge_->SetLengthToRetiring(handed_over);
    inward_edge_->SetLengthFromRetiring(OutboundLengthLocked());

    // The state's first count travels with the descriptor; the peer's link
    // holds the second.
    (void)state.release();
  }
  old_peer_link.reset();
  peer.Flush(/*force=*/true);
  return true;
}

void Router::DescribeAsProxy(NodeLink& node_link,
                             bool outward_locked,
                             Descriptor& descriptor) {
  const uint64_t sublink = node_link.memory()->AllocateSublinkIds(1);
  base::AutoLock lock(lock_);
  descriptor.link_sublink = sublink;
  descriptor.link_state = FragmentDescriptor();
  descriptor.flags &= ~Descriptor::kPeerLinkedDirectly;
  descriptor.next_outbound = OutboundLengthLocked();
  descriptor.next_inbound = inbound_.base();
  inward_edge_ = std::make_unique<LinkEdge>();
  if (peer_closed_) {
    // Only what is left of the inbound sequence goes to the new router.
    descriptor.flags |= Descriptor::kPeerClosed;
    descriptor.peer_final_length = inbound_.FinalLength();
    inward_edge_->RetireCurrentLink();
    inward_edge_->SetLengthToRetiring(inbound_.FinalLength());
    inward_edge_->SetLengthFromRetiring(outbound_.base());
  } else if (outward_locked) {
    const Ref<RouterLink>& outward = outward_edge_.current();
    RemoteRouterLink* remote = outward ? outward->AsRemote() : nullptr;
    if (remote) {
      // Offer the new router a bypass to our outward peer; until the bypass
      // fixes their lengths both links carry everything.
      descriptor.bypass_node = remote->node_link()->remote_node_name();
      descriptor.bypass_sublink = remote->sublink();
      inward_edge_->RetireCurrentLink();
      outward_edge_.RetireCurrentLink();
    } else if (outward) {
      outward->Unlock();
    }
  }
  node_link.BindSublink(sublink, {}, LinkType::kPeripheralInward, LinkSide::kA,
                        Ref<Router>::Share(this));
}

void Router::CompleteTransfer(NodeLink& node_link,
                              const Descriptor& descriptor) {
  const bool direct = descriptor.has(Descriptor::kPeerLinkedDirectly);
  std::optional<NodeLink::Sublink> bound =
      node_link.LookUpSublink(descriptor.link_sublink);
  if (!bound) {
    // The node link failed since the description.
    OnRouteDisconnected(LinkType::kPeripheralInward);
    Flush(/*force=*/true);
    return;
  }
  Ref<RouterLink> new_link = std::move(bound->link);
  Ref<RouterLink> retiring_link;
  if (direct) {
    if (std::optional<NodeLink::Sublink> retiring =
            node_link.LookUpSublink(descriptor.retiring_sublink)) {
      retiring_link = std::move(retiring->link);
    }
  }

  Ref<RouterLink> old_outward;
  Ref<Router> peer;
  bool new_link_taken = false;
  bool retiring_link_taken = false;
  {
    base::AutoLock lock(lock_);
    bool relinked = false;
    if (direct) {
      // The local link to the old peer goes without a detach: the peer
      // already dropped its side.
      old_outward = outward_edge_.TakeCurrentLink();
      peer = old_outward ? old_outward->LocalPeerRouter() : nullptr;
      if (retiring_link && peer) {
        relinked = true;
        if (!disconnected_ && inward_edge_) {
          inward_edge_->SetCurrentLink(retiring_link);
          retiring_link_taken = true;
        }
      }
    }
    if (!relinked && !outbound_.final_known() && !disconnected_ &&
        inward_edge_) {
      inward_edge_->SetCurrentLink(new_link);
      new_link_taken = true;
      const Ref<RouterLink>& outward = outward_edge_.current();
      if (outward && !outward_edge_.has_retiring_record() &&
          !inward_edge_->has_retiring_record()) {
        outward->MarkStable();
      }
    }
  }
  if (retiring_link_taken) {
    peer->AttachOutwardLink(new_link);
    new_link_taken = true;
  }
  old_outward.reset();
  if (!new_link_taken)
    Abandon(new_link);
  if (!retiring_link_taken)
    Abandon(retiring_link);
  Flush(/*force=*/true);
  if (peer)
    peer->Flush(/*force=*/true);
}

// static
Ref<Router> Router::FromTransferDescriptor(const Descriptor& descriptor,
                                           NodeLink& node_link,
                                           uint64_t carrying_sublink) {
  const bool direct = descriptor.has(Descriptor::kPeerLinkedDirectly);
  if (descriptor.link_sublink == carrying_sublink ||
      (direct && (descriptor.retiring_sublink == descriptor.link_sublink ||
                  descriptor.retiring_sublink == carrying_sublink))) {
    return nullptr;
  }
  if (!direct && !descriptor.link_state.is_null())
    return nullptr;
  if (!SequenceNumbersUsable(descriptor))
    return nullptr;

  Ref<Router> router = MakeRef<Router>();
  Ref<RouterLink> outward;
  bool unbind_retiring = false;
  {
    base::AutoLock lock(router->lock_);
    router->outbound_.ResetBase(descriptor.next_outbound);
    router->inbound_.ResetBase(descriptor.next_inbound);
    if (descriptor.has(Descriptor::kPeerClosed)) {
      router->peer_closed_ = true;
      if (!router->inbound_.SetFinalLength(descriptor.peer_final_length))
        return nullptr;
      if (!router->inbound_.HasParcelAtHead() &&
          QueueDrained(router->inbound_)) {
        router->status_flags_ = kPeerClosedStatus | kDeadStatus;
      }
    }

    if (!direct) {
      outward = node_link.BindSublink(descriptor.link_sublink, {},
                                      LinkType::kPeripheralOutward,
                                      LinkSide::kB, router);
      if (outward)
        router->outward_edge_.SetCurrentLink(outward);
    } else {
      // Adopted only now, so that a descriptor refused above leaves the
      // state's count alone. A pending state is taken up once its buffer
      // arrives.
      FragmentRef<RouterLinkState> state =
          node_link.memory()->AdoptRouterLinkState(descriptor.link_state);
      if (state.is_null())
        return nullptr;
      Ref<RouterLink> retiring = node_link.BindSublink(
          descriptor.retiring_sublink, {}, LinkType::kPeripheralOutward,
          LinkSide::kB, router);
      if (!retiring)
        return nullptr;
      LinkEdge& edge = router->outward_edge_;
      edge.SetCurrentLink(std::move(retiring));
      edge.RetireCurrentLink();
      edge.SetLengthToRetiring(descriptor.next_outbound);
      edge.SetLengthFromRetiring(descriptor.retiring_inbound_length
                                     ? descriptor.retiring_inbound_length
                                     : descriptor.next_inbound);
      outward =
          node_link.BindSublink(descriptor.link_sublink, std::move(state),
                                LinkType::kCentral, LinkSide::kB, router);
      if (outward)
        edge.SetCurrentLink(outward);
      else
        unbind_retiring = true;
    }
  }
  if (unbind_retiring) {
    node_link.UnbindSublink(descriptor.retiring_sublink);
    return nullptr;
  }

  node_link.ReleaseHeldParcels(descriptor.link_sublink);
  if (direct) {
    // Also for the old router's link, should its parcels overtake this one.
    node_link.ReleaseHeldParcels(descriptor.retiring_sublink);
  }
  if (!outward) {
    router->OnRouteDisconnected(LinkType::kPeripheralOutward);
  } else if (descriptor.bypass_node.is_valid() && outward->AsRemote()) {
    // The old router offered a bypass to its outward peer at once.
    router->BypassPeer(*outward->AsRemote(), descriptor.bypass_node,
                       descriptor.bypass_sublink);
  }
  router->Flush(/*force=*/true);
  return router;
}

}  // namespace ipcz
