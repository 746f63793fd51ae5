/*
 * Reserves, commits, decommits and releases pages through a table of system calls that tests can
 * swap. Aligned requests first try hinted addresses, then over-reserve and trim; both routes
 * allocate through SystemAllocPages, which stores the error of a failed call for
 * HandlePoolReservationFailure to read. Commits share one retry loop, while the callers decide
 * whether a failure returns, traps or goes to the out-of-memory function. The settings, the stored
 * error and the low-region end are process-wide atomics.
 */
#include "allocator/page_allocator.h"

#include <atomic>

#include "allocator/partition_address_space.h"
#include "allocator/partition_alloc_check.h"

namespace partition_alloc {

namespace {

void WINAPI RealSleep(DWORD milliseconds) {
  ::Sleep(milliseconds);
}

uintptr_t RealPlacementHint() {
  return internal::NextPlacementHint();
}

const PageAllocatorSystem kRealSystem = {&::VirtualAlloc, &::VirtualFree,
                                         &::VirtualQuery, &RealSleep,
                                         &RealPlacementHint};

// Swapped with release and read with acquire, so a thread that sees a new table also sees its
// contents.
std::atomic<const PageAllocatorSystem*> g_system = &kRealSystem;
std::atomic<bool> g_retry_on_commit_failure = false;
// Written by SystemAllocPages alone and left as it was on success; a failed commit into an
// existing reservation does not touch it.
std::atomic<uint32_t> g_last_alloc_error = 0;
std::atomic<uintptr_t> g_low_region_end = 0;
std::atomic<OutOfMemoryFunction> g_out_of_memory = nullptr;

const PageAllocatorSystem& System() {
  return *g_system.load(std::memory_order_acquire);
}

[[noreturn]] __attribute__((noinline)) void DefaultOutOfMemory(size_t size) {
  // Kept in a register so the crash dump shows the size.
  asm volatile("" : : "r"(size));
  internal::RawWrite("Out of memory committing pages.\n");
  __builtin_trap();
}


bool IsCommitChargeError(DWORD error) {
  return error == kErrorNotEnoughMemory || error == kErrorCommitmentMinimum ||
         error == kErrorPagefileQuota || error == kErrorCommitmentLimit;
}

bool IsInaccessible(PageAccessibility accessibility) {
  return accessibility == PageAccessibility::kInaccessible ||
         accessibility == PageAccessibility::kInaccessibleWillJitLater;
}

// Runs one VirtualAlloc, and in the commit-retry mode repeats it while
// Windows reports a lack of commit charge. `error` is the last failure's.
uintptr_t AllocWithRetry(uintptr_t address,
                         size_t length,
                         DWORD type,
                         DWORD protection,
                         DWORD* error) {
  const PageAllocatorSystem& system = System();
  const bool retry = g_retry_on_commit_failure.load(std::memory_order_relaxed);
  for (int attempt = 1;; ++attempt) {
    void* result = system.virtual_alloc(reinterpret_cast<void*>(address),
                                        length, type, protection);
    if (result) {
      *error = 0;
      return reinterpret_cast<uintptr_t>(result);
    }
    *error = ::GetLastError();
    if (!retry || !IsCommitChargeError(*error))
      return 0;
    // The pause comes before the limit check, so a commit that fails 25 times also sleeps 25
    // times, 1.25 seconds in all, before 0 is returned.
    system.sleep(kCommitRetryPauseMs);
    if (attempt >= kCommitRetryLimit)
      return 0;
  }
}

bool Decommit(uintptr_t address, size_t length, DWORD* error) {
  if (System().virtual_free(reinterpret_cast<void*>(address), length,
                            MEM_DECOMMIT)) {
    *error = 0;
    return true;
  }
  *error = ::GetLastError();
  return false;
}

uintptr_t ReserveAtSystemChoice(size_t length,
                                PageAccessibility accessibility) {
  uintptr_t result = SystemAllocPages(0, length, accessibility);
  if (!result)
    result = SystemAllocPages(0, length, accessibility);
  return result;
}

// The first address at or above `address` whose remainder modulo
// `alignment` is `offset`.
uintptr_t AlignWithOffset(uintptr_t address, size_t alignment, size_t offset) {
  // With address 0x130000, alignment 0x100000 and offset 0x10000 the remainder is 0x30000; the
  // masked difference is 0xE0000, which gives 0x210000.
  const uintptr_t remainder = address & (alignment - 1);
  return address + ((offset - remainder) & (alignment - 1));
}

// Not inlined, so this cause has a stack frame of its own, and the volatile copies stay in that
// frame for a crash dump.
[[noreturn]] __attribute__((noinline)) void OutOfAddressSpace(uint32_t error) {
  volatile int site = 52;
  volatile uint32_t kept_error = error;
  (void)site;
  (void)kept_error;
  internal::RawWrite("Out of address space reserving the pools.\n");
  __builtin_trap();
}

[[noreturn]] __attribute__((noinline)) void OutOfCommitCharge(uint32_t error) {
  volatile int site = 57;
  volatile uint32_t kept_error = error;
  (void)site;
  (void)kept_error;
  internal::RawWrite("Out of commit charge reserving the pools.\n");
  __builtin_trap();
}

}  // namespace

DWORD GetAccessFlags(PageAccessibility accessibility) {
  // There is no default case, so the compiler can warn about an enumerator without one; a value
  // outside the enum falls through to the failed check.
  switch (accessibility) {
    case PageAccessibility::kInaccessible:
    case PageAccessibility::kInaccessibleWillJitLater:
      return PAGE_NOACCESS;
    case PageAccessibility::kRead:
      return PAGE_READONLY;
    case PageAccessibility::kReadWrite:
    case PageAccessibility::kReadWriteTagged:
      return PAGE_READWRITE;
    case PageAccessibility::kReadExecuteProtected:
    case PageAccessibility::kReadExecute:
      return PAGE_EXECUTE_READ;
    case PageAccessibility::kReadWriteExecuteProtected:
    case PageAccessibility::kReadWriteExecute:
      return PAGE_EXECUTE_READWRITE;
  }
  internal::RawCheckFailure("accessibility <= 8");
}

uintptr_t SystemAllocPages(uintptr_t address,
                           size_t length,
                           PageAccessibility accessibility) {
  const DWORD protection = GetAccessFlags(accessibility);
  DWORD error = 0;
  uintptr_t result;
  // A plain reservation takes no commit charge, so it goes around the retry loop.
  if (IsInaccessible(accessibility)) {
    result = reinterpret_cast<uintptr_t>(System().virtual_alloc(
        reinterpret_cast<void*>(address), length, MEM_RESERVE, PAGE_NOACCESS));
    if (!result)
      error = ::GetLastError();
  } else {
    result = AllocWithRetry(address, length, MEM_RESERVE | MEM_COMMIT,
                            protection, &error);
  }
  if (!result)
    g_last_alloc_error.exchange(error);
  return result;
}

void FreePages(uintptr_t address, size_t length) {
  (void)length;
  // MEM_RELEASE demands length 0 and the address the reservation began at, so `length` goes unused
  // and part of a reservation cannot be freed here.
  const BOOL released =
      System().virtual_free(reinterpret_cast<void*>(address), 0, MEM_RELEASE);
  PA_CHECK(released);
}

bool SetSystemPagesAccess(uintptr_t address,
                          size_t length,
                          PageAccessibility accessibility) {
  const DWORD protection = GetAccessFlags(accessibility);
  DWORD error = 0;
  if (IsInaccessible(accessibility)) {
    if (Decommit(address, length, &error))
      return true;
    PA_CHECK(error == 0);
    return false;
  }
  if (AllocWithRetry(address, length, MEM_COMMIT, protection, &error))
    return true;
  if (error == 0)
    return false;
  // Of the commit-charge errors, 635 and 1455 go to the out-of-memory function, while 8 and 1454
  // reach the failed check below, even after retries.
  if (error == kErrorCommitmentMinimum || error == kErrorCommitmentLimit)
    OnOutOfMemory(length);
  internal::RawCheckFailure("commit of pages");
}

bool TrySetSystemPagesAccess(uintptr_t address,
                             size_t length,
                             PageAccessibility accessibility) {
  const DWORD protection = GetAccessFlags(accessibility);
  DWORD error = 0;
  if (IsInaccessible(accessibility))
    return Decommit(address, length, &error);
  return AllocWithRetry(address, length, MEM_COMMIT, protection, &error) != 0;
}

void DecommitSystemPages(uintptr_t address, size_t length) {
  DWORD error = 0;
  if (!Decommit(address, length, &error))
    PA_CHECK(error == 0);
}

bool DecommitAndZeroSystemPages(uintptr_t address, size_t length) {
  DWORD error = 0;
  const bool decommitted = Decommit(address, length, &error);
  // Tests the result and not the error: the caller counts on zeroed pages, so a failure without an
  // error code traps too.
  PA_CHECK(decommitted);
  return true;
}

uintptr_t AllocPages(size_t length,
                     size_t alignment,
                     PageAccessibility accessibility) {
  return AllocPagesWithAlignOffset(0, length, alignment, 0, accessibility);
}

uintptr_t AllocPagesAt(uintptr_t address,
                       size_t length,
                       size_t alignment,
                       PageAccessibility accessibility) {
  return AllocPagesWithAlignOffset(address, length, alignment, 0,
                                   accessibility);
}

uintptr_t AllocPagesWithAlignOffset(uintptr_t address,
                                    size_t length,
                                    size_t alignment,
                                    size_t offset,
                                    PageAccessibility accessibility) {
  PA_CHECK(alignment >= kPageAllocationGranularity);
  PA_CHECK((alignment & (alignment - 1)) == 0);
  PA_CHECK(offset < alignment);
  const uintptr_t mask = alignment - 1;
  // The hint is rounded down: with 1 MiB alignment and offset 0x10000, hint 0x12370000 gives
  // 0x12310000. A hint below the alignment with offset 0 gives 0, which leaves the place to the
  // system.
  if (!address)
    address = (System().placement_hint() & ~mask) + offset;

  // Later tries draw a new hint and round it up. A refusal at a set address moves on to the next
  // try, but a refused system-chosen place returns 0 at once, since the fallback would ask the
  // system for at least as much.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0)
      address = AlignWithOffset(System().placement_hint(), alignment, offset);
    uintptr_t result;
    if (!address) {
      result = ReserveAtSystemChoice(length, accessibility);
      if (!result)
        return 0;
    } else {
      result = SystemAllocPages(address, length, accessibility);
      if (!result)
        continue;
    }
    if ((result & mask) == offset)
      return result;
    FreePages(result, length);
  }

