// The shared memory of one node link as this side sees it: the primary
// buffer (id counters, shared random bytes, initial router link states and
// six block regions) and block buffers added on demand by either side.
#ifndef IPC_CORE_NODE_LINK_MEMORY_H_
#define IPC_CORE_NODE_LINK_MEMORY_H_

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <span>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "base/synchronization/lock.h"
#include "ipc_core/block_buffer_sharer.h"
#include "ipc_core/buffer_pool.h"
#include "ipc_core/driver_mapping.h"
#include "ipc_core/driver_shared_memory.h"
#include "ipc_core/fragment.h"
#include "ipc_core/fragment_ref.h"
#include "ipc_core/link_type.h"
#include "ipc_core/node.h"
#include "ipc_core/ref.h"
#include "ipc_core/router_link_state.h"

namespace ipcz {

class NodeLinkMemory : public RefCounted {
 public:
  static constexpr size_t kPrimaryBufferSize = 131072;
  static constexpr size_t kMaxInitialRouterLinkStates = 12;
  static constexpr uint32_t kMaxFragmentSize = 1048576;
  // Parcel data stops growing a block size's capacity past this.
  static constexpr uint64_t kMaxBlockCapacityForExpansion = 2097151;

  struct PrimaryBuffer {
    DriverSharedMemory memory;
    DriverMapping mapping;
  };
  // A new primary buffer, laid out and initialized; both members empty when
  // the driver cannot allocate or map it.
  static PrimaryBuffer AllocateMemory(IpczDriver* driver);

  // Null when `primary` is smaller than the primary buffer's layout: such a
  // mapping (from a peer) must not be used.
  static Ref<NodeLinkMemory> Create(Ref<Node> node,
                                    LinkSide side,
                                    uint64_t remote_features,
                                    DriverMapping primary);

  // Size of a block buffer this side creates for `block_size`.
  static uint64_t BlockBufferSize(uint32_t block_size);

  LinkSide link_side() const { return link_side_; }
  uint64_t available_features() const { return available_features_; }

  void SetNodeLink(Ref<BlockBufferSharer> link);
  void DropPendingWaits();

  BufferId AllocateNewBufferId();
  uint64_t AllocateSublinkIds(uint64_t count);

  Fragment AllocateFragment(uint64_t size);
  Fragment AllocateFragmentBestEffort(uint64_t size);
  bool FreeFragment(const Fragment& fragment);
  Fragment GetFragment(const FragmentDescriptor& descriptor);
  void WaitForBufferAsync(BufferId id, std::function<void()> callback);
  std::span<const uint8_t, 32> GetSharedRandomBytes() const;

  FragmentRef<RouterLinkState> GetInitialRouterLinkState(size_t index);
  FragmentRef<RouterLinkState> TryAllocateRouterLinkState();
  void AllocateRouterLinkState(
      std::function<void(FragmentRef<RouterLinkState>)> callback);
  // A link state named by the peer, taking over the count it added for us;
  // null unless the descriptor can name a state.
  FragmentRef<RouterLinkState> AdoptRouterLinkState(
      const FragmentDescriptor& descriptor);

  // A block buffer announced by the peer or made here; false refuses it.
  bool AddBlockBuffer(BufferId id, uint32_t block_size, DriverMapping mapping);

  void RequestBlockCapacity(uint32_t block_size,
                            std::function<void(bool)> callback);

  // Tests: new capacity requests wait until released, then each gets a new
  // block buffer (`grant`) or fails, on the releasing thread.
  void HoldCapacityRequestsForTesting();
  void ReleaseCapacityRequestsForTesting(bool grant);
  // How many callers wait for capacity of any block size.
  size_t WaitingCapacityCallersForTesting();

 private:
  NodeLinkMemory(Ref<Node> node,
                 LinkSide side,
                 uint64_t remote_features,
                 DriverMapping primary);
  ~NodeLinkMemory() override;

  void AllocateBlockBuffer(uint32_t block_size, Ref<BlockBufferSharer> link);
  void OnBlockBufferAllocated(uint32_t block_size,
                              const Ref<BlockBufferSharer>& link,
                              DriverSharedMemory memory);
  void OnCapacityRequestComplete(uint32_t block_size, bool success);
  uint64_t* shared_counter(size_t offset) const;

  const Ref<Node> node_;
  const LinkSide link_side_;
  const uint64_t available_features_;
  const bool allow_parcel_data_expansion_;
  std::atomic<uint64_t> local_next_buffer_id_{1};
  std::atomic<uint64_t> local_next_sublink_id_{kMaxInitialRouterLinkStates};
  uint8_t* const primary_buffer_;
  BufferPool buffer_pool_;

  base::Lock lock_;
  Ref<BlockBufferSharer> node_link_;
  absl::flat_hash_map<uint32_t, std::vector<std::function<void(bool)>>>
      capacity_callbacks_;
  bool hold_capacity_requests_ = false;
  std::vector<uint32_t> held_block_sizes_;
};

}  // namespace ipcz

#endif  // IPC_CORE_NODE_LINK_MEMORY_H_
