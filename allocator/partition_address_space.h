// The address space of the partitions: one 32 GiB reservation holding the
// regular and the BRP pool, a 16 GiB shadow region for their metadata, the
// tables that say what each super page of a pool holds, and the manager of
// which super pages are taken. Every lookup is a mask and a load.
#ifndef ALLOCATOR_PARTITION_ADDRESS_SPACE_H_
#define ALLOCATOR_PARTITION_ADDRESS_SPACE_H_

#include <windows.h>

#include <stddef.h>
#include <stdint.h>

namespace partition_alloc {

constexpr size_t kSystemPageSize = 0x1000;
constexpr size_t kPartitionPageSize = 0x4000;
constexpr size_t kSuperPageSize = 0x200000;
constexpr uintptr_t kSuperPageBaseMask = ~uintptr_t{kSuperPageSize - 1};
constexpr size_t kPartitionPagesPerSuperPage = 128;
constexpr size_t kPoolSize = 0x400000000;
constexpr uintptr_t kPoolBaseMask = 0xFFFFFFFC00000000;
constexpr size_t kSuperPagesPerPool = kPoolSize / kSuperPageSize;
constexpr size_t kMetadataEntrySize = 32;
constexpr uintptr_t kSpanAreaMask = 0x1FC000;

using pool_handle = uint32_t;
constexpr pool_handle kNullPoolHandle = 0;
constexpr pool_handle kRegularPoolHandle = 1;
constexpr pool_handle kBRPPoolHandle = 2;
constexpr pool_handle kConfigurablePoolHandle = 3;
constexpr pool_handle kNumPools = 4;

// Entries of a reservation offset table.
constexpr uint16_t kOffsetTagNotAllocated = 0xFFFF;
constexpr uint16_t kOffsetTagNormalBuckets = 0xFFFE;

namespace internal {

// Written once before the first allocation, read without locks afterwards.
struct PoolVariables {
  uintptr_t regular_base = ~uintptr_t{0};
  uintptr_t brp_base = ~uintptr_t{0};
  uintptr_t configurable_base = ~uintptr_t{0};
  uintptr_t configurable_mask = 0;
  uintptr_t metadata_offset[kNumPools] = {};
  uintptr_t shadow_base = ~uintptr_t{0};
};
extern PoolVariables g_pools;
extern uint16_t g_reservation_offsets[kNumPools][kSuperPagesPerPool];

}  // namespace internal

inline pool_handle GetPool(uintptr_t address) {
  const internal::PoolVariables& pools = internal::g_pools;
  if ((address & kPoolBaseMask) == pools.brp_base)
    return kBRPPoolHandle;
  if ((address & kPoolBaseMask) == pools.regular_base)
    return kRegularPoolHandle;
  if (pools.configurable_base != ~uintptr_t{0} &&
      (address & pools.configurable_mask) == pools.configurable_base) {
    return kConfigurablePoolHandle;
  }
  return kNullPoolHandle;
}

inline uintptr_t PoolBase(pool_handle pool) {
  switch (pool) {
    case kRegularPoolHandle:
      return internal::g_pools.regular_base;
    case kBRPPoolHandle:
      return internal::g_pools.brp_base;
    case kConfigurablePoolHandle:
      return internal::g_pools.configurable_base;
    default:
      return 0;
  }
}

inline uintptr_t PoolMask(pool_handle pool) {
  return pool == kConfigurablePoolHandle ? internal::g_pools.configurable_mask
                                         : kPoolBaseMask;
}

// The metadata page of the super page holding `address`.
inline uintptr_t MetadataPage(uintptr_t address, pool_handle pool) {
  return (address & kSuperPageBaseMask) + internal::g_pools.metadata_offset[pool];
}

// The entry of `address`'s super page in its pool's reservation table.
inline uint16_t* ReservationOffsetEntry(pool_handle pool, uintptr_t address) {
  return &internal::g_reservation_offsets[pool]
                                         [(address & ~PoolMask(pool)) >> 21];
}

// Reserves the pools and the shadow region once per process; a failure
// ends the process.
void InitializePartitionAddressSpace();
bool IsPartitionAddressSpaceInitialized();

class AddressPoolManager {
 public:
  static AddressPoolManager& Get();

  void AddPool(pool_handle handle, uintptr_t base, size_t length);
  // A run of length / 2 MiB free super pages, at `requested` when that run
  // is free, else the first that fits; 0 when the pool has none.
  uintptr_t Reserve(pool_handle handle, uintptr_t requested, size_t length);
  // Decommits the range and gives its super pages back.
  void Free(pool_handle handle, uintptr_t address, size_t length);

  size_t FirstFreeIndexForTesting(pool_handle handle);
  // Forgets a pool, so tests can add one of their own under a test handle.
  void ResetPoolForTesting(pool_handle handle);

 private:
  struct Pool {
    uint64_t bitmap[kSuperPagesPerPool / 64];
    size_t first_free;
    size_t total;
    uintptr_t base;
    SRWLOCK lock;
  };
  AddressPoolManager() = default;
  Pool& GetPoolRecord(pool_handle handle);
  bool TryReserveAt(Pool& pool, size_t start, size_t count);

  Pool pools_[kNumPools - 1] = {};
};

// Returns the upper half of the sum, xorshift128+ with shifts 23, 17, 26.
uint32_t NextRandom32(uint64_t state[2]);

namespace internal {
// The page allocator's placement hint (RandomPlacementHint) from the
// process-wide generator, seeded once from the system's random source.
uintptr_t NextPlacementHint();
// Fills `count` words from the system's random source.
void FillRandomSeed(uint64_t* words, size_t count);
}  // namespace internal

}  // namespace partition_alloc

#endif  // ALLOCATOR_PARTITION_ADDRESS_SPACE_H_