  // Reserving more than asked always contains a suitably aligned range.
  size_t padded_length;
  const bool overflow = __builtin_add_overflow(
      length, alignment - kPageAllocationGranularity, &padded_length);
  PA_CHECK(!overflow);
  // TrimMapping returns 0 when the range is lost between its release and the new reservation;
  // another padded range is then taken. The loop gives up when the padded reservation itself
  // fails.
  for (;;) {
    const uintptr_t base = ReserveAtSystemChoice(padded_length, accessibility);
    if (!base)
      return 0;
    // With 1 MiB alignment, offset 0 and length 0x10000 the padded length is 0x100000. A base of
    // 0x230000 then has 0xD0000 bytes before and 0x20000 after the kept range at 0x300000.
    const size_t pre_slack = AlignWithOffset(base, alignment, offset) - base;
    const size_t post_slack = padded_length - length - pre_slack;
    const uintptr_t result = TrimMapping(base, padded_length, length,
                                         accessibility, pre_slack, post_slack);
    if (result)
      return result;
  }
}

uintptr_t TrimMapping(uintptr_t base,
                      size_t base_length,
                      size_t trim_length,
                      PageAccessibility accessibility,
                      size_t pre_slack,
                      size_t post_slack) {
  if (pre_slack == 0 && post_slack == 0)
    return base;
  // Windows cannot release part of a reservation: release it all and take
  // back the wanted part, which another thread may have taken meanwhile.
  FreePages(base, base_length);
  const uintptr_t wanted = base + pre_slack;
  const uintptr_t result = SystemAllocPages(wanted, trim_length, accessibility);
  // The caller worked out this address for its alignment, so a range at another place is of no use
  // and is given back.
  if (result && result != wanted) {
    FreePages(result, trim_length);
    return 0;
  }
  return result;
}

