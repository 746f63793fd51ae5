/*
 * Links two routers in one process by direct calls. Both LocalPeerLink ends share one
 * LocalLinkPair, which holds the two routers and the link state, and a call on one end runs on the
 * router of the opposite side. Once a side is detached, the other end finds no peer: parcels are
 * destroyed and closure or disconnection notices are dropped.
 */
#include "ipc_core/local_peer_link.h"

#include <stdio.h>

#include <utility>

#include "ipc_core/parcel.h"
#include "ipc_core/router.h"

namespace ipcz {

LocalLinkPair::LocalLinkPair(LinkType type,
                             Ref<Router> router_a,
                             Ref<Router> router_b)
    : type_(type),
      router_a_(std::move(router_a)),
      router_b_(std::move(router_b)) {
  RouterLinkState::Initialize(&state_);
}

LocalLinkPair::~LocalLinkPair() {
  router_b_.reset();
  router_a_.reset();
}

// Returns a new reference taken under the lock, so the router survives the caller's use of it even
// if ClearRouter runs at the same time. The result is null once that side was cleared.
Ref<Router> LocalLinkPair::GetRouter(LinkSide side) {
  base::AutoLock lock(lock_);
  return side == LinkSide::kA ? router_a_ : router_b_;
}

void LocalLinkPair::ClearRouter(LinkSide side) {
  Ref<Router> dropped;
  {
    base::AutoLock lock(lock_);
    dropped = std::move(side == LinkSide::kA ? router_a_ : router_b_);
  }
  // The router may go with this reference; never under the pair's lock.
}

std::pair<Ref<RouterLink>, Ref<RouterLink>> LocalPeerLink::CreatePair(
    LinkType type,
    Ref<Router> router_a,
    Ref<Router> router_b,
    bool initially_stable) {
  Ref<LocalLinkPair> pair =
      MakeRef<LocalLinkPair>(type, std::move(router_a), std::move(router_b));
  // The whole status can be set at once because neither end exists yet to observe it. Otherwise
  // each end reports its own side through MarkStable.
  if (initially_stable)
    pair->state().status.exchange(RouterLinkState::kStable);
  Ref<RouterLink> a = Ref<RouterLink>::Adopt(new LocalPeerLink(LinkSide::kA, pair));
  Ref<RouterLink> b = Ref<RouterLink>::Adopt(new LocalPeerLink(LinkSide::kB, pair));
  return {std::move(a), std::move(b)};
}

LocalPeerLink::LocalPeerLink(LinkSide side, Ref<LocalLinkPair> pair)
    : side_(side), pair_(std::move(pair)) {}

LocalPeerLink::~LocalPeerLink() = default;

LinkType LocalPeerLink::GetLinkType() const {
  return pair_->type();
}

RouterLinkState* LocalPeerLink::SharedState() {
  return &pair_->state();
}

void LocalPeerLink::RunWhenStateKnown(base::OnceClosure callback) {
  // The state exists as soon as the pair does, so the callback runs before this method returns.
  // Callers must not hold a lock that the callback takes.
  std::move(callback).Run();
}

Ref<Router> LocalPeerLink::LocalPeerRouter() {
  return pair_->GetRouter(Opposite(side_));
}

RemoteRouterLink* LocalPeerLink::AsRemote() {
  return nullptr;
}

void LocalPeerLink::PrepareParcelData(Parcel& parcel,
                                      size_t num_bytes,
                                      bool allow_partial) {
  // The full size is allocated whatever allow_partial says.
  parcel.AllocateData(num_bytes);
}

void LocalPeerLink::CarryParcel(std::unique_ptr<Parcel> parcel) {
  Ref<Router> peer = LocalPeerRouter();
  if (!peer)
    return;  // the parcel goes, closing what it carries
  // On a central link, what one half of the route sends is inbound for the other. Across a bridge,
  // a parcel arriving from one route must leave through the other, so the peer takes it as
  // outbound.
  if (pair_->type() == LinkType::kCentral)
    peer->TakeInboundParcel(std::move(parcel));
  else
    peer->TakeOutboundParcel(std::move(parcel));
}

void LocalPeerLink::CarryRouteClosure(uint64_t final_length) {
  if (Ref<Router> peer = LocalPeerRouter())
    peer->OnRouteClosed(pair_->type(), final_length);
}

void LocalPeerLink::CarryRouteDisconnection() {
  if (Ref<Router> peer = LocalPeerRouter())
    peer->OnRouteDisconnected(pair_->type());
}

void LocalPeerLink::MarkStable() {
  pair_->state().MarkStable(side_);
}

bool LocalPeerLink::LockForBypass(const NodeName& bypass_source) {
  if (!pair_->state().TryLock(side_))
    return false;
  // Written only once the lock is held; after a failed TryLock the stored name stays untouched.
  pair_->state().allowed_bypass_source = bypass_source;
  return true;
}

bool LocalPeerLink::LockForClosure() {
  return pair_->state().TryLock(side_);
}

void LocalPeerLink::Unlock() {
  pair_->state().Unlock(side_);
}

bool LocalPeerLink::WakePeerIfWaiting() {
  // Clears the other side's waiting bit, and only a bit that was really set leads to a flush. The
  // result reports that bit, even when the peer router is already gone.
  const bool cleared = pair_->state().ClearWaiting(Opposite(side_));
  if (cleared) {
    if (Ref<Router> peer = LocalPeerRouter())
      peer->Flush(/*force=*/true);
  }
  return cleared;
}

bool LocalPeerLink::IsBypassAllowedFrom(const NodeName& source) {
  const RouterLinkState& state = pair_->state();
  // The lock must belong to the other side: if A locked with source X, B's end accepts X and
  // refuses other names, and A's own end does not accept on the strength of its own lock.
  return (state.status.load() & RouterLinkState::LockBit(Opposite(side_))) &&
         state.allowed_bypass_source == source;
}

void LocalPeerLink::Detach() {
  // The pair owns references to the routers while a router's edges own links to the pair. Clearing
  // this side breaks that cycle, which would otherwise keep them all alive.
  pair_->ClearRouter(side_);
}

std::string LocalPeerLink::DebugText() {
  Ref<Router> peer = LocalPeerRouter();
  char address[32];
  snprintf(address, sizeof(address), "%p", static_cast<void*>(peer.get()));
  // For side A the text reads "A-side link to local peer", the address, then "on B side".
  std::string text(LinkSideText(side_));
  text += "-side link to local peer ";
  text += address;
  text += " on ";
  text += LinkSideText(Opposite(side_));
  text += " side";
  return text;
}

}  // namespace ipcz
