// One hop of a route, and the portal handle object itself. It keeps the
// parcels of both directions in sequence order and moves them along its
// links (`Flush`); every change is made under its one lock, and links are
// called, trap events dispatched and parcels sent only after it is released.
#ifndef IPC_CORE_ROUTER_H_
#define IPC_CORE_ROUTER_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <span>
#include <utility>

#include "base/synchronization/lock.h"
#include "ipc_core/api_records.h"
#include "ipc_core/handle_object.h"
#include "ipc_core/link_edge.h"
#include "ipc_core/link_type.h"
#include "ipc_core/parcel.h"
#include "ipc_core/parcel_queue.h"
#include "ipc_core/ref.h"
#include "ipc_core/router_link.h"
#include "ipc_core/router_transfer_descriptor.h"
#include "ipc_core/transaction_set.h"
#include "ipc_core/trap_list.h"

namespace ipcz {

class NodeLink;
class RemoteRouterLink;
class RouterLocks;

class Router : public HandleObject {
 public:
  Router();

  // Two routers joined by a stable central link.
  static std::pair<Ref<Router>, Ref<Router>> CreatePair();

  // Portal operations, called after the entry points' own checks.
  // On 0 the caller's handles are consumed; otherwise they stay the
  // caller's, untouched.
  IpczResult Put(std::span<const uint8_t> data,
                 std::span<const IpczHandle> handles);
  // On 0 the parcel is taken; on 5 (the far end closed) it is left in
  // `parcel` for the caller.
  IpczResult SendParcel(std::unique_ptr<Parcel>& parcel);
  IpczResult Get(uint32_t flags,
                 void* data,
                 size_t* num_bytes,
                 IpczHandle* handles,
                 size_t* num_handles,
                 IpczHandle* parcel_out);
  void QueryStatus(PortalStatus& status);
  IpczResult InstallTrap(const TrapConditions& conditions,
                         IpczTrapEventHandler handler,
                         uint64_t context,
                         uint32_t* satisfied_flags,
                         PortalStatus* status);
  IpczResult JoinRoutes(Router& other);

  // Two-phase operations.
  IpczResult BeginPut(uint32_t flags,
                      void** data,
                      size_t* num_bytes,
                      uint64_t* transaction);
  IpczResult EndPut(uint64_t transaction,
                    size_t num_bytes_produced,
                    std::span<const IpczHandle> handles,
                    uint32_t flags);
  IpczResult BeginGet(uint32_t flags,
                      const void** data,
                      size_t* num_bytes,
                      IpczHandle* handles,
                      size_t* num_handles,
                      uint64_t* transaction);
  IpczResult EndGet(uint64_t transaction,
                    uint32_t flags,
                    IpczHandle* parcel_out);

  // HandleObject:
  IpczResult Close() override;
  bool CanSendFrom(Router& sender) override;

  // Link-facing operations.
  void AttachOutwardLink(Ref<RouterLink> link);
  bool TakeInboundParcel(std::unique_ptr<Parcel> parcel);
  bool TakeOutboundParcel(std::unique_ptr<Parcel> parcel);
  bool OnRouteClosed(LinkType type, uint64_t final_length);
  bool OnRouteDisconnected(LinkType type);
  void OnLinkLost(RouterLink& link);
  void Flush(bool force);

  // Moving a portal to another node inside a parcel (router_transfer.cc).
  // Before the parcel goes over `node_link`: fills `descriptor` and binds
  // the sublinks the new router will use.
  void DescribeForTransfer(NodeLink& node_link,
                           RouterTransferDescriptor& descriptor);
  // Once it was sent: this router becomes a proxy for the new one, or its
  // local peer is linked straight to the new router.
  void CompleteTransfer(NodeLink& node_link,
                        const RouterTransferDescriptor& descriptor);
  // The new router for a descriptor that came in a parcel on
  // `carrying_sublink`; null when the descriptor is refused.
  static Ref<Router> FromTransferDescriptor(
      const RouterTransferDescriptor& descriptor,
      NodeLink& node_link,
      uint64_t carrying_sublink);
  Ref<RouterLink> GetOutwardLinkForTesting();

