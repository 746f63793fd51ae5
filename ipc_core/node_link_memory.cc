/*
 * Gives both ends of a link a common pool of shared memory blocks, starting from one primary
 * buffer with a fixed layout and growing by whole buffers. AllocateMemory formats the primary
 * buffer, and Create then wraps a mapping of it without formatting. When a block size runs out,
 * callers queue under that size, a new buffer is allocated through the node, formatted, announced
 * over the link and added to the pool, and then the queue is answered. The lock guards the link
 * reference and the queues, and is released before callbacks or allocations run.
 */
#include "ipc_core/node_link_memory.h"

#include <string.h>

#include <algorithm>
#include <utility>

#include "ipc_core/block_allocator.h"

namespace ipcz {
namespace {

// Primary buffer layout.
constexpr size_t kNextBufferIdOffset = 0;
constexpr size_t kNextSublinkIdOffset = 8;
constexpr size_t kSharedRandomBytesOffset = 16;
constexpr size_t kInitialLinkStatesOffset = 256;
constexpr size_t kLinkStateSize = sizeof(RouterLinkState);

struct BlockRegion {
  size_t offset;
  size_t size;
  uint32_t block_size;
};
// The regions are contiguous: each starts where the one before ends, from 1024 up to 114688 +
// 16384 = 131072. Each offset is also a multiple of its block size, for example 96000 = 375 * 256.
// Both ends must use the same table, since the free lists live in the shared bytes.
constexpr BlockRegion kPrimaryRegions[] = {
    {1024, 94976, 64},    {96000, 2304, 256},   {98304, 4096, 512},
    {102400, 4096, 1024}, {106496, 8192, 2048}, {114688, 16384, 4096},
};

constexpr uint64_t kSideBIdBit = uint64_t{1} << 63;
constexpr uint32_t kMinBlockSize = 64;
constexpr uint64_t kMinBlocksPerBuffer = 8;

// Only describes the regions at this base. Formatting them is the separate InitializeRegion step,
// so this can also be used on a buffer already in use.
std::vector<BlockAllocator> PrimaryAllocators(uint8_t* base) {
  std::vector<BlockAllocator> allocators;
  for (const BlockRegion& region : kPrimaryRegions) {
    allocators.emplace_back(std::span<uint8_t>(base + region.offset,
                                               region.size),
                            region.block_size);
  }
  return allocators;
}

// Rounds up: 100 gives 128, 64 stays 64 and 0 gives 1.
uint64_t NextPowerOfTwo(uint64_t n) {
  uint64_t power = 1;
  while (power < n)
    power <<= 1;
  return power;
}

}  // namespace

namespace internal {
void FreeFragmentOf(NodeLinkMemory* memory, const Fragment& fragment) {
  memory->FreeFragment(fragment);
}
void AcquireMemory(NodeLinkMemory* memory) {
  memory->AcquireRef();
}
void ReleaseMemory(NodeLinkMemory* memory) {
  memory->ReleaseRef();
}
}  // namespace internal

// Returns an empty result if the memory cannot be allocated or mapped, or if the mapping is too
// small. The counters and free lists must be set here, because Create takes them as it finds them.
NodeLinkMemory::PrimaryBuffer NodeLinkMemory::AllocateMemory(
    IpczDriver* driver) {
  DriverSharedMemory memory =
      DriverSharedMemory::Allocate(driver, kPrimaryBufferSize);
  DriverMapping mapping = memory.Map();
  if (!memory.is_valid() || !mapping.is_valid() ||
      mapping.size() < kPrimaryBufferSize) {
    return {};
  }
  uint8_t* base = mapping.bytes();
  const uint64_t next_buffer_id = 1;
  // Shared sublink ids start past the range of initial link state indexes, so an id handed out
  // later cannot equal one of those.
  const uint64_t next_sublink_id = kMaxInitialRouterLinkStates;
  memcpy(base + kNextBufferIdOffset, &next_buffer_id, 8);
  memcpy(base + kNextSublinkIdOffset, &next_sublink_id, 8);
  driver->GenerateRandomBytes(32, 0, nullptr,
                              base + kSharedRandomBytesOffset);
  for (const BlockAllocator& allocator : PrimaryAllocators(base))
    allocator.InitializeRegion();
  return {std::move(memory), std::move(mapping)};
}

// The mapping must be 8-byte aligned because the id counters at its start are used as atomic
// 64-bit integers.
Ref<NodeLinkMemory> NodeLinkMemory::Create(Ref<Node> node,
                                           LinkSide side,
                                           uint64_t remote_features,
                                           DriverMapping primary) {
  if (!node || !primary.is_valid() || primary.size() < kPrimaryBufferSize ||
      reinterpret_cast<uintptr_t>(primary.address()) % 8 != 0) {
    return nullptr;
  }
  return Ref<NodeLinkMemory>::Adopt(new NodeLinkMemory(
      std::move(node), side, remote_features, std::move(primary)));
}

uint64_t NodeLinkMemory::BlockBufferSize(uint32_t block_size) {
  const uint64_t size = uint64_t{8} * block_size;
  return (size + 65535) / 65536 * 65536;
}

NodeLinkMemory::NodeLinkMemory(Ref<Node> node,
                               LinkSide side,
                               uint64_t remote_features,
                               DriverMapping primary)
    : node_(std::move(node)),
      link_side_(side),
      available_features_(node_->features() & remote_features),
      allow_parcel_data_expansion_((node_->options().memory_flags & 1) == 0),
      primary_buffer_(primary.bytes()) {
  // These allocators attach to free lists that are already formatted. Initializing them again here
  // would wipe out allocations the other end may have made.
  const std::vector<BlockAllocator> allocators =
      PrimaryAllocators(primary_buffer_);
  // Cannot fail: the pool is empty and the layout is fixed.
  buffer_pool_.AddBlockBuffer(kPrimaryBufferId, std::move(primary),
                              allocators);
}

NodeLinkMemory::~NodeLinkMemory() = default;

void NodeLinkMemory::SetNodeLink(Ref<BlockBufferSharer> link) {
  std::vector<uint32_t> sizes;
  // Declared outside the locked scope so that the old link's reference is dropped after the lock
  // is released.
  Ref<BlockBufferSharer> previous;
  {
    base::AutoLock lock(lock_);
    previous = std::exchange(node_link_, link);
    if (!link)
      return;
    // Requests made while there was no link were only queued, so each size still waiting gets its
    // allocation started now.
    for (const auto& [block_size, callbacks] : capacity_callbacks_)
      sizes.push_back(block_size);
  }
  for (uint32_t block_size : sizes)
    AllocateBlockBuffer(block_size, link);
}

void NodeLinkMemory::DropPendingWaits() {
  buffer_pool_.DropPendingWaits();
}

uint64_t* NodeLinkMemory::shared_counter(size_t offset) const {
  return reinterpret_cast<uint64_t*>(primary_buffer_ + offset);
}

// Without independent allocation both ends draw from one atomic counter in the primary buffer.
// With it each end counts privately and side B sets the top bit, so B's 5 becomes 2^63 + 5 and
// cannot clash with A's 5.
BufferId NodeLinkMemory::AllocateNewBufferId() {
  if (!(available_features_ & Node::kIndependentIdAllocation)) {
    return __atomic_fetch_add(shared_counter(kNextBufferIdOffset), 1,
                              __ATOMIC_SEQ_CST);
  }
  const BufferId id = local_next_buffer_id_.fetch_add(1);
  return link_side_ == LinkSide::kB ? id | kSideBIdBit : id;
}

// Reserves a run of consecutive ids and returns the first: a count of 3 taken at 20 returns 20 and
// leaves the counter at 23. The two modes work as for buffer ids.
uint64_t NodeLinkMemory::AllocateSublinkIds(uint64_t count) {
  if (!(available_features_ & Node::kIndependentIdAllocation)) {
    return __atomic_fetch_add(shared_counter(kNextSublinkIdOffset), count,
                              __ATOMIC_SEQ_CST);
  }
  const uint64_t id = local_next_sublink_id_.fetch_add(count);
  return link_side_ == LinkSide::kB ? id | kSideBIdBit : id;
}

// Rounds the size up to a power of two of at least 64, so 10 takes a 64-byte block and 100 asks
// for 128. A size of zero or above the maximum gives a null fragment.
Fragment NodeLinkMemory::AllocateFragment(uint64_t size) {
  if (size == 0 || size > kMaxFragmentSize)
    return Fragment();
  const uint32_t block_size =
      static_cast<uint32_t>(std::max<uint64_t>(NextPowerOfTwo(size),
                                               kMinBlockSize));
  Fragment fragment = buffer_pool_.AllocateBlock(block_size);
  if (fragment.is_null() && allow_parcel_data_expansion_ &&
      buffer_pool_.GetTotalBlockCapacity(block_size) <=
          kMaxBlockCapacityForExpansion) {
    // The growth only helps later calls; this one still returns null. The callback is empty
    // because nobody waits for the outcome.
    RequestBlockCapacity(block_size, [](bool) {});
  }
  return fragment;
}

// May return less than was asked for, so callers must check the fragment's size. It halves the
// block size after each failure, and 4096 is the last size tried: if the maximum allows, 10000
// tries 16384, 8192 and 4096. Sizes up to 2048 get null at once.
Fragment NodeLinkMemory::AllocateFragmentBestEffort(uint64_t size) {
  if (size <= 2048)
    return Fragment();
  uint64_t block_size =
      std::min<uint64_t>(NextPowerOfTwo(size), kMaxFragmentSize);
  for (;;) {
    Fragment fragment = AllocateFragment(block_size);
    if (!fragment.is_null() || block_size < 8192)
      return fragment;
    block_size /= 2;
  }
}

bool NodeLinkMemory::FreeFragment(const Fragment& fragment) {
  if (fragment.is_null() || fragment.size() > kMaxFragmentSize)
    return false;
  return buffer_pool_.FreeBlock(fragment);
}

Fragment NodeLinkMemory::GetFragment(const FragmentDescriptor& descriptor) {
  return buffer_pool_.GetFragment(descriptor);
}

void NodeLinkMemory::WaitForBufferAsync(BufferId id,
                                        std::function<void()> callback) {
  buffer_pool_.WaitForBufferAsync(id, std::move(callback));
}

std::span<const uint8_t, 32> NodeLinkMemory::GetSharedRandomBytes() const {
  return std::span<const uint8_t, 32>(
      primary_buffer_ + kSharedRandomBytesOffset, 32);
}

FragmentRef<RouterLinkState> NodeLinkMemory::GetInitialRouterLinkState(
    size_t index) {
  // Callers connect at most this many initial portals.
  if (index >= kMaxInitialRouterLinkStates)
    __builtin_trap();
  const uint32_t offset =
      static_cast<uint32_t>(kInitialLinkStatesOffset + index * kLinkStateSize);
  // These states lie below the first block region at 1024, so they are not pool blocks. The
  // reference therefore gets no owning memory, unlike those made for allocated states.
  return FragmentRef<RouterLinkState>::Adopt(
      nullptr, Fragment::Addressable({kPrimaryBufferId, offset,
                                      uint32_t{kLinkStateSize}},
                                     primary_buffer_ + offset));
}

// Never waits: on failure it returns an empty reference and asks for more capacity, so a later try
// may succeed.
FragmentRef<RouterLinkState> NodeLinkMemory::TryAllocateRouterLinkState() {
  Fragment fragment = buffer_pool_.AllocateBlock(kLinkStateSize);
  if (fragment.is_null()) {
    RequestBlockCapacity(kLinkStateSize, [](bool) {});
    return {};
  }
  RouterLinkState::Initialize(fragment.address());
  return FragmentRef<RouterLinkState>::Adopt(this, fragment);
}

// The callback runs before this returns if a block is free, and otherwise once the capacity
// request is answered. It receives an empty reference if that request fails.
void NodeLinkMemory::AllocateRouterLinkState(
    std::function<void(FragmentRef<RouterLinkState>)> callback) {
  Fragment fragment = buffer_pool_.AllocateBlock(kLinkStateSize);
  if (!fragment.is_null()) {
    RouterLinkState::Initialize(fragment.address());
    callback(FragmentRef<RouterLinkState>::Adopt(this, fragment));
    return;
  }
  RequestBlockCapacity(
      kLinkStateSize,
      [self = Ref<NodeLinkMemory>::Share(this),
       callback = std::move(callback)](bool success) {
        // Tries again from the start, because other callers may have used up the new blocks first;
        // in that case it simply queues once more.
        if (success)
          self->AllocateRouterLinkState(callback);
        else
          callback({});
      });
}

// Rejects descriptors too small or misaligned for a link state. The contents are left as they are,
// since initializing them would erase a state already in use.
FragmentRef<RouterLinkState> NodeLinkMemory::AdoptRouterLinkState(
    const FragmentDescriptor& descriptor) {
  if (descriptor.is_null() || descriptor.size < kLinkStateSize ||
      descriptor.offset % 8 != 0) {
    return {};
  }
  Fragment fragment = GetFragment(descriptor);
  if (fragment.is_null())
    return {};
  return FragmentRef<RouterLinkState>::Adopt(this, fragment);
}

// Needs room for at least 8 blocks, so 64-byte blocks need 512 bytes. The region is not formatted
// here; that must happen before the buffer is shared.
bool NodeLinkMemory::AddBlockBuffer(BufferId id,
                                    uint32_t block_size,
                                    DriverMapping mapping) {
  if (id == kInvalidBufferId || block_size < kMinBlockSize ||
      block_size % 8 != 0 || !mapping.is_valid() ||
      mapping.size() / block_size < kMinBlocksPerBuffer) {
    return false;
  }
  // A buffer of more blocks than the free-list links can name gets an
  // invalid allocator, which the pool refuses.
  const BlockAllocator allocator(mapping.span(), block_size);
  return buffer_pool_.AddBlockBuffer(id, std::move(mapping), {&allocator, 1});
}

void NodeLinkMemory::RequestBlockCapacity(uint32_t block_size,
                                          std::function<void(bool)> callback) {
  Ref<BlockBufferSharer> link;
  {
    base::AutoLock lock(lock_);
    // The first caller for a size creates the entry and starts the allocation; later callers only
    // join its queue. An entry thus means that a request is running, held or waiting for a link.
    auto [it, inserted] = capacity_callbacks_.try_emplace(block_size);
    it->second.push_back(std::move(callback));
    if (inserted && hold_capacity_requests_)
      held_block_sizes_.push_back(block_size);
    if (!inserted || !node_link_ || hold_capacity_requests_)
      return;
    link = node_link_;
  }
  AllocateBlockBuffer(block_size, std::move(link));
}

void NodeLinkMemory::HoldCapacityRequestsForTesting() {
  base::AutoLock lock(lock_);
  hold_capacity_requests_ = true;
}

size_t NodeLinkMemory::WaitingCapacityCallersForTesting() {
  base::AutoLock lock(lock_);
  size_t count = 0;
  for (const auto& [block_size, callbacks] : capacity_callbacks_)
    count += callbacks.size();
  return count;
}

void NodeLinkMemory::ReleaseCapacityRequestsForTesting(bool grant) {
  std::vector<uint32_t> sizes;
  Ref<BlockBufferSharer> link;
  {
    base::AutoLock lock(lock_);
    hold_capacity_requests_ = false;
    sizes = std::exchange(held_block_sizes_, {});
    link = node_link_;
  }
  for (uint32_t block_size : sizes) {
    // A grant without a link counts as a failure, as a new buffer could not be announced.
    if (grant && link)
      AllocateBlockBuffer(block_size, link);
    else
      OnCapacityRequestComplete(block_size, false);
  }
}

void NodeLinkMemory::AllocateBlockBuffer(uint32_t block_size,
                                         Ref<BlockBufferSharer> link) {
  // The callback keeps this object and the link alive, and the buffer is announced on that same
  // link even if another has been set meanwhile.
  node_->AllocateSharedMemory(
      BlockBufferSize(block_size),
      [self = Ref<NodeLinkMemory>::Share(this), block_size,
       link = std::move(link)](DriverSharedMemory memory) {
        self->OnBlockBufferAllocated(block_size, link, std::move(memory));
      });
}

void NodeLinkMemory::OnBlockBufferAllocated(
    uint32_t block_size,
    const Ref<BlockBufferSharer>& link,
    DriverSharedMemory memory) {
  // A failed allocation shows up here as an invalid mapping, and everyone waiting for this size is
  // then told of the failure.
  DriverMapping mapping = memory.Map();
  const BlockAllocator allocator(mapping.span(), block_size);
  if (!mapping.is_valid() || !allocator.is_valid()) {
    OnCapacityRequestComplete(block_size, false);
    return;
  }
  // Must come before sharing, or the peer could allocate from a free list that is not yet set up.
  allocator.InitializeRegion();
  const BufferId id = AllocateNewBufferId();
  // Announced before it is used here, so no fragment of it can reach the
  // peer ahead of the announcement.
  link->ShareBlockBuffer(id, block_size, std::move(memory));
  AddBlockBuffer(id, block_size, std::move(mapping));
  OnCapacityRequestComplete(block_size, true);
}

void NodeLinkMemory::OnCapacityRequestComplete(uint32_t block_size,
                                               bool success) {
  std::vector<std::function<void(bool)>> callbacks;
  {
    base::AutoLock lock(lock_);
    auto it = capacity_callbacks_.find(block_size);
    if (it == capacity_callbacks_.end())
      return;
    // The entry is removed before any callback runs, so a callback that asks for this size again
    // starts a fresh request instead of joining a finished one. Running them unlocked lets them
    // take the lock again.
    callbacks = std::move(it->second);
    capacity_callbacks_.erase(it);
  }
  for (auto& callback : callbacks)
    callback(success);
}

}  // namespace ipcz
