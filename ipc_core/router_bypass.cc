// Cutting proxies and bridge routers out of their routes. Every router that
// switches to a new link fixes, in the locked step that retires the old one,
// the sequence number from which its outward parcels take the new link: its
// outbound base. The bypass messages carry these numbers to the routers of
// the old path, which forward exactly the parcels below them; the queues
// hold early arrivals over the new link until the old path has caught up.
#include <algorithm>
#include <initializer_list>
#include <utility>

#include "absl/container/inlined_vector.h"
#include "ipc_core/local_peer_link.h"
#include "ipc_core/node.h"
#include "ipc_core/node_link.h"
#include "ipc_core/node_link_memory.h"
#include "ipc_core/remote_router_link.h"
#include "ipc_core/router.h"

namespace ipcz {

// Locks a set of routers in ascending address order; a router named twice
// is locked once.
class RouterLocks {
 public:
  // Two threads that lock the same routers from opposite ends would deadlock without one common
  // order. The pointers are used unchecked and kept raw, so no router may be null and the caller
  // must hold each of them alive until the destructor has run.
  RouterLocks(std::initializer_list<Router*> routers) {
    for (Router* router : routers)
      locks_.push_back(&router->lock_);
    std::sort(locks_.begin(), locks_.end());
    // `std::unique` drops only neighbouring duplicates, so the sort has to come first. Without
    // this step a router named twice would have its lock acquired twice by the same thread.
    locks_.erase(std::unique(locks_.begin(), locks_.end()), locks_.end());
    for (base::Lock* lock : locks_)
      lock->Acquire();
  }
  RouterLocks(const RouterLocks&) = delete;
  RouterLocks& operator=(const RouterLocks&) = delete;
  ~RouterLocks() {
    for (auto it = locks_.rbegin(); it != locks_.rend(); ++it)
      (*it)->Release();
  }

