/*
 * Keeps one process-wide atomic count and refuses a reservation that would bring it to the limit.
 * Reserving and releasing round the size the same way, so a release must pass the size its
 * reservation was given, or the count drifts. The memory order is relaxed because the count guards
 * no other data.
 */
#include "allocator/mapped_address_space.h"

#include <windows.h>

#include <atomic>

namespace partition_alloc {

namespace {

std::atomic<uint64_t> g_mapped_bytes = 0;

size_t AllocationGranularity() {
  static const size_t granularity = [] {
    SYSTEM_INFO info;
    ::GetSystemInfo(&info);
    return static_cast<size_t>(info.dwAllocationGranularity);
  }();
  return granularity;
}

// The mask works because the granularity is a power of two. With 0x10000, a size of 0x10001
// becomes 0x20000 and 0 stays 0.
bool RoundUpToGranularity(size_t size, uint64_t* rounded) {
  const size_t granularity = AllocationGranularity();
  size_t sum;
  if (__builtin_add_overflow(size, granularity - 1, &sum))
    return false;
  *rounded = sum & ~(granularity - 1);
  return true;
}

}  // namespace

bool ReserveMappedAddressSpace(size_t size) {
  uint64_t rounded;
  if (!RoundUpToGranularity(size, &rounded))
    return false;
  uint64_t current = g_mapped_bytes.load(std::memory_order_relaxed);
  uint64_t next;
  do {
    // A failed exchange reloads `current`, so the limit is checked again against the new count.
    if (__builtin_add_overflow(current, rounded, &next) ||
        next >= kMaxMappedAddressSpace) {
      return false;
    }
  } while (!g_mapped_bytes.compare_exchange_weak(current, next,
                                                 std::memory_order_relaxed));
  return true;
}

void ReleaseMappedAddressSpace(size_t size) {
  uint64_t rounded;
  if (!RoundUpToGranularity(size, &rounded))
    __builtin_trap();
  g_mapped_bytes.fetch_sub(rounded, std::memory_order_relaxed);
}

uint64_t GetMappedAddressSpaceForTesting() {
  return g_mapped_bytes.load(std::memory_order_relaxed);
}

}  // namespace partition_alloc
