// A router link between two routers of the same node. Both sides share one
// `LocalLinkPair`: the link type, the two router references (under a lock
// of their own, innermost) and an embedded `RouterLinkState`.
#ifndef IPC_CORE_LOCAL_PEER_LINK_H_
#define IPC_CORE_LOCAL_PEER_LINK_H_

#include <utility>

#include "base/synchronization/lock.h"
#include "ipc_core/ref.h"
#include "ipc_core/router_link.h"
#include "ipc_core/router_link_state.h"

namespace ipcz {

// Reference counted because two LocalPeerLink objects hold it through pair_, so the state and the
// router slots last at least until the later of the two links is gone.
class LocalLinkPair : public RefCounted {
 public:
  LocalLinkPair(LinkType type, Ref<Router> router_a, Ref<Router> router_b);

  LinkType type() const { return type_; }
  RouterLinkState& state() { return state_; }
  // Hands out a reference rather than a pointer, so the router stays alive for the caller even
  // when ClearRouter empties the slot right afterwards.
  Ref<Router> GetRouter(LinkSide side);
  void ClearRouter(LinkSide side);

 private:
  ~LocalLinkPair() override;

  const LinkType type_;
  base::Lock lock_;
  RouterLinkState state_;
  // The pair owns both routers. A router that in turn owns its link closes a reference cycle,
  // which lasts until the slot is cleared.
  Ref<Router> router_a_;
  Ref<Router> router_b_;
};

class LocalPeerLink : public RouterLink {
 public:
  // Side A's link first. With `initially_stable` both sides start stable.
  static std::pair<Ref<RouterLink>, Ref<RouterLink>> CreatePair(
      LinkType type,
      Ref<Router> router_a,
      Ref<Router> router_b,
      bool initially_stable);

  LinkType GetLinkType() const override;
  // Points into the pair, so both sides see one status word, and the pointer is good only while
  // something still holds the pair.
  RouterLinkState* SharedState() override;
  void RunWhenStateKnown(base::OnceClosure callback) override;
  Ref<Router> LocalPeerRouter() override;
  RemoteRouterLink* AsRemote() override;
  void PrepareParcelData(Parcel& parcel,
                         size_t num_bytes,
                         bool allow_partial) override;
  void CarryParcel(std::unique_ptr<Parcel> parcel) override;
  void CarryRouteClosure(uint64_t final_length) override;
  void CarryRouteDisconnection() override;
  void MarkStable() override;
  bool LockForBypass(const NodeName& bypass_source) override;
  bool LockForClosure() override;
  void Unlock() override;
  bool WakePeerIfWaiting() override;
  bool IsBypassAllowedFrom(const NodeName& source) override;
  // The requests with empty bodies, here and below, drop their arguments and give the caller no
  // sign of it, so code that needs an answer must not send them over a local link.
  void RequestBypass(const NodeName& target_node,
                     uint64_t target_sublink) override {}
  void OrderProxyStop(uint64_t inbound_length,
                      uint64_t outbound_length) override {}
  void NoticeProxyStop(uint64_t inbound_length) override {}
  void OrderBypassWithLink(uint64_t new_sublink,
                           FragmentRef<RouterLinkState> link_state,
                           uint64_t inbound_length) override {}
  void OrderLocalPeerProxyStop(uint64_t outbound_length) override {}
  void Detach() override;
  std::string DebugText() override;

  LinkSide side() const { return side_; }

 private:
  LocalPeerLink(LinkSide side, Ref<LocalLinkPair> pair);
  ~LocalPeerLink() override;

  const LinkSide side_;
  const Ref<LocalLinkPair> pair_;
};

}  // namespace ipcz

#endif  // IPC_CORE_LOCAL_PEER_LINK_H_