 private:
  // The inline space fits the largest set locked in this file, the two bridge routers and their
  // two outer neighbours, so locking does not allocate.
  absl::InlinedVector<base::Lock*, 4> locks_;
};

namespace {

// The name of the node on the other side of `link`, all zero for a local
// link.
NodeName RemoteNameOf(RouterLink* link) {
  // A null link and a local link both give a null `remote`, so callers may pass either.
  RemoteRouterLink* remote = link ? link->AsRemote() : nullptr;
  return remote ? remote->node_link()->remote_node_name() : NodeName();
}

}  // namespace

// Checks a length before it is stored as the end of what `queue` still sends through a retiring
// link. With a base of 10, a length of 9 is refused because parcel 9 has gone already, 10 means
// nothing is left to send, and 12 leaves parcels 10 and 11. The first comparison also keeps the
// unsigned subtraction from wrapping.
bool Router::LengthToFits(const ParcelQueue& queue, uint64_t n) {
  // Everything below the base has already left through the retiring link.
  return n >= queue.base() && n - queue.base() <= ParcelQueue::kMaxSequenceGap;
}

// The counterpart of `LengthToFits` for the receiving side. A length at or below the base is
// accepted here: with a base of 10, a length of 7 just says that everything due from the old path
// has come. Only a length too far ahead of the base is refused.
bool Router::LengthFromFits(const ParcelQueue& queue, uint64_t n) {
  // Parcels from the new link may already have moved the base past `n`.
  return n <= queue.base() || n - queue.base() <= ParcelQueue::kMaxSequenceGap;
}

// Starts the removal of this router when it is a proxy, that is, when it has an inward link to
// another node and an outward link. A false answer means no bypass was started by this call. With
// a remote outward peer the inward peer is asked to build the new link; with a local one this node
// builds it in `StartSelfBypassToLocalPeer`.
bool Router::TrySelfBypass() {
  Ref<RemoteRouterLink> inward;
  Ref<RouterLink> outward;
  Ref<Router> local_target;
  {
    base::AutoLock lock(lock_);
    // A retiring record on the inward edge means an earlier change of links has not finished. Each
    // edge records the lengths of one retiring link, so a new bypass has to wait for it.
    if (!inward_edge_ || !inward_edge_->current() ||
        inward_edge_->has_retiring_record() || !outward_edge_.current()) {
      return false;
    }
    RemoteRouterLink* remote = inward_edge_->current()->AsRemote();
    if (!remote)
      return false;
    inward = Ref<RemoteRouterLink>::Share(remote);
    outward = outward_edge_.current();
    // The lock names the inward peer's node, since that is the node from which the outward peer
    // will be offered the new link. `AdoptBypassLink` checks the offer against this permission.
    if (!outward->LockForBypass(inward->node_link()->remote_node_name()))
      return false;
    if (!outward->AsRemote()) {
      local_target = outward->LocalPeerRouter();
      if (!local_target)
        return false;
    }
  }
  // `lock_` is released by now, because the local case takes the locks of both routers together in
  // address order and must not enter that with one already held.
  if (local_target) {
    FragmentRef<RouterLinkState> state =
        inward->node_link()->memory()->TryAllocateRouterLinkState();
    return StartSelfBypassToLocalPeer(std::move(local_target),
                                      std::move(inward), std::move(state));
  }
  {
    base::AutoLock lock(lock_);
    // Both links were read under an earlier hold of the lock and may have been replaced since.
    // Retiring whatever is current now could cut a link that the message below does not describe.
    if (!inward_edge_ || inward_edge_->current().get() != inward.get() ||
        outward_edge_.current().get() != outward.get()) {
      return false;
    }
    // The lock just taken ends with the retired link.
    outward_edge_.RetireCurrentLink();
    inward_edge_->RetireCurrentLink();
  }
  RemoteRouterLink* remote_outward = outward->AsRemote();
  // Neither retired edge has its lengths yet. The two neighbours fix them when they switch, and
  // they come back in a stop order; `OnProxyStopOrder` relies on all four still being unknown.
  inward->RequestBypass(remote_outward->node_link()->remote_node_name(),
                        remote_outward->sublink());
  return true;
}

// Handles the request sent by `TrySelfBypass` or `TryBridgeBypass`: this router is to link itself
// to the router that the requestor reaches through `target_sublink` on `target_node`. A router
// without an outward link accepts the request and does nothing, while a request over a link other
// than the current outward one is refused.
bool Router::BypassPeer(RemoteRouterLink& requestor,
                        const NodeName& target_node,
                        uint64_t target_sublink) {
  {
    base::AutoLock lock(lock_);
    if (!outward_edge_.current())
      return true;
    if (outward_edge_.current().get() != &requestor)
      return false;
  }
  const Ref<NodeLink>& from_link = requestor.node_link();
  if (target_node == from_link->local_node_name())
    return BypassPeerLocally(requestor, target_sublink);

  // The reference keeps the requesting link alive in the callback below, which may run long after
  // this call has returned.
  auto link = Ref<RemoteRouterLink>::Share(&requestor);
  if (Ref<NodeLink> target_link = from_link->node()->FindLink(target_node)) {
    FragmentRef<RouterLinkState> state =
        target_link->memory()->TryAllocateRouterLinkState();
    return BypassPeerWithNewRemoteLink(std::move(link), std::move(target_link),
                                       target_sublink, std::move(state));
  }
  // There is no link to the target's node yet, so the rest waits for one. The request counts as
  // accepted meanwhile, and `BypassPeerWithNewRemoteLink` checks again that the requestor is still
  // the outward link. If no node link can be had, the route is treated as disconnected.
  from_link->node()->FindOrRequestLink(
      target_node, [router = Ref<Router>::Share(this), link = std::move(link),
                    target_sublink](Ref<NodeLink> target_link) {
        if (!target_link) {
          router->OnRouteDisconnected(LinkType::kPeripheralOutward);
          return;
        }
        FragmentRef<RouterLinkState> state =
            target_link->memory()->TryAllocateRouterLinkState();
        router->BypassPeerWithNewRemoteLink(link, std::move(target_link),
                                            target_sublink, std::move(state));
      });
  return true;
}

bool Router::BypassPeerWithNewRemoteLink(
    Ref<RemoteRouterLink> requestor,
    Ref<NodeLink> target_link,
    uint64_t target_sublink,
    FragmentRef<RouterLinkState> link_state) {
  // Without a link state the call only asks for one and is repeated from the callback. Nothing has
  // been retired on this router at that point, so the repeated call starts from the beginning and
  // makes its checks on fresh state.
  if (link_state.is_null()) {
    NodeLinkMemory& memory = *target_link->memory();
    memory.AllocateRouterLinkState(
        [router = Ref<Router>::Share(this), requestor, target_link,
         target_sublink](FragmentRef<RouterLinkState> state) {
          if (!state.is_null()) {
            router->BypassPeerWithNewRemoteLink(
                requestor, target_link, target_sublink, std::move(state));
          }
        });
    return true;
  }
  const uint64_t new_sublink = target_link->memory()->AllocateSublinkIds(1);
  Ref<RemoteRouterLink> new_link;
  uint64_t length;
  {
    base::AutoLock lock(lock_);
    // The request may have been overtaken by a disconnection or another
    // change of the outward link.
    if (outward_edge_.current().get() != requestor.get() || disconnected_)
      return true;
    if (!outward_edge_.RetireCurrentLink())
      return false;
    // The base is the first parcel that has not left through the old link. If it is 7, parcels 0
    // to 6 travel by way of the proxy and 7 onwards wait for the new link. It must be read in the
    // same hold of the lock as the retirement, or a parcel sent in between would fall on the wrong
    // side.
    length = outbound_.base();
    outward_edge_.SetLengthToRetiring(length);
    // The state is passed without a move because the offer below hands it on. The length arriving
    // through the old link stays unknown here until the far side reports it and
    // `OnProxyStopNotice` stores it.
    new_link =
        target_link->BindSublink(new_sublink, link_state, LinkType::kCentral,
                                 LinkSide::kA, Ref<Router>::Share(this));
  }
  if (!new_link) {
    OnRouteDisconnected(LinkType::kCentral);
    return true;
  }
  // The offer goes out before the link is attached, because attaching lets parcels flow on a
  // sublink that the far router first learns of from this message. The proxy's node name and
  // `target_sublink` tell the far node which of its routers is meant.
  target_link->OfferBypassLink(requestor->node_link()->remote_node_name(),
                               target_sublink, length, new_sublink,
                               std::move(link_state));
  AttachOutwardLink(std::move(new_link));
  return true;
}

// The case where the router beyond the proxy lives on this same node. Both ends switch in one
// locked step, so each knows the other's length at once and only the proxy needs a message.
bool Router::BypassPeerLocally(RemoteRouterLink& requestor,
                               uint64_t target_sublink) {
  Ref<Router> target = requestor.node_link()->LookUpRouter(target_sublink);
  if (!target) {
    OnRouteDisconnected(LinkType::kPeripheralOutward);
    return true;
  }
  // A route that leads back to this router cannot be joined to itself: there would be one outward
  // edge for both ends of the new link.
  if (target.get() == this)
    return false;
  Ref<RouterLink> old;
  uint64_t target_length = 0;
  uint64_t length = 0;
  {
    RouterLocks locks({this, target.get()});
    old = target->outward_edge_.current();
    if (!old || !outward_edge_.current() || disconnected_ ||
        target->disconnected_) {
      return true;
    }
    // The target's link must lead to the proxy over the same node link.
    RemoteRouterLink* remote_old = old->AsRemote();
    // `target_sublink` came from the peer. Without this check a request could name a router on
    // this node that does not sit behind the requesting proxy, and two unrelated routes would be
    // spliced together.
    if (!remote_old ||
        remote_old->node_link().get() != requestor.node_link().get() ||
        remote_old->sublink() != target_sublink) {
      return false;
    }
    if (outward_edge_.has_retiring_record() ||
        target->outward_edge_.has_retiring_record()) {
      return false;
    }
    // Each side's length to the old path is the other's length from it. With a base of 5 here and
    // 3 at the target, this router leaves parcels 0 to 4 to the proxy and expects 0 to 2 from it,
    // and the target has the mirror image.
    target_length = target->outbound_.base();
    length = outbound_.base();
    outward_edge_.RetireCurrentLink();
    target->outward_edge_.RetireCurrentLink();
    outward_edge_.SetLengthToRetiring(length);
    outward_edge_.SetLengthFromRetiring(target_length);
    target->outward_edge_.SetLengthToRetiring(target_length);
    target->outward_edge_.SetLengthFromRetiring(length);
    // The link starts unstable because both edges still have a retiring link to drain.
    auto [link, target_side] =
        LocalPeerLink::CreatePair(LinkType::kCentral, Ref<Router>::Share(this),
                                  target, /*initially_stable=*/false);
    outward_edge_.SetCurrentLink(std::move(link));
    target->outward_edge_.SetCurrentLink(std::move(target_side));
  }
  // Sent over the target's old link, so it reaches the proxy from its outward side. The target's
  // length therefore comes first, as the proxy's inbound length, and this router's second, as its
  // outbound length.
  old->OrderProxyStop(target_length, length);
  Flush(/*force=*/false);
  target->Flush(/*force=*/false);
  return true;
}

// The receiving end of a bypass: replaces the link to the proxy by one that the sender has already
// bound on its side. `inbound_length` is the sender's outbound base, so parcels below it still
// arrive over the old link. A route that is already disconnected or has no outward link accepts
// the offer without effect.
bool Router::AdoptBypassLink(NodeLink& from,
                             uint64_t new_sublink,
                             FragmentRef<RouterLinkState> link_state,
                             uint64_t inbound_length) {
  Ref<RemoteRouterLink> old;
  Ref<RemoteRouterLink> new_link;
  uint64_t length = 0;
  {
    base::AutoLock lock(lock_);
    if (disconnected_ || !outward_edge_.current())
      return true;
    RemoteRouterLink* remote = outward_edge_.current()->AsRemote();
    if (!remote)
      return false;
    old = Ref<RemoteRouterLink>::Share(remote);
    // An offer over the old link's own node link comes from the proxy's node itself and needs no
    // further permission. From another node it is taken only if the proxy's side allowed that node
    // when it locked the link for the bypass.
    if (old->node_link().get() != &from &&
        !old->IsBypassAllowedFrom(from.remote_node_name())) {
      return false;
    }
    if (outward_edge_.has_retiring_record() ||
        !LengthFromFits(inbound_, inbound_length)) {
      return false;
    }
    // With an outbound base of 4 and an `inbound_length` of 9, this router leaves parcels 0 to 3
    // to the old link, sends from 4 on the new one, and still expects parcels up to 8 from the old
    // path.
    length = outbound_.base();
    outward_edge_.RetireCurrentLink();
    new_link =
        from.BindSublink(new_sublink, std::move(link_state), LinkType::kCentral,
                         LinkSide::kB, Ref<Router>::Share(this));
    if (new_link) {
      outward_edge_.SetLengthToRetiring(length);
      outward_edge_.SetLengthFromRetiring(inbound_length);
      outward_edge_.SetCurrentLink(Ref<RouterLink>::Share(new_link.get()));
    }
  }
  if (!new_link) {
    OnRouteDisconnected(LinkType::kCentral);
    return true;
  }
  // On the same node link the new peer lives beside the old router, and that node recorded the
  // other direction when it made the offer. One length is then enough, and
  // `OnLocalPeerProxyStopOrder` spreads it over the routers there. Otherwise the proxy needs both
  // lengths over the old link, and the new peer, on another node, needs this one in a notice.
  if (new_link->node_link().get() == old->node_link().get()) {
    old->OrderLocalPeerProxyStop(length);
  } else {
    old->OrderProxyStop(length, inbound_length);
    new_link->NoticeProxyStop(length);
  }
  Flush(/*force=*/false);
  return true;
}

// Tells a proxy, or a pair of bridge routers, where each direction of the old path ends, so that
// the retired links can be dropped once they are drained. Both directions must still be open: a
// second order finds the lengths known and is refused.
bool Router::OnProxyStopOrder(RemoteRouterLink& from,
                              uint64_t inbound_length,
                              uint64_t outbound_length) {
  Ref<Router> bridge_peer;
  {
    base::AutoLock lock(lock_);
    // The order comes from the outward peer over the link being retired.
    if (!outward_edge_.has_retiring_record() ||
        outward_edge_.retiring_link() != &from) {
      return false;
    }
    if (!bridge_) {
      if (!inward_edge_ || !inward_edge_->has_retiring_record() ||
          inward_edge_->length_to_known() ||
          inward_edge_->length_from_known() ||
          outward_edge_.length_to_known() ||
          outward_edge_.length_from_known() ||
          !LengthToFits(inbound_, inbound_length) ||
          !LengthToFits(outbound_, outbound_length)) {
        return false;
      }
      // Inbound parcels enter by the outward edge and leave by the inward one, so each length is
      // stored once as "to" and once as "from". With an inbound length of 6 and an outbound length
      // of 4, the proxy still passes parcels 0 to 5 inward and 0 to 3 outward.
      inward_edge_->SetLengthToRetiring(inbound_length);
      inward_edge_->SetLengthFromRetiring(outbound_length);
      outward_edge_.SetLengthToRetiring(outbound_length);
      outward_edge_.SetLengthFromRetiring(inbound_length);
    } else {
      bridge_peer = bridge_->RetiringLocalPeer();
      if (!bridge_peer || bridge_peer.get() == this)
        return false;
    }
  }
  if (!bridge_peer) {
    Flush(/*force=*/false);
    return true;
  }

  // The first lock was given up so that both bridge routers can be locked in address order, so
  // their edges are tested again. If a retiring record has gone in the meantime, the order has
  // nothing left to act on and is accepted rather than refused.
  Router& q = *bridge_peer;
  {
    RouterLocks locks({this, &q});
    if (!bridge_ || !bridge_->has_retiring_record() || !q.bridge_ ||
        !q.bridge_->has_retiring_record() ||
        !outward_edge_.has_retiring_record() ||
        !q.outward_edge_.has_retiring_record()) {
      return true;
    }
    // All eight lengths of the two routers are tested before the first is set, so a refused order
    // leaves neither router half updated.
    if (bridge_->length_to_known() || bridge_->length_from_known() ||
        outward_edge_.length_to_known() || outward_edge_.length_from_known() ||
        q.bridge_->length_to_known() || q.bridge_->length_from_known() ||
        q.outward_edge_.length_to_known() ||
        q.outward_edge_.length_from_known()) {
      return false;
    }
    // Inbound flows from this router's outward peer across the bridge to
    // the other route, outbound the other way.
    if (!LengthToFits(inbound_, inbound_length) ||
        !LengthToFits(outbound_, outbound_length) ||
        !LengthToFits(q.inbound_, outbound_length) ||
        !LengthToFits(q.outbound_, inbound_length)) {
      return false;
    }
    bridge_->SetLengthToRetiring(inbound_length);
    bridge_->SetLengthFromRetiring(outbound_length);
    outward_edge_.SetLengthToRetiring(outbound_length);
    outward_edge_.SetLengthFromRetiring(inbound_length);
    q.bridge_->SetLengthToRetiring(outbound_length);
    q.bridge_->SetLengthFromRetiring(inbound_length);
    q.outward_edge_.SetLengthToRetiring(inbound_length);
    q.outward_edge_.SetLengthFromRetiring(outbound_length);
  }
  Flush(/*force=*/false);
  q.Flush(/*force=*/false);
  return true;
}

// Completes the switch begun in `BypassPeerWithNewRemoteLink`, which knew only its own outbound
// length. The notice brings the other side's length, up to which parcels still come through the
// old link. A second notice is refused. One that finds no retiring link is accepted only if the
// route was disconnected.
bool Router::OnProxyStopNotice(uint64_t inbound_length) {
  {
    base::AutoLock lock(lock_);
    if (!outward_edge_.has_retiring_record())
      return disconnected_;
    if (outward_edge_.length_from_known() ||
        !LengthFromFits(inbound_, inbound_length)) {
      return false;
    }
    outward_edge_.SetLengthFromRetiring(inbound_length);
  }
  Flush(/*force=*/false);
  return true;
}

// Removes a proxy whose outward peer is on the same node, by linking that peer straight to the
// proxy's inward peer over the inward node link. Only the direction from the local peer can be
// closed here; the other length comes back through `OnLocalPeerProxyStopOrder`.
bool Router::StartSelfBypassToLocalPeer(
    Ref<Router> local_peer,
    Ref<RemoteRouterLink> inward,
    FragmentRef<RouterLinkState> link_state) {
  const Ref<NodeLink>& node_link = inward->node_link();
  if (link_state.is_null()) {
    // The link the try locked, to be unlocked should no state come.
    Ref<RouterLink> locked;
    {
      base::AutoLock lock(lock_);
      locked = outward_edge_.current();
    }
    // The callback may run much later, so it holds references to both routers and both links. The
    // repeated call tests under the locks that they still belong together.
    node_link->memory()->AllocateRouterLinkState(
        [router = Ref<Router>::Share(this), local_peer, inward,
         locked](FragmentRef<RouterLinkState> state) {
          if (!state.is_null()) {
            router->StartSelfBypassToLocalPeer(local_peer, inward,
                                               std::move(state));
            return;
          }
          // No state will come. Kept, the lock taken for the bypass would
          // stop the peer's closure from ever crossing the old link.
          router->UnlockOutwardLinkIfCurrent(locked);
          local_peer->Flush(/*force=*/true);
        });
    return true;
  }
  if (local_peer.get() == this)
    return false;
  const uint64_t new_sublink = node_link->memory()->AllocateSublinkIds(1);
  Router& t = *local_peer;
  Ref<RemoteRouterLink> new_link;
  uint64_t length = 0;
  {
    RouterLocks locks({this, &t});
    // What was read before the locks were taken together must still hold.
    if (!outward_edge_.current() || disconnected_ ||
        !t.outward_edge_.current() || t.disconnected_ ||
        outward_edge_.LocalPeer().get() != local_peer.get() ||
        t.outward_edge_.LocalPeer().get() != this || !inward_edge_ ||
        inward_edge_->current().get() != inward.get() ||
        outward_edge_.has_retiring_record() ||
        inward_edge_->has_retiring_record() ||
        t.outward_edge_.has_retiring_record()) {
      return false;
    }
    // This length counts the parcels that the local peer has put into the proxy. If it is 8, the
    // proxy expects parcels 0 to 7 on its outward edge and passes the same ones inward, while the
    // peer keeps 8 onwards for the new link.
    length = t.outbound_.base();
    t.outward_edge_.RetireCurrentLink();
    t.outward_edge_.SetLengthToRetiring(length);
    outward_edge_.RetireCurrentLink();
    outward_edge_.SetLengthFromRetiring(length);
    inward_edge_->RetireCurrentLink();
    inward_edge_->SetLengthToRetiring(length);
    // The sublink is bound to the local peer and not to this router, which drops out of the route.
    new_link = node_link->BindSublink(
        new_sublink, link_state, LinkType::kCentral, LinkSide::kA, local_peer);
  }
  if (!new_link) {
    OnRouteDisconnected(LinkType::kCentral);
    return false;
  }
  // The far side must be told of the new sublink before the local peer can start to send on it.
  inward->OrderBypassWithLink(new_sublink, std::move(link_state), length);
  t.AttachOutwardLink(std::move(new_link));
  return true;
}

// The link may have been retired or replaced while a state was awaited. Its lock is then no longer
// this router's to release, hence the comparison with the current link.
void Router::UnlockOutwardLinkIfCurrent(const Ref<RouterLink>& link) {
  base::AutoLock lock(lock_);
  if (link && outward_edge_.current().get() == link.get() &&
      !outward_edge_.has_retiring_record()) {
    link->Unlock();
  }
}

// The answer to `OrderBypassWithLink`: `outbound_length` is the adopting router's outbound base,
// the length that was unknown when the bypass began. It closes the remaining direction on each
// router of the old path, either a proxy with its local peer or two bridge routers with the local
// neighbour of one of them.
bool Router::OnLocalPeerProxyStopOrder(RemoteRouterLink& from,
                                       uint64_t outbound_length) {
  Ref<Router> bridge_peer;
  Ref<Router> local_peer;
  {
    base::AutoLock lock(lock_);
    if (bridge_) {
      bridge_peer = bridge_->RetiringLocalPeer();
      if (!bridge_peer || bridge_peer.get() == this)
        return false;
    } else {
      if (!outward_edge_.retiring_link())
        return disconnected_;
      // The order comes from the inward peer that adopted the new link.
      if (!inward_edge_ || inward_edge_->retiring_link() != &from)
        return false;
      local_peer = outward_edge_.RetiringLocalPeer();
      if (!local_peer || local_peer.get() == this)
        return false;
    }
  }

  if (local_peer) {
    Router& t = *local_peer;
    {
      RouterLocks locks({this, &t});
      if (!t.outward_edge_.retiring_link() || !outward_edge_.retiring_link())
        return true;
      if (!inward_edge_ || !inward_edge_->has_retiring_record() ||
          outward_edge_.RetiringLocalPeer().get() != local_peer.get() ||
          t.outward_edge_.RetiringLocalPeer().get() != this) {
        return false;
      }
      if (t.outward_edge_.length_from_known() ||
          outward_edge_.length_to_known() ||
          inward_edge_->length_from_known() ||
          !LengthFromFits(t.inbound_, outbound_length) ||
          !LengthToFits(outbound_, outbound_length)) {
        return false;
      }
      // Parcels from the adopting router enter by the inward edge, leave by the outward one and
      // end in the local peer's inbound queue. One number therefore fills these three places, and
      // the opposite three were filled when the bypass started.
      t.outward_edge_.SetLengthFromRetiring(outbound_length);
      outward_edge_.SetLengthToRetiring(outbound_length);
      inward_edge_->SetLengthFromRetiring(outbound_length);
    }
    Flush(/*force=*/false);
    t.Flush(/*force=*/false);
    return true;
  }

  // A bridge router whose outward link led to the adopting router.
  Router& q = *bridge_peer;
  Ref<Router> q_outward_peer;
  {
    // Only the bridge peer's lock is held here, to find the third router. All three are then
    // locked together in address order and tested again, since the links may change in between.
    base::AutoLock lock(q.lock_);
    if (!q.outward_edge_.has_retiring_record())
      return false;
    q_outward_peer = q.outward_edge_.RetiringLocalPeer();
  }
  if (!q_outward_peer || q_outward_peer.get() == this ||
      q_outward_peer.get() == bridge_peer.get()) {
    return false;
  }
  Router& a = *q_outward_peer;
  {
    RouterLocks locks({this, &a, &q});
    if (!a.outward_edge_.has_retiring_record() ||
        !outward_edge_.has_retiring_record() ||
        outward_edge_.retiring_link() != &from ||
        !q.outward_edge_.has_retiring_record() || !bridge_ ||
        !bridge_->has_retiring_record() || !q.bridge_ ||
        !q.bridge_->has_retiring_record()) {
      return false;
    }
    if (a.outward_edge_.length_from_known() ||
        outward_edge_.length_from_known() || bridge_->length_to_known() ||
        q.outward_edge_.length_to_known() || q.bridge_->length_from_known() ||
        !LengthFromFits(a.inbound_, outbound_length) ||
        !LengthToFits(inbound_, outbound_length) ||
        !LengthToFits(q.outbound_, outbound_length)) {
      return false;
    }
    // The path of these parcels is this router's outward edge, the bridge, the other bridge
    // router's outward edge and the neighbour `a`. Each hop gets the same length, as "from" where
    // they arrive and as "to" where they leave.
    a.outward_edge_.SetLengthFromRetiring(outbound_length);
    outward_edge_.SetLengthFromRetiring(outbound_length);
    bridge_->SetLengthToRetiring(outbound_length);
    q.outward_edge_.SetLengthToRetiring(outbound_length);
    q.bridge_->SetLengthFromRetiring(outbound_length);
  }
  Flush(/*force=*/false);
  a.Flush(/*force=*/false);
  q.Flush(/*force=*/false);
  return true;
}

// Cuts out this router and the one across its bridge by joining their two outward peers. Which
// node builds the new link depends on where those peers live: both remote, one local or both
// local.
void Router::TryBridgeBypass() {
  Ref<Router> bridge_peer;
  {
    base::AutoLock lock(lock_);
    if (!bridge_ || !bridge_->current() || bridge_->has_retiring_record())
      return;
    bridge_peer = bridge_->LocalPeer();
  }
  if (!bridge_peer || bridge_peer.get() == this)
    return;
  Router& y = *bridge_peer;
  Ref<RouterLink> x_outward;
  Ref<RouterLink> y_outward;
  Ref<Router> a;
  Ref<Router> b;
  {
    RouterLocks locks({this, &y});
    if (!outward_edge_.current() || !y.outward_edge_.current())
      return;
    x_outward = outward_edge_.current();
    y_outward = y.outward_edge_.current();
    a = x_outward->LocalPeerRouter();
    b = y_outward->LocalPeerRouter();
    const NodeName name_a = RemoteNameOf(x_outward.get());
    const NodeName name_b = RemoteNameOf(y_outward.get());
    // Each outward link is locked for the node behind the other one, since the two outer peers are
    // to meet. If the second lock fails, the first is given back, or that route would stay locked
    // with no bypass under way.
    if (!x_outward->LockForBypass(name_b))
      return;
    if (!y_outward->LockForBypass(name_a)) {
      x_outward->Unlock();
      return;
    }
  }

  RemoteRouterLink* x_remote = x_outward->AsRemote();
  RemoteRouterLink* y_remote = y_outward->AsRemote();
  if (x_remote && y_remote) {
    {
      RouterLocks locks({this, &y});
      if (!bridge_ || !y.bridge_ ||
          outward_edge_.current().get() != x_outward.get() ||
          y.outward_edge_.current().get() != y_outward.get() ||
          bridge_->has_retiring_record() || y.bridge_->has_retiring_record()) {
        return;
      }
      outward_edge_.RetireCurrentLink();
      y.outward_edge_.RetireCurrentLink();
      bridge_->RetireCurrentLink();
      y.bridge_->RetireCurrentLink();
    }
    // The request goes to the peer beyond `y` and names the peer beyond this router. The latter
    // adopts the new link and sends its stop order over this router's old outward link, where
    // `OnProxyStopOrder` takes the bridge branch.
    y_outward->RequestBypass(x_remote->node_link()->remote_node_name(),
                             x_remote->sublink());
    return;
  }
  if (a && y_remote) {
    StartBridgeBypassFromLocalPeer(
        y_remote->node_link()->memory()->TryAllocateRouterLinkState());
    return;
  }
  if (x_remote && b) {
    y.StartBridgeBypassFromLocalPeer(
        x_remote->node_link()->memory()->TryAllocateRouterLinkState());
    return;
  }
  if (!a || !b)
    return;

  // Both outer routers live here: join them directly, with no message.
  Router* const routers[] = {this, &y, a.get(), b.get()};
  // The four routers must be distinct. `RouterLocks` would tolerate a repeated one, but its edge
  // would be retired twice below and the new link could join a router to itself.
  for (size_t i = 0; i < 4; ++i) {
    for (size_t j = i + 1; j < 4; ++j) {
      if (routers[i] == routers[j])
        return;
    }
  }
  {
    RouterLocks locks({this, &y, a.get(), b.get()});
    if (!bridge_ || !y.bridge_ ||
        outward_edge_.current().get() != x_outward.get() ||
        y.outward_edge_.current().get() != y_outward.get() ||
        !a->outward_edge_.current() || !b->outward_edge_.current() ||
        a->outward_edge_.LocalPeer().get() != this ||
        b->outward_edge_.LocalPeer().get() != &y ||
        bridge_->has_retiring_record() || y.bridge_->has_retiring_record() ||
        outward_edge_.has_retiring_record() ||
        y.outward_edge_.has_retiring_record() ||
        a->outward_edge_.has_retiring_record() ||
        b->outward_edge_.has_retiring_record()) {
      return;
    }
    // If `a` has a base of 3 and `b` of 7, parcels 0 to 2 from `a` and 0 to 6 from `b` still cross
    // the bridge. Each `retire` call gives the length leaving through that edge first, then the
    // length arriving, so the order of the arguments swaps from hop to hop.
    const uint64_t length_a = a->outbound_.base();
    const uint64_t length_b = b->outbound_.base();
    auto retire = [](LinkEdge& edge, uint64_t to, uint64_t from) {
      edge.RetireCurrentLink();
      edge.SetLengthToRetiring(to);
      edge.SetLengthFromRetiring(from);
    };
    retire(a->outward_edge_, length_a, length_b);
    retire(b->outward_edge_, length_b, length_a);
    retire(outward_edge_, length_b, length_a);
    retire(y.outward_edge_, length_a, length_b);
    retire(*bridge_, length_a, length_b);
    retire(*y.bridge_, length_b, length_a);
    auto [link_a, link_b] = LocalPeerLink::CreatePair(
        LinkType::kCentral, a, b, /*initially_stable=*/false);
    a->outward_edge_.SetCurrentLink(std::move(link_a));
    b->outward_edge_.SetCurrentLink(std::move(link_b));
  }
  // The retired links may still have parcels to carry, so all four routers are flushed, and only
  // after their locks are released.
  Flush(/*force=*/false);
  y.Flush(/*force=*/false);
  a->Flush(/*force=*/false);
  b->Flush(/*force=*/false);
}

// Runs on the bridge router whose outward peer `a` is local, while the other bridge router's
// outward peer is remote. It offers that remote peer a direct link to `a`. When a state has to be
// waited for, the whole function runs again, so nothing read here is carried over.
void Router::StartBridgeBypassFromLocalPeer(
    FragmentRef<RouterLinkState> link_state) {
  Ref<Router> a;
  Ref<Router> bridge_peer;
  Ref<RouterLink> locked;
  {
    base::AutoLock lock(lock_);
    if (!bridge_ || bridge_->has_retiring_record())
      return;
    a = outward_edge_.LocalPeer();
    locked = outward_edge_.current();
    bridge_peer = bridge_->LocalPeer();
  }
  if (!a || !bridge_peer || a.get() == this || bridge_peer.get() == this ||
      a.get() == bridge_peer.get()) {
    return;
  }
  Router& y = *bridge_peer;
  Ref<RemoteRouterLink> far_link;
  {
    base::AutoLock lock(y.lock_);
    if (y.outward_edge_.current() && y.outward_edge_.current()->AsRemote()) {
      far_link =
          Ref<RemoteRouterLink>::Share(y.outward_edge_.current()->AsRemote());
    }
  }
  if (!far_link)
    return;
  const Ref<NodeLink>& node_link = far_link->node_link();
  if (link_state.is_null()) {
    node_link->memory()->AllocateRouterLinkState(
        [router = Ref<Router>::Share(this), a, bridge_peer, locked,
         far_outward = Ref<RouterLink>::Share(far_link.get())](
            FragmentRef<RouterLinkState> state) {
          if (!state.is_null()) {
            router->StartBridgeBypassFromLocalPeer(std::move(state));
            return;
          }
          // No state will come: give up the locks the try took on both
          // outward links, so that closure can cross them again.
          router->UnlockOutwardLinkIfCurrent(locked);
          bridge_peer->UnlockOutwardLinkIfCurrent(far_outward);
          a->Flush(/*force=*/true);
        });
    return;
  }
  const uint64_t new_sublink = node_link->memory()->AllocateSublinkIds(1);
  // The sublink is bound before the routers are locked and tested, so a failed test has to detach
  // it again below.
  Ref<RemoteRouterLink> new_link = node_link->BindSublink(
      new_sublink, link_state, LinkType::kCentral, LinkSide::kA, a);
  if (!new_link)
    return;
  uint64_t length = 0;
  bool started = false;
  {
    RouterLocks locks({this, &y, a.get()});
    if (bridge_ && y.bridge_ && !bridge_->has_retiring_record() &&
        !y.bridge_->has_retiring_record() &&
        y.outward_edge_.current().get() == far_link.get() &&
        outward_edge_.current() && outward_edge_.LocalPeer().get() == a.get() &&
        a->outward_edge_.current() &&
        a->outward_edge_.LocalPeer().get() == this &&
        !outward_edge_.has_retiring_record() &&
        !y.outward_edge_.has_retiring_record() &&
        !a->outward_edge_.has_retiring_record()) {
      // Only parcels from `a` get a length now: into this router, across the bridge and out of
      // `y`. The opposite direction stays open until the far router adopts the link and
      // `OnLocalPeerProxyStopOrder` arrives at `y`.
      length = a->outbound_.base();
      a->outward_edge_.RetireCurrentLink();
      a->outward_edge_.SetLengthToRetiring(length);
      y.outward_edge_.RetireCurrentLink();
      y.outward_edge_.SetLengthToRetiring(length);
      bridge_->RetireCurrentLink();
      bridge_->SetLengthToRetiring(length);
      outward_edge_.RetireCurrentLink();
      outward_edge_.SetLengthFromRetiring(length);
      y.bridge_->RetireCurrentLink();
      y.bridge_->SetLengthFromRetiring(length);
      started = true;
    }
  }
  if (!started) {
    new_link->Detach();
    return;
  }
  // Sent over the old far link ahead of the attachment, so that the remote router learns of the
  // sublink before `a` uses it.
  far_link->OrderBypassWithLink(new_sublink, std::move(link_state), length);
  a->AttachOutwardLink(std::move(new_link));
  Flush(/*force=*/false);
  y.Flush(/*force=*/false);
  a->Flush(/*force=*/false);
}

}  // namespace ipcz
