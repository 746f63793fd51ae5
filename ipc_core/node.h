// One process's place in the node network. This holds what a node is on
// its own: its kind, driver, options, feature mask and name; connections to
// other nodes are made through node links.
#ifndef IPC_CORE_NODE_H_
#define IPC_CORE_NODE_H_

#include <stdint.h>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/hash/hash.h"
#include "base/synchronization/lock.h"
#include "ipc_core/api_records.h"
#include "ipc_core/driver_shared_memory.h"
#include "ipc_core/handle_object.h"
#include "ipc_core/ipcz_driver.h"
#include "ipc_core/link_type.h"
#include "ipc_core/node_name.h"
#include "ipc_core/ref.h"

namespace ipcz {

class LinkTransport;
class NodeLink;
class NodeLinkMemory;
class NodeMessage;

enum class NodeType : uint8_t {
  kBroker = 0,
  kNonBroker = 1,
};

class Node : public HandleObject {
 public:
  struct Connection {
    Ref<NodeLink> link;
    // Null when this node is the remote's broker; the link itself when the
    // remote is a broker; else the broker that introduced the remote.
    Ref<NodeLink> broker;
  };
  using LinkReadyCallback = std::function<void(Ref<NodeLink>)>;
  using BrokerLinkWaiter = std::function<void(Ref<NodeLink>)>;

  // Feature bit: sublink and buffer ids are allocated by each side alone.
  static constexpr uint64_t kIndependentIdAllocation = 1 << 0;
  static constexpr uint32_t kIndependentIdAllocationFeatureId = 0xA110C002;

  // `options` may be null; at most its first 48 bytes are read.
  Node(NodeType type, IpczDriver* driver, const CreateNodeOptions* options);

  NodeType type() const { return type_; }
  IpczDriver* driver() const { return driver_; }
  const CreateNodeOptions& options() const { return options_; }
  uint64_t features() const { return features_; }

  // HandleObject:
  IpczResult Close() override;

  // Takes over `transport` in every case.
  IpczResult ConnectNode(IpczDriverHandle transport,
                         uint32_t flags,
                         std::span<IpczHandle> initial_portals);

  // New shared memory for a node link, empty on failure. The callback may
  // run inside the call.
  void AllocateSharedMemory(
      uint64_t size,
      const std::function<void(DriverSharedMemory)>& callback);

  NodeName GetAssignedName();
  NodeName MakeRandomName();
  void Shutdown();

  Ref<NodeLink> GetBrokerLink();
  void SetAllocationDelegate(Ref<NodeLink> link);
  std::optional<Connection> FindConnection(const NodeName& name);
  Ref<NodeLink> FindLink(const NodeName& name);
  // Replaces (and deactivates) any connection known under `name`.
  bool RegisterConnection(const NodeName& name, Connection connection);
  void RemoveConnection(NodeLink& link);
  void FindOrRequestLink(const NodeName& name, LinkReadyCallback callback);
  void WhenBrokerLinkReady(BrokerLinkWaiter waiter);

  // Introductions, run by the node link handlers.
  void HandleIntroductionRequest(NodeLink& from, const NodeName& for_node);
  void IntroduceNodes(NodeLink& first, NodeLink& second);
  void CompleteIntroduction(NodeLink& from,
                            const NodeName& name,
                            LinkSide side,
                            NodeType remote_type,
                            uint32_t remote_protocol_version,
                            uint64_t remote_features,
                            Ref<LinkTransport> transport,
                            Ref<NodeLinkMemory> memory);
  void HandleIntroductionRefused(NodeLink& from, const NodeName& name);
  bool HandleIndirectIntroductionRequest(NodeLink& from,
                                         const NodeName& first,
                                         const NodeName& second);
  void FailPendingIntroductions();
  bool ForwardRelayRequest(const NodeName& sender, NodeMessage& message);
  bool DeliverRelayedMessage(NodeMessage& message);

 private:
  ~Node() override;

  const NodeType type_;
  IpczDriver* const driver_;
  CreateNodeOptions options_;
  uint64_t features_ = 0;

  struct NameHash {
    size_t operator()(const NodeName& name) const {
      return absl::HashOf(name.word0, name.word1);
    }
  };
  struct NamePairHash {
    size_t operator()(const std::pair<NodeName, NodeName>& names) const {
      return absl::HashOf(names.first.word0, names.first.word1,
                          names.second.word0, names.second.word1);
    }
  };
  struct PendingIntroduction {
    absl::flat_hash_set<NodeName, NameHash> brokers;
    std::vector<LinkReadyCallback> waiters;
  };

  base::Lock lock_;
  NodeName assigned_name_;
  Ref<NodeLink> broker_link_;
  Ref<NodeLink> allocation_delegate_;
  absl::flat_hash_map<NodeName, Connection, NameHash> connections_;
  absl::flat_hash_map<NodeName, std::unique_ptr<PendingIntroduction>, NameHash>
      pending_introductions_;
  absl::flat_hash_set<std::pair<NodeName, NodeName>, NamePairHash>
      introductions_in_progress_;
  std::vector<BrokerLinkWaiter> broker_link_waiters_;
  absl::flat_hash_map<NodeName, Ref<NodeLink>, NameHash> other_brokers_;
};

}  // namespace ipcz

#endif  // IPC_CORE_NODE_H_
