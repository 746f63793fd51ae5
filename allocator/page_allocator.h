// The only way the partitioned allocator obtains memory from the system:
// reservations of inaccessible address space, commits, decommits and
// releases of pages, placement at aligned addresses, blocking of the low
// 4 GiB, and the decision of what a failure to get memory means.
#ifndef ALLOCATOR_PAGE_ALLOCATOR_H_
#define ALLOCATOR_PAGE_ALLOCATOR_H_

#include <windows.h>

#include <stddef.h>
#include <stdint.h>

namespace partition_alloc {

// Given with every reservation or commit. Values pair up on Windows: each
// pair maps to the same protection. A value above 8 is a programming error.
enum class PageAccessibility : uint8_t {
  kInaccessible = 0,
  kInaccessibleWillJitLater = 1,
  kRead = 2,
  kReadWrite = 3,
  kReadWriteTagged = 4,
  kReadExecuteProtected = 5,
  kReadExecute = 6,
  kReadWriteExecuteProtected = 7,
  kReadWriteExecute = 8,
};

constexpr size_t kPageAllocationGranularity = 0x10000;
constexpr uintptr_t kLowRegionLimit = 0x100100000;
constexpr int kCommitRetryLimit = 25;
constexpr DWORD kCommitRetryPauseMs = 50;

// The errors that mean Windows is out of commit charge; a commit failing
// with one of them is worth retrying once other processes give some back.
constexpr DWORD kErrorNotEnoughMemory = 8;
constexpr DWORD kErrorCommitmentMinimum = 635;
constexpr DWORD kErrorPagefileQuota = 1454;
constexpr DWORD kErrorCommitmentLimit = 1455;

// The Windows protection of committed pages of that accessibility.
DWORD GetAccessFlags(PageAccessibility accessibility);

// Reserves (inaccessible) or reserves and commits `length` bytes at
// `address`, or where the system chooses when `address` is 0. Returns the
// start, or 0 after storing the last allocation error.
uintptr_t SystemAllocPages(uintptr_t address,
                           size_t length,
                           PageAccessibility accessibility);
// Releases the whole reservation; a failure traps.
void FreePages(uintptr_t address, size_t length);

// Decommits (inaccessible) or commits the range. A commit that Windows
// refuses for lack of commit charge ends the process as out of memory.
bool SetSystemPagesAccess(uintptr_t address,
                          size_t length,
                          PageAccessibility accessibility);
// As SetSystemPagesAccess, but false on any failure.
bool TrySetSystemPagesAccess(uintptr_t address,
                             size_t length,
                             PageAccessibility accessibility);
// A failure traps unless Windows reports no error code.
void DecommitSystemPages(uintptr_t address, size_t length);
// Any failure traps.
bool DecommitAndZeroSystemPages(uintptr_t address, size_t length);

// `alignment` is a power of two of at least the allocation granularity.
uintptr_t AllocPages(size_t length,
                     size_t alignment,
                     PageAccessibility accessibility);
uintptr_t AllocPagesAt(uintptr_t address,
                       size_t length,
                       size_t alignment,
                       PageAccessibility accessibility);
// A range of `length` bytes whose start modulo `alignment` is `offset`
// (below the alignment), first tried at `address` (0: a random hint);
// 0 when every attempt failed.
uintptr_t AllocPagesWithAlignOffset(uintptr_t address,
                                    size_t length,
                                    size_t alignment,
                                    size_t offset,
                                    PageAccessibility accessibility);
// Shrinks the reservation [base, base + base_length) to
// [base + pre_slack, + trim_length) by releasing it and reserving that
// range again; 0 when another thread took the space in between.
uintptr_t TrimMapping(uintptr_t base,
                      size_t base_length,
                      size_t trim_length,
                      PageAccessibility accessibility,
                      size_t pre_slack,
                      size_t post_slack);

// The `GetLastError` value of the most recent failed SystemAllocPages.
uint32_t GetAllocPageErrorCode();
// Turns on the retrying of commits refused for lack of commit charge.
void SetRetryOnCommitFailure(bool retry);

// Reserves the free parts of the address space below kLowRegionLimit, so
// the pools never land where a truncated 32-bit pointer could reach them.
// Runs once per process; later calls do nothing.
void BlockLowAddressSpace();
// 0 until BlockLowAddressSpace has run; then the end of the blocked region.
uintptr_t GetLowRegionEnd();

// Ends the process when the pools cannot be reserved, at a call site of
// its own for each cause so crash reports tell them apart.
[[noreturn]] void HandlePoolReservationFailure();

// A random 64 KiB-aligned address in the user part of the address space,
// for reservations that ask for no address.
uintptr_t RandomPlacementHint();

// What ends the process when a commit finds no commit charge; the default
// traps with the size kept. The process's out-of-memory termination
// installs its own.
using OutOfMemoryFunction = void (*)(size_t size);
void SetOutOfMemoryFunction(OutOfMemoryFunction function);
// Ends the process through that function.
[[noreturn]] void OnOutOfMemory(size_t size);

// The system calls the page allocator makes, replaceable in tests to
// inject failures. A replacement reports its error through SetLastError.
struct PageAllocatorSystem {
  LPVOID(WINAPI* virtual_alloc)(LPVOID, SIZE_T, DWORD, DWORD);
  BOOL(WINAPI* virtual_free)(LPVOID, SIZE_T, DWORD);
  SIZE_T(WINAPI* virtual_query)(LPCVOID, PMEMORY_BASIC_INFORMATION, SIZE_T);
  void(WINAPI* sleep)(DWORD);
  uintptr_t (*placement_hint)();
};
// Null restores the real system. The low-region end goes back to 0 too.
void SetPageAllocatorSystemForTesting(const PageAllocatorSystem* system);
const PageAllocatorSystem& GetRealPageAllocatorSystem();

}  // namespace partition_alloc

#endif  // ALLOCATOR_PAGE_ALLOCATOR_H_