uint32_t GetAllocPageErrorCode() {
  return g_last_alloc_error.load();
}

void SetRetryOnCommitFailure(bool retry) {
  g_retry_on_commit_failure.store(retry);
}

void BlockLowAddressSpace() {
  // Each path below stores a non-zero end, even after a refused gap, so a non-zero value means the
  // blocking has run.
  if (g_low_region_end.load() != 0)
    return;
  struct Region {
    uintptr_t start;
    size_t size;
  };
  constexpr size_t kMaxKnownRegions = 8;
  Region known[kMaxKnownRegions];
  size_t count = 0;
  // The first 64 KiB counts as taken, because a start of 0 would be read as leaving the place to
  // the system.
  known[count++] = {0, kPageAllocationGranularity};
  // The shared user data page, present in every process.
  constexpr uintptr_t kSharedUserData = 0x7FFE0000;
  MEMORY_BASIC_INFORMATION info = {};
  if (System().virtual_query(reinterpret_cast<void*>(kSharedUserData), &info,
                             sizeof(info)) == sizeof(info) &&
      info.State != MEM_FREE &&
      (info.Protect == PAGE_NOACCESS || info.Protect == PAGE_READONLY)) {
    PA_CHECK(count < kMaxKnownRegions);
    known[count++] = {kSharedUserData, 0x10000};
  }

  const uintptr_t granularity_mask = kPageAllocationGranularity - 1;
  // Reserves [start, end) exactly there; false, with nothing kept, when the
  // system placed it elsewhere or refused it.
  auto reserve_exactly = [](uintptr_t start, uintptr_t end) {
    // AllocPagesAt tries other addresses when this one is refused, so success alone is not enough
    // and the start has to be compared.
    const uintptr_t got =
        AllocPagesAt(start, end - start, kPageAllocationGranularity,
                     PageAccessibility::kInaccessible);
    if (got == start)
      return true;
    if (got)
      FreePages(got, end - start);
    return false;
  };

  // `end` is where the last known region stopped. With both regions present the loop reserves
  // [0x10000, 0x7FFE0000) and leaves `end` at 0x7FFF0000.
  uintptr_t end = 0;
  for (size_t i = 0; i < count; ++i) {
    const uintptr_t start = known[i].start;
    if (start > kLowRegionLimit - 1)
      break;
    if (end < start) {
      const uintptr_t gap_start = (end + granularity_mask) & ~granularity_mask;
      const uintptr_t gap_end = start & ~granularity_mask;
      if (gap_start < gap_end && !reserve_exactly(gap_start, gap_end)) {
        // Stops at the first gap it cannot get. Gaps reserved before it stay reserved, and the
        // region ends where the last known one did.
        g_low_region_end.store(end);
        return;
      }
    }
    end = start + known[i].size;
  }
  const uintptr_t rounded_end = (end + granularity_mask) & ~granularity_mask;
  if (end > kLowRegionLimit - 1 || rounded_end > kLowRegionLimit - 1) {
    g_low_region_end.store(kLowRegionLimit);
    return;
  }
  g_low_region_end.store(
      reserve_exactly(rounded_end, kLowRegionLimit) ? kLowRegionLimit : end);
}

