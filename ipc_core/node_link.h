// One node's end of a connection to one other node: it owns the link's
// transport and shared memory, carries the routes bound to its sublinks,
// numbers and sends node messages (through the broker when its transport
// cannot carry them) and turns received messages into calls on the node,
// the routers, the memory or a waiting callback.
#ifndef IPC_CORE_NODE_LINK_H_
#define IPC_CORE_NODE_LINK_H_

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "base/synchronization/lock.h"
#include "ipc_core/block_buffer_sharer.h"
#include "ipc_core/driver_shared_memory.h"
#include "ipc_core/fragment_ref.h"
#include "ipc_core/link_transport.h"
#include "ipc_core/link_type.h"
#include "ipc_core/node.h"
#include "ipc_core/node_message_listener.h"
#include "ipc_core/node_name.h"
#include "ipc_core/ref.h"
#include "ipc_core/router_link_state.h"

namespace ipcz {

class NodeLinkMemory;
class Parcel;
class ParcelHandle;
class RemoteRouterLink;
class Router;

using SublinkId = uint64_t;

// Ids unbound within the last five minutes, so that parcels still in
// flight for them are dropped rather than held.
class RetiredSublinkSet {
 public:
  static constexpr int64_t kRetiredSublinkWindow = 300'000'000'000;

  // The monotonic clock in nanoseconds.
  static int64_t Now();

  explicit RetiredSublinkSet(int64_t now);
  bool Contains(SublinkId id, int64_t now);
  void Insert(SublinkId id, int64_t now);
  void Clear(int64_t now);

 private:
  void MaybeRotate(int64_t now);

  absl::flat_hash_set<SublinkId> older_;
  absl::flat_hash_set<SublinkId> newer_;
  int64_t last_rotation_;
};

class NodeLink : public NodeMessageListener, public BlockBufferSharer {
 public:
  enum class ActivationState { kInactive = 0, kActive = 1, kDeactivated = 2 };

  struct Sublink {
    Ref<RemoteRouterLink> link;
    Ref<Router> router;
  };

  // Bounds on what a peer can make this side hold; past them the link
  // fails. Bytes are what the parcels keep (`Parcel::held_bytes`), not
  // only their data.
  static constexpr uint64_t kMaxMemoryRequestSize = 16 * 1024 * 1024;
  static constexpr size_t kMaxHeldParcels = 4096;
  static constexpr uint64_t kMaxHeldParcelBytes = 64 * 1024 * 1024;
  static constexpr size_t kMaxPendingParcelPieces = 4096;
  // Split-parcel halves, unfinished subparcel groups and parcels waiting
  // for their buffer together.
  static constexpr uint64_t kMaxPendingParcelPieceBytes = 64 * 1024 * 1024;
  static constexpr uint32_t kMaxSubparcels = 1024;

  using MemoryCallback = std::function<void(DriverSharedMemory)>;
  using ReferralCallback =
      std::function<void(Ref<NodeLink> link, uint32_t num_initial_portals)>;

  static Ref<NodeLink> Create(Ref<Node> node,
                              LinkSide link_side,
                              const NodeName& local_name,
                              const NodeName& remote_name,
                              NodeType remote_node_type,
                              uint32_t remote_protocol_version,
                              uint64_t remote_features,
                              Ref<LinkTransport> transport,
                              Ref<NodeLinkMemory> memory,
                              bool activate);

  const Ref<Node>& node() const { return node_; }
  LinkSide link_side() const { return link_side_; }
  const NodeName& local_node_name() const { return local_node_name_; }
  const NodeName& remote_node_name() const { return remote_node_name_; }
  NodeType remote_node_type() const { return remote_node_type_; }
  uint32_t remote_protocol_version() const { return remote_protocol_version_; }
  uint64_t remote_features() const { return remote_features_; }
  uint64_t available_features() const { return available_features_; }
  const Ref<LinkTransport>& transport() const { return transport_; }
  const Ref<NodeLinkMemory>& memory() const { return memory_; }
  ActivationState activation_state();

  void Activate();
  // Fails every route and waiting referral; only the first call from the
  // active state does anything.
  void Deactivate();

  // Null after deactivation or when `sublink` is already bound.
  Ref<RemoteRouterLink> BindSublink(SublinkId sublink,
                                    FragmentRef<RouterLinkState> link_state,
                                    LinkType type,
                                    LinkSide side,
                                    Ref<Router> router);
  void UnbindSublink(SublinkId sublink);
  std::optional<Sublink> LookUpSublink(SublinkId sublink);
  Ref<Router> LookUpRouter(SublinkId sublink);
  // Delivers the parcels that arrived before `sublink` was bound.
  void ReleaseHeldParcels(SublinkId sublink);

  // Sends on this link's transport, or through the broker when the
  // transport cannot carry the message's driver objects.
  void Transmit(NodeMessage& message);

  void RequestReferral(Ref<LinkTransport> transport,
                       uint32_t num_initial_portals,
                       ReferralCallback callback);
  void AskForIntroduction(const NodeName& name);
  void SendIntroduction(const NodeName& peer_name,
                        LinkSide side,
                        NodeType peer_type,
                        uint32_t peer_protocol_version,
                        uint64_t peer_features,
                        Ref<LinkTransport> transport,
                        DriverSharedMemory memory);
  void RefuseIntroduction(const NodeName& name);
  // Offers the router bound to `current_peer_sublink` on this node's link
  // to `current_peer_node` a new central link on `new_sublink`.
  void OfferBypassLink(const NodeName& current_peer_node,
                       SublinkId current_peer_sublink,
                       uint64_t inbound_length,
                       SublinkId new_sublink,
                       FragmentRef<RouterLinkState> link_state);
  void AskForMemory(uint32_t size, MemoryCallback callback);
  void SendRelayRequest(const NodeName& destination, NodeMessage& message);
  bool UnwrapRelayedDelivery(NodeMessage& message);

