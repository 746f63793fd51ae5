// One process's place in the node network. This holds what a node is on
// its own: its kind, driver, options, feature mask and name; connections to
// other nodes are made through node links.
#ifndef IPC_CORE_NODE_H_
#define IPC_CORE_NODE_H_

#include <stdint.h>

#include <functional>
#include <span>

#include "base/synchronization/lock.h"
#include "ipc_core/api_records.h"
#include "ipc_core/driver_shared_memory.h"
#include "ipc_core/handle_object.h"
#include "ipc_core/ipcz_driver.h"
#include "ipc_core/node_name.h"

namespace ipcz {

enum class NodeType : uint8_t {
  kBroker = 0,
  kNonBroker = 1,
};

class Node : public HandleObject {
 public:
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

 private:
  ~Node() override;

  const NodeType type_;
  IpczDriver* const driver_;
  CreateNodeOptions options_;
  uint64_t features_ = 0;

  base::Lock lock_;
  NodeName assigned_name_;
};

}  // namespace ipcz

#endif  // IPC_CORE_NODE_H_
