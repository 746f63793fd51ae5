/*
 * Sets aside the address ranges for partition super pages and their metadata, then hands out 2 MiB
 * super pages from them through a bitmap per pool. Initialization fills the offset tables,
 * reserves both pools as one block, registers them with the manager and stores the bases and
 * offsets that the header's inline lookups read without a lock. Until it has run, Reserve has
 * nothing to give from the regular and BRP pools. Reserve and Free change a pool's bitmap under
 * that pool's lock. A separate generator with its own lock, seeded on first use, supplies
 * placement hints.
 */
#include "allocator/partition_address_space.h"

#include <atomic>

#include "allocator/allocator_lock.h"
#include "allocator/page_allocator.h"
#include "allocator/partition_alloc_check.h"
#include "allocator/zero_filled_data.h"

namespace partition_alloc {

namespace internal {
// The all-ones bases match no masked address, so GetPool answers kNullPoolHandle until the pools
// are set.
PoolVariables g_pools;
// 64 KiB, filled at start-up.
PA_ZERO_FILLED_DATA uint16_t
    g_reservation_offsets[kNumPools][kSuperPagesPerPool];
}  // namespace internal

namespace {

constexpr size_t kRegularAndBRPSize = 2 * kPoolSize;
// One pool's span is enough for two pools, because their k-th super pages share a slice at
// different offsets.
constexpr size_t kShadowSize = kPoolSize;
constexpr size_t kShadowAlignment = 0x10000;

std::atomic<bool> g_initialized = false;
SRWLOCK g_init_lock = SRWLOCK_INIT;

// Every table entry starts as "not allocated"; filled before the pools exist.
void ClearReservationOffsets() {
  // The storage starts as zeros, and 0 is a different value from kOffsetTagNotAllocated, so each
  // entry has to be written.
  for (auto& table : internal::g_reservation_offsets) {
    for (uint16_t& entry : table)
      entry = kOffsetTagNotAllocated;
  }
}

using ProcessPrngFunction = BOOL(WINAPI*)(PBYTE, SIZE_T);

// Not a function-local static: its guard may allocate, and this runs inside
// the first allocation of the process.
std::atomic<ProcessPrngFunction> g_process_prng = nullptr;

// Threads that race here look up the same function and store the same pointer, so the lookup needs
// no lock.
void FillSeed(uint64_t* words, size_t count) {
  ProcessPrngFunction prng = g_process_prng.load(std::memory_order_acquire);
  if (!prng) {
    // The system copy only, never one beside the program.
    HMODULE module = ::LoadLibraryExW(L"bcryptprimitives.dll", nullptr,
                                      LOAD_LIBRARY_SEARCH_SYSTEM32);
    PA_CHECK(module);
    prng = reinterpret_cast<ProcessPrngFunction>(
        reinterpret_cast<void*>(::GetProcAddress(module, "ProcessPrng")));
    PA_CHECK(prng);
    g_process_prng.store(prng, std::memory_order_release);
  }
  PA_CHECK(prng(reinterpret_cast<PBYTE>(words), count * sizeof(uint64_t)));
}

// The lock covers both the seeding and each step of the state, so one thread seeds and no two
// callers draw from the same state.
struct ProcessRandom {
  SRWLOCK lock = SRWLOCK_INIT;
  bool seeded = false;
  uint64_t state[2] = {};
};
ProcessRandom g_random;

}  // namespace

void InitializePartitionAddressSpace() {
  PartitionLockAcquire(&g_init_lock);
  // A relaxed load is enough because the lock already orders this read after the store by an
  // earlier holder.
  if (g_initialized.load(std::memory_order_relaxed)) {
    ::ReleaseSRWLockExclusive(&g_init_lock);
    return;
  }
  ClearReservationOffsets();
  internal::PoolVariables& pools = internal::g_pools;
  // Aligning the block to its own size puts both halves on 16 GiB boundaries. GetPool and
  // ReservationOffsetEntry depend on that, since they split an address with kPoolBaseMask.
  uintptr_t base = AllocPages(kRegularAndBRPSize, kRegularAndBRPSize,
                              PageAccessibility::kInaccessible);
  if (!base)
    HandlePoolReservationFailure();
  pools.regular_base = base;
  pools.brp_base = base + kPoolSize;
  AddressPoolManager& manager = AddressPoolManager::Get();
  manager.AddPool(kRegularPoolHandle, pools.regular_base, kPoolSize);
  manager.AddPool(kBRPPoolHandle, pools.brp_base, kPoolSize);
  if (pools.shadow_base == ~uintptr_t{0}) {
    uintptr_t shadow = AllocPages(kShadowSize, kShadowAlignment,
                                  PageAccessibility::kInaccessible);
    if (!shadow)
      HandlePoolReservationFailure();
    pools.shadow_base = shadow;
    // The k-th super page of either pool keeps its metadata in the k-th
    // 2 MiB slice of the shadow region, at 4 KiB (regular) or 12 KiB (BRP).
    pools.metadata_offset[kRegularPoolHandle] =
        shadow - pools.regular_base + 0x1000;
    // The subtraction may wrap, and the addition in MetadataPage wraps it back. For super page 5
    // of the BRP pool, brp_base + 5 * 2 MiB plus this offset gives shadow + 5 * 2 MiB + 0x3000.
    pools.metadata_offset[kBRPPoolHandle] = shadow - pools.brp_base + 0x3000;
  }
  // Here the metadata lies inside the super page itself, in its second system page, not in the
  // shadow region.
  pools.metadata_offset[kConfigurablePoolHandle] = 0x1000;
  // Stored last with release order, so a thread that sees true through the acquire load below also
  // sees the bases and offsets.
  g_initialized.store(true, std::memory_order_release);
  ::ReleaseSRWLockExclusive(&g_init_lock);
}

bool IsPartitionAddressSpaceInitialized() {
  return g_initialized.load(std::memory_order_acquire);
}

AddressPoolManager& AddressPoolManager::Get() {
  // Constant-initialised: usable before any constructor runs.
  PA_ZERO_FILLED_DATA static constinit AddressPoolManager manager;
  return manager;
}

AddressPoolManager::Pool& AddressPoolManager::GetPoolRecord(
    pool_handle handle) {
  // Handle 0 is the null pool and has no record; handles 1 to 3 map to indices 0 to 2.
  PA_CHECK(handle >= 1 && handle <= 3);
  return pools_[handle - 1];
}

void AddressPoolManager::AddPool(pool_handle handle,
                                 uintptr_t base,
                                 size_t length) {
  Pool& pool = GetPoolRecord(handle);
  // A base of 0 marks an unused record, so a pool can't be added twice unless ResetPoolForTesting
  // clears it in between.
  PA_CHECK(pool.base == 0);
  PA_CHECK(base != 0);
  PA_CHECK(base % kSuperPageSize == 0);
  PA_CHECK(length % kSuperPageSize == 0);
  // Together with the multiple-of-2-MiB check this allows at most 16 GiB, which is 8192 super
  // pages, exactly what the bitmap can hold.
  PA_CHECK(length < kPoolSize + kSuperPageSize);
  PartitionLockAcquire(&pool.lock);
  pool.base = base;
  pool.total = length / kSuperPageSize;
  for (uint64_t& word : pool.bitmap)
    word = 0;
  pool.first_free = 0;
  ::ReleaseSRWLockExclusive(&pool.lock);
}

void AddressPoolManager::ResetPoolForTesting(pool_handle handle) {
  Pool& pool = GetPoolRecord(handle);
  PartitionLockAcquire(&pool.lock);
  pool.base = 0;
  pool.total = 0;
  pool.first_free = 0;
  for (uint64_t& word : pool.bitmap)
    word = 0;
  ::ReleaseSRWLockExclusive(&pool.lock);
}

size_t AddressPoolManager::FirstFreeIndexForTesting(pool_handle handle) {
  return GetPoolRecord(handle).first_free;
}

namespace {

// Index 70, for example, is bit 6 of word 1. A set bit means the super page is taken.
bool BitSet(const uint64_t* bitmap, size_t index) {
  PA_CHECK(index < kSuperPagesPerPool);
  return (bitmap[index / 64] >> (index % 64)) & 1;
}

void SetBits(uint64_t* bitmap, size_t start, size_t count, bool value) {
  PA_CHECK(start + count <= kSuperPagesPerPool);
  for (size_t i = start; i < start + count; ++i) {
    uint64_t bit = uint64_t{1} << (i % 64);
    if (value)
      bitmap[i / 64] |= bit;
    else
      bitmap[i / 64] &= ~bit;
  }
}

}  // namespace

// Runs with the pool's lock held. It tests the whole run before setting any bit, so a failed
// attempt leaves the bitmap unchanged.
bool AddressPoolManager::TryReserveAt(Pool& pool, size_t start, size_t count) {
  if (count == 0 || start + count > pool.total)
    return false;
  for (size_t i = start; i < start + count; ++i) {
    if (BitSet(pool.bitmap, i))
      return false;
  }
  SetBits(pool.bitmap, start, count, true);
  return true;
}

uintptr_t AddressPoolManager::Reserve(pool_handle handle,
                                      uintptr_t requested,
                                      size_t length) {
  Pool& pool = GetPoolRecord(handle);
  const size_t count = length / kSuperPageSize;
  PartitionLockAcquire(&pool.lock);
  // The comparison with the base comes first because the subtractions after it are unsigned and
  // would wrap for a lower address. A request that fails any of these tests falls through to first
  // fit.
  if (requested && requested >= pool.base &&
      (requested - pool.base) % kSuperPageSize == 0 &&
      TryReserveAt(pool, (requested - pool.base) / kSuperPageSize, count)) {
    ::ReleaseSRWLockExclusive(&pool.lock);
    return requested;
  }
  // First fit from the first index that may be free.
  size_t start = pool.first_free;
  // `start` is the candidate run's first index and `i` the next one to test; a taken page moves
  // `start` just past it. With 16 pages, 0 to 4, 10 and 11 taken, a request for 6 tries 5, hits
  // 10, then 11, and gives up as 12 + 6 exceeds 16. A request for 5 succeeds at 5.
  size_t i = start;
  while (true) {
    if (start + count > pool.total) {
      ::ReleaseSRWLockExclusive(&pool.lock);
      return 0;
    }
    if (i == start + count)
      break;
    if (BitSet(pool.bitmap, i)) {
      // Every index below first_free is taken. It may therefore advance only when the taken page
      // is first_free itself; moving it past a hole that was merely too small would hide that hole
      // from later searches.
      if (i == pool.first_free)
        pool.first_free = i + 1;
      start = i + 1;
    }
    ++i;
  }
  SetBits(pool.bitmap, start, count, true);
  if (start == pool.first_free)
    pool.first_free = start + count;
  ::ReleaseSRWLockExclusive(&pool.lock);
  return pool.base + start * kSuperPageSize;
}

void AddressPoolManager::Free(pool_handle handle,
                              uintptr_t address,
                              size_t length) {
  Pool& pool = GetPoolRecord(handle);
  PA_CHECK(address >= pool.base);
  // Decommitting has to precede clearing the bits: once they are clear, another thread can reserve
  // the range, and a late decommit would discard its pages.
  DecommitAndZeroSystemPages(address, length);
  const size_t start = (address - pool.base) / kSuperPageSize;
  PartitionLockAcquire(&pool.lock);
  SetBits(pool.bitmap, start, length / kSuperPageSize, false);
  if (start < pool.first_free)
    pool.first_free = start;
  ::ReleaseSRWLockExclusive(&pool.lock);
}

// Advances the state in place and takes no lock, so callers sharing a state must serialize their
// calls.
uint32_t NextRandom32(uint64_t state[2]) {
  uint64_t s1 = state[0];
  const uint64_t s0 = state[1];
  state[0] = s0;
  s1 ^= s1 << 23;
  state[1] = s1 ^ s0 ^ (s1 >> 17) ^ (s0 >> 26);
  return static_cast<uint32_t>((state[1] + s0) >> 32);
}

uintptr_t internal::NextPlacementHint() {
  PartitionLockAcquire(&g_random.lock);
  if (!g_random.seeded) {
    FillSeed(g_random.state, 2);
    g_random.seeded = true;
  }
  const uint64_t r1 = NextRandom32(g_random.state);
  const uint64_t r2 = NextRandom32(g_random.state);
  ::ReleaseSRWLockExclusive(&g_random.lock);
  // Clearing the low 16 bits makes the hint a multiple of 64 KiB, and the addition keeps it at 2
  // GiB or above.
  return static_cast<uintptr_t>(((r1 << 32 | r2) & 0x7FFFFFFF0000ull) +
                                0x80000000ull);
}

// Goes straight to the system source and leaves the shared generator's state untouched.
void internal::FillRandomSeed(uint64_t* words, size_t count) {
  FillSeed(words, count);
}

}  // namespace partition_alloc