  // BlockBufferSharer:
  void ShareBlockBuffer(BufferId id,
                        uint32_t block_size,
                        DriverSharedMemory memory) override;

  // NodeMessageListener:
  void ReceiveTransportError() override;
  bool OnReferralRequest(NodeMessage& message) override;
  bool OnReferralAdmitted(NodeMessage& message) override;
  bool OnReferralRefused(NodeMessage& message) override;
  bool OnIntroductionRequest(NodeMessage& message) override;
  bool OnIntroduction(NodeMessage& message) override;
  bool OnIntroductionRefused(NodeMessage& message) override;
  bool OnIndirectIntroductionRequest(NodeMessage& message) override;
  bool OnNewBlockBuffer(NodeMessage& message) override;
  bool OnParcelTransfer(NodeMessage& message) override;
  bool OnParcelObjects(NodeMessage& message) override;
  bool OnRouteClosure(NodeMessage& message) override;
  bool OnRouteDisconnection(NodeMessage& message) override;
  bool OnBypassRequest(NodeMessage& message) override;
  bool OnBypassLinkOffer(NodeMessage& message) override;
  bool OnProxyStopOrder(NodeMessage& message) override;
  bool OnProxyStopNotice(NodeMessage& message) override;
  bool OnBypassWithLinkOrder(NodeMessage& message) override;
  bool OnLocalPeerProxyStopOrder(NodeMessage& message) override;
  bool OnRouteFlushRequest(NodeMessage& message) override;
  bool OnMemoryRequest(NodeMessage& message) override;
  bool OnMemoryGrant(NodeMessage& message) override;
  bool OnRelayRequest(NodeMessage& message) override;
  bool OnRelayedDelivery(NodeMessage& message) override;

 private:
  using ParcelKey = std::pair<SublinkId, uint64_t>;
  struct SubparcelGroup {
    uint64_t count = 0;
    uint64_t bytes = 0;
    absl::flat_hash_map<uint64_t, std::unique_ptr<Parcel>> parcels;
  };

  NodeLink(Ref<Node> node,
           LinkSide link_side,
           const NodeName& local_name,
           const NodeName& remote_name,
           NodeType remote_node_type,
           uint32_t remote_protocol_version,
           uint64_t remote_features,
           Ref<LinkTransport> transport,
           Ref<NodeLinkMemory> memory,
           ActivationState state);
  ~NodeLink() override;

  void AttachToTransportAndMemory();
  void OnLinkFailure();
  void TransmitDirect(NodeMessage& message);
  // Null when no referral waits under `referral_id`.
  ReferralCallback TakeReferral(uint64_t referral_id);

  // Parcel receipt. Routers made from the message's descriptors are added
  // to `routers`, so that a refused message can let them go.
  bool ReceiveParcelTransfer(NodeMessage& message,
                             std::vector<Ref<Router>>& routers);
  bool PairHalves(SublinkId sublink,
                  std::unique_ptr<Parcel> parcel,
                  bool is_transfer_half);
  // Fills the main parcel's subparcel places once a group is complete.
  static bool PlaceSubparcels(Parcel& main, SubparcelGroup& group);
  bool MergeParcelHalves(SublinkId sublink,
                         std::unique_ptr<Parcel> transfer_half,
                         std::unique_ptr<Parcel> objects_half);
  bool DeliverParcel(SublinkId sublink, std::unique_ptr<Parcel> parcel);
  void WaitForParcelFragmentToResolve(SublinkId sublink,
                                      std::unique_ptr<Parcel> parcel,
                                      const FragmentDescriptor& descriptor,
                                      bool split);

  const Ref<Node> node_;
  const LinkSide link_side_;
  const NodeName local_node_name_;
  const NodeName remote_node_name_;
  const NodeType remote_node_type_;
  const uint32_t remote_protocol_version_;
  const uint64_t remote_features_;
  const uint64_t available_features_;
  const Ref<LinkTransport> transport_;
  const Ref<NodeLinkMemory> memory_;

  std::atomic<uint64_t> next_sequence_number_{0};

  base::Lock lock_;
  ActivationState activation_state_;
  absl::flat_hash_map<SublinkId, Sublink> sublinks_;
  RetiredSublinkSet retired_sublinks_;
  absl::flat_hash_map<uint32_t, std::vector<MemoryCallback>> memory_requests_;
  struct ParcelHalf {
    bool is_transfer_half;
    std::unique_ptr<Parcel> parcel;
  };
  absl::flat_hash_map<ParcelKey, ParcelHalf> parcel_halves_;
  absl::flat_hash_map<ParcelKey, std::unique_ptr<SubparcelGroup>>
      subparcel_groups_;
  absl::flat_hash_map<SublinkId, std::vector<std::unique_ptr<Parcel>>>
      held_parcels_;
  size_t num_held_parcels_ = 0;
  size_t num_fragment_waits_ = 0;
  uint64_t held_parcel_bytes_ = 0;
  uint64_t pending_piece_bytes_ = 0;
  uint64_t next_referral_id_ = 0;
  absl::flat_hash_map<uint64_t, ReferralCallback> referrals_;
};

}  // namespace ipcz

#endif  // IPC_CORE_NODE_LINK_H_
