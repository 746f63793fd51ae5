// One side of the link between two neighbouring routers of a route. A
// router never calls its neighbour directly; it calls these operations, and
// the link either calls the neighbour in this node or becomes a node
// message.
#ifndef IPC_CORE_ROUTER_LINK_H_
#define IPC_CORE_ROUTER_LINK_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

#include "base/functional/callback.h"
#include "ipc_core/fragment_ref.h"
#include "ipc_core/link_type.h"
#include "ipc_core/node_name.h"
#include "ipc_core/ref.h"

namespace ipcz {

class Parcel;
class RemoteRouterLink;
class Router;
struct RouterLinkState;

class RouterLink : public RefCounted {
 public:
  virtual LinkType GetLinkType() const = 0;
  // Null until the state is known (always null for links without one).
  virtual RouterLinkState* SharedState() = 0;
  // Runs `callback` once the shared state is known: at once, or later.
  virtual void RunWhenStateKnown(base::OnceClosure callback) = 0;
  virtual Ref<Router> LocalPeerRouter() = 0;
  virtual RemoteRouterLink* AsRemote() = 0;
  // Gives `parcel` storage for `num_bytes` suited to this link.
  virtual void PrepareParcelData(Parcel& parcel,
                                 size_t num_bytes,
                                 bool allow_partial) = 0;
  virtual void CarryParcel(std::unique_ptr<Parcel> parcel) = 0;
  virtual void CarryRouteClosure(uint64_t final_length) = 0;
  virtual void CarryRouteDisconnection() = 0;
  virtual void MarkStable() = 0;
  virtual bool LockForBypass(const NodeName& bypass_source) = 0;
  virtual bool LockForClosure() = 0;
  virtual void Unlock() = 0;
  virtual bool WakePeerIfWaiting() = 0;
  virtual bool IsBypassAllowedFrom(const NodeName& source) = 0;
  // The bypass messages; a link between routers of one node ignores them,
  // since those bypasses are done directly under the routers' locks.
  virtual void RequestBypass(const NodeName& target_node,
                             uint64_t target_sublink) = 0;
  virtual void OrderProxyStop(uint64_t inbound_length,
                              uint64_t outbound_length) = 0;
  virtual void NoticeProxyStop(uint64_t inbound_length) = 0;
  // Consumes `link_state`: its count travels with the order.
  virtual void OrderBypassWithLink(uint64_t new_sublink,
                                   FragmentRef<RouterLinkState> link_state,
                                   uint64_t inbound_length) = 0;
  virtual void OrderLocalPeerProxyStop(uint64_t outbound_length) = 0;
  // Stops reaching the router on this side.
  virtual void Detach() = 0;
  virtual std::string DebugText() = 0;

 protected:
  ~RouterLink() override = default;
};

}  // namespace ipcz

#endif  // IPC_CORE_ROUTER_LINK_H_