uintptr_t GetLowRegionEnd() {
  return g_low_region_end.load();
}

void HandlePoolReservationFailure() {
  // The stored error belongs to the most recent failed allocation, so this must run before another
  // one can fail. Codes other than 8, 635 and 1455 end at the last trap.
  volatile int site = 63;
  // The stack record crash reports read the cause from.
  volatile uint32_t error = GetAllocPageErrorCode();
  (void)site;
  if (error == kErrorNotEnoughMemory)
    OutOfAddressSpace(error);
  if (error == kErrorCommitmentMinimum || error == kErrorCommitmentLimit)
    OutOfCommitCharge(error);
  internal::RawWrite("Pool reservation failed.\n");
  __builtin_trap();
}

uintptr_t RandomPlacementHint() {
  return System().placement_hint();
}

[[noreturn]] void OnOutOfMemory(size_t size) {
  OutOfMemoryFunction function = g_out_of_memory.load();
  // If the installed function returns, the default still traps, so control does not come back to
  // the caller.
  if (function)
    function(size);
  DefaultOutOfMemory(size);
}

void SetOutOfMemoryFunction(OutOfMemoryFunction function) {
  g_out_of_memory.store(function);
}

void SetPageAllocatorSystemForTesting(const PageAllocatorSystem* system) {
  // The pointer is kept, not a copy, so the table must outlive its use. Clearing the low-region
  // end lets BlockLowAddressSpace run again on the new table.
  g_system.store(system ? system : &kRealSystem, std::memory_order_release);
  g_low_region_end.store(0);
}

const PageAllocatorSystem& GetRealPageAllocatorSystem() {
  return kRealSystem;
}

}  // namespace partition_alloc
