#include "ipc_core/node.h"

#include <string.h>

#include <algorithm>

#include "ipc_core/owned_driver_handle.h"

namespace ipcz {

namespace {

bool Contains(const uint32_t* ids, uint64_t count, uint32_t id) {
  return ids && std::find(ids, ids + count, id) != ids + count;
}

}  // namespace

Node::Node(NodeType type, IpczDriver* driver, const CreateNodeOptions* options)
    : HandleObject(HandleObjectType::kNode), type_(type), driver_(driver) {
  memset(&options_, 0, sizeof(options_));
  if (options) {
    memcpy(&options_, options,
           std::min<uint64_t>(options->size, sizeof(options_)));
    if (Contains(options_.enabled_features, options_.num_enabled_features,
                 kIndependentIdAllocationFeatureId) &&
        !Contains(options_.disabled_features, options_.num_disabled_features,
                  kIndependentIdAllocationFeatureId)) {
      features_ |= kIndependentIdAllocation;
    }
  }
  options_.size = sizeof(options_);
  // The feature lists belong to the caller; only the flags are kept.
  options_.enabled_features = nullptr;
  options_.num_enabled_features = 0;
  options_.disabled_features = nullptr;
  options_.num_disabled_features = 0;
  if (type_ == NodeType::kBroker)
    assigned_name_ = MakeRandomName();
}

Node::~Node() = default;

IpczResult Node::Close() {
  Shutdown();
  return IPCZ_RESULT_OK;
}

IpczResult Node::ConnectNode(IpczDriverHandle transport,
                             uint32_t flags,
                             std::span<IpczHandle> initial_portals) {
  // Connections to other nodes come with node links; until then the
  // transport is closed and no portal is made.
  OwnedDriverHandle(driver_, transport).reset();
  return IPCZ_RESULT_UNIMPLEMENTED;
}

NodeName Node::GetAssignedName() {
  base::AutoLock lock(lock_);
  return assigned_name_;
}

NodeName Node::MakeRandomName() {
  NodeName name;
  uint8_t bytes[16] = {};
  driver_->GenerateRandomBytes(sizeof(bytes), 0, nullptr, bytes);
  memcpy(&name.word0, bytes, 8);
  memcpy(&name.word1, bytes + 8, 8);
  return name;
}

void Node::Shutdown() {
  base::AutoLock lock(lock_);
  assigned_name_ = {};
}

void Node::AllocateSharedMemory(
    uint64_t size,
    const std::function<void(DriverSharedMemory)>& callback) {
  callback(DriverSharedMemory::Allocate(driver_, size));
}

}  // namespace ipcz
