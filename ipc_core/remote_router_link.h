// A router link to a router of another node: every operation that reaches
// the other side becomes a node message on the node link, under the
// sublink both nodes know the route by. A central link's state lives in the
// node link's shared memory.
#ifndef IPC_CORE_REMOTE_ROUTER_LINK_H_
#define IPC_CORE_REMOTE_ROUTER_LINK_H_

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/functional/callback.h"
#include "base/synchronization/lock.h"
#include "ipc_core/fragment_ref.h"
#include "ipc_core/node_link.h"
#include "ipc_core/ref.h"
#include "ipc_core/router_link.h"
#include "ipc_core/router_link_state.h"

namespace ipcz {

class RemoteRouterLink : public RouterLink {
 public:
  // Only a central link keeps `link_state`; other types drop it.
  static Ref<RemoteRouterLink> Create(Ref<NodeLink> node_link,
                                      SublinkId sublink,
                                      FragmentRef<RouterLinkState> link_state,
                                      LinkType type,
                                      LinkSide side);

  const Ref<NodeLink>& node_link() const { return node_link_; }
  SublinkId sublink() const { return sublink_; }
  LinkSide side() const { return side_; }

  void SetLinkState(FragmentRef<RouterLinkState> link_state);

  // RouterLink:
  LinkType GetLinkType() const override;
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
  void RequestBypass(const NodeName& target_node,
                     uint64_t target_sublink) override;
  void OrderProxyStop(uint64_t inbound_length,
                      uint64_t outbound_length) override;
  void NoticeProxyStop(uint64_t inbound_length) override;
  void OrderBypassWithLink(uint64_t new_sublink,
                           FragmentRef<RouterLinkState> link_state,
                           uint64_t inbound_length) override;
  void OrderLocalPeerProxyStop(uint64_t outbound_length) override;
  void Detach() override;
  std::string DebugText() override;

 private:
  RemoteRouterLink(Ref<NodeLink> node_link,
                   SublinkId sublink,
                   LinkType type,
                   LinkSide side);
  ~RemoteRouterLink() override;

  // A message of `id` with the sublink at record offset 8.
  NodeMessage BuildForSublink(uint8_t id) const;

  const Ref<NodeLink> node_link_;
  const SublinkId sublink_;
  const LinkType type_;
  const LinkSide side_;
  std::atomic<bool> stable_requested_{false};
  FragmentRef<RouterLinkState> link_state_fragment_;
  std::atomic<RouterLinkState*> link_state_{nullptr};

  base::Lock lock_;
  std::vector<base::OnceClosure> pending_callbacks_;
};

}  // namespace ipcz

#endif  // IPC_CORE_REMOTE_ROUTER_LINK_H_