  // Route bypass: a proxy or the two routers of a bridge are cut out of the
  // route by a new central link between their neighbours. A false answer to
  // a peer's message makes its node link refuse the message.
  bool TrySelfBypass();
  void TryBridgeBypass();
  bool BypassPeer(RemoteRouterLink& requestor,
                  const NodeName& target_node,
                  uint64_t target_sublink);
  bool BypassPeerWithNewRemoteLink(Ref<RemoteRouterLink> requestor,
                                   Ref<NodeLink> target_link,
                                   uint64_t target_sublink,
                                   FragmentRef<RouterLinkState> link_state);
  bool BypassPeerLocally(RemoteRouterLink& requestor, uint64_t target_sublink);
  bool AdoptBypassLink(NodeLink& from,
                       uint64_t new_sublink,
                       FragmentRef<RouterLinkState> link_state,
                       uint64_t inbound_length);
  // `from` is the link the order arrived over.
  bool OnProxyStopOrder(RemoteRouterLink& from,
                        uint64_t inbound_length,
                        uint64_t outbound_length);
  bool OnProxyStopNotice(uint64_t inbound_length);
  bool OnLocalPeerProxyStopOrder(RemoteRouterLink& from,
                                 uint64_t outbound_length);
  bool StartSelfBypassToLocalPeer(Ref<Router> local_peer,
                                  Ref<RemoteRouterLink> inward,
                                  FragmentRef<RouterLinkState> link_state);
  void StartBridgeBypassFromLocalPeer(FragmentRef<RouterLinkState> link_state);
  // After a bypass found no link state: drops this side's lock on `link`
  // while it is still the unretired outward link.
  void UnlockOutwardLinkIfCurrent(const Ref<RouterLink>& link);

  // The local peer across the outward link, or null.
  Ref<Router> GetLocalPeerForTesting();
  // Routers alive in the process, so tests can see that none leaks.
  static int64_t live_count_for_testing();

 private:
  ~Router() override;

  // Validates `handles` and takes one reference to each object; false (3)
  // when one is null or may not travel from this portal.
  bool CollectObjects(std::span<const IpczHandle> handles,
                      std::vector<Ref<HandleObject>>& objects);
  std::unique_ptr<Parcel> AllocateOutboundParcel(size_t num_bytes,
                                                 bool allow_partial);
  // Pops the inbound head after a get, with the status and trap update.
  std::unique_ptr<Parcel> PopInboundLocked(DeferredTrapEvents& events);
  void UpdateDeadStatusLocked();
  bool InboundCompleteLocked() const;
  static bool QueueComplete(const ParcelQueue& queue);
  static bool QueueDrained(const ParcelQueue& queue);
  uint64_t OutboundLengthLocked() const;
  // Whether a peer's length for the parcels leaving (`to`) or arriving
  // through a retiring link can belong to `queue`.
  static bool LengthToFits(const ParcelQueue& queue, uint64_t n);
  static bool LengthFromFits(const ParcelQueue& queue, uint64_t n);

  friend class RouterLocks;

  // Transfer steps; false when the direct relink could not be made.
  bool DescribeWithDirectRelink(NodeLink& node_link,
                                Router& peer,
                                RouterTransferDescriptor& descriptor);
  void DescribeAsProxy(NodeLink& node_link,
                       bool outward_locked,
                       RouterTransferDescriptor& descriptor);

  base::Lock lock_;
  bool peer_closed_ = false;
  bool disconnected_ = false;
  bool get_in_progress_ = false;
  uint32_t status_flags_ = 0;
  TrapList traps_;
  LinkEdge outward_edge_;
  std::unique_ptr<LinkEdge> inward_edge_;
  std::unique_ptr<LinkEdge> bridge_;
  ParcelQueue inbound_;
  ParcelQueue outbound_;
  std::unique_ptr<TransactionSet> get_transactions_;
  std::unique_ptr<TransactionSet> put_transactions_;
};

// Locks two distinct routers' locks in ascending address order.
class LockInAddressOrder {
 public:
  LockInAddressOrder(base::Lock& a, base::Lock& b);
  LockInAddressOrder(const LockInAddressOrder&) = delete;
  LockInAddressOrder& operator=(const LockInAddressOrder&) = delete;
  ~LockInAddressOrder();

 private:
  base::Lock& first_;
  base::Lock& second_;
};

}  // namespace ipcz

#endif  // IPC_CORE_ROUTER_H_
