/*
 * Routes the program's allocations and releases to a replaceable table of operations. An
 * allocation entry point calls the constant delegating table, whose functions load
 * g_delegate_dispatch and forward to the table it names, by default the malloc partition's.
 * Checked allocations run inside AllocateWithRetry, which loops while the new handler asks for
 * another try, whereas the unchecked ones answer null at once. Releases first pass
 * ReleaseTakenByHooks, which may end them before a table is reached. Separately, an address-space
 * reservation is held under its own lock, to be given back when memory runs out.
 */
#include "allocator/allocator_shim.h"

#include <windows.h>

#include <atomic>

#include "allocator/allocator_dispatch.h"
#include "allocator/allocator_lock.h"
#include "allocator/crt_heap.h"
#include "allocator/partition_dispatch.h"

namespace partition_alloc {

namespace {

using namespace internal;

// Kept only so that SetNewMode can answer the previous mode; the retry loop reads the flag below
// instead.
std::atomic<int> g_new_mode = 0;
std::atomic<bool> g_call_new_handler_on_failure = false;

// DelegateDispatch: what the delegating table forwards to.
std::atomic<const AllocatorDispatch*> g_delegate_dispatch =
    &PartitionDispatchTable;

// Loaded afresh for each operation, so a replaced delegate takes effect at the next call. A block
// allocated through one table may therefore be released through another, and the two must agree on
// who owns it.
const AllocatorDispatch* Delegate() {
  return g_delegate_dispatch.load(std::memory_order_relaxed);
}

// The delegating table. Where the delegate holds the malloc partition's own
// function, the slots below call it directly rather than through the table.
void* DelegatingMalloc(size_t size) {
  // Read once into a local, so that the comparison and the call concern the same function even if
  // the delegate is replaced in between. The other slots that compare do the same.
  auto function = Delegate()->alloc;
  return function == &PartitionMalloc ? PartitionMalloc(size) : function(size);
}

void* DelegatingMallocUnchecked(size_t size) {
  auto function = Delegate()->alloc_unchecked;
  return function == &PartitionMallocUnchecked ? PartitionMallocUnchecked(size)
                                               : function(size);
}

void* DelegatingCalloc(size_t count, size_t size) {
  auto function = Delegate()->alloc_zero_initialized;
  return function == &PartitionCalloc ? PartitionCalloc(count, size)
                                      : function(count, size);
}

// No comparison here: this slot, like the others written in one line, is always called through the
// table.
void* DelegatingCallocUnchecked(size_t count, size_t size) {
  return Delegate()->alloc_zero_initialized_unchecked(count, size);
}

// The alignment comes first here, but second in the aligned_malloc slot. Both slots have the same
// function type, so the compiler would not notice a mix-up.
void* DelegatingMemalign(size_t alignment, size_t size) {
  return Delegate()->alloc_aligned(alignment, size);
}

void* DelegatingRealloc(void* address, size_t size) {
  auto function = Delegate()->realloc;
  // The delegate may hold either the plain function or the quarantining one, so both are tried
  // before the call through the pointer. The two release functions below follow the same pattern.
  if (function == &PartitionRealloc)
    return PartitionRealloc(address, size);
  if (function == &PartitionReallocWithQuarantine)
    return PartitionReallocWithQuarantine(address, size);
  return function(address, size);
}

void* DelegatingReallocUnchecked(void* address, size_t size) {
  return Delegate()->realloc_unchecked(address, size);
}

void DelegatingFree(void* address) {
  auto function = Delegate()->free;
  if (function == &PartitionFree)
    PartitionFree(address);
  else if (function == &PartitionFreeWithQuarantine)
    PartitionFreeWithQuarantine(address);
  else
    function(address);
}

void DelegatingFreeWithSize(void* address, size_t size) {
  auto function = Delegate()->free_with_size;
  if (function == &PartitionFreeWithSize)
    PartitionFreeWithSize(address, size);
  else if (function == &PartitionFreeWithSizeWithQuarantine)
    PartitionFreeWithSizeWithQuarantine(address, size);
  else
    function(address, size);
}

void DelegatingFreeWithAlignment(void* address, size_t alignment) {
  Delegate()->free_with_alignment(address, alignment);
}

void DelegatingFreeWithSizeAndAlignment(void* address,
                                        size_t size,
                                        size_t alignment) {
  Delegate()->free_with_size_and_alignment(address, size, alignment);
}

size_t DelegatingGetSizeEstimate(void* address) {
  auto function = Delegate()->get_size_estimate;
  return function == &PartitionGetSizeEstimate
             ? PartitionGetSizeEstimate(address)
             : function(address);
}

size_t DelegatingGoodSize(size_t size) {
  return Delegate()->good_size(size);
}

bool DelegatingClaimedAddress(void* address) {
  return Delegate()->claimed_address(address);
}

unsigned DelegatingBatchMalloc(size_t size, void** results, unsigned count) {
  return Delegate()->batch_malloc(size, results, count);
}

void DelegatingBatchFree(void** addresses, unsigned count) {
  Delegate()->batch_free(addresses, count);
}

void DelegatingTryFreeDefault(void* address) {
  Delegate()->try_free_default(address);
}

void* DelegatingAlignedMalloc(size_t size, size_t alignment) {
  auto function = Delegate()->aligned_malloc;
  return function == &PartitionAlignedAlloc
             ? PartitionAlignedAlloc(size, alignment)
             : function(size, alignment);
}

void* DelegatingAlignedMallocUnchecked(size_t size, size_t alignment) {
  return Delegate()->aligned_malloc_unchecked(size, alignment);
}

void* DelegatingAlignedRealloc(void* address, size_t size, size_t alignment) {
  return Delegate()->aligned_realloc(address, size, alignment);
}

void* DelegatingAlignedReallocUnchecked(void* address,
                                        size_t size,
                                        size_t alignment) {
  return Delegate()->aligned_realloc_unchecked(address, size, alignment);
}

void DelegatingAlignedFree(void* address) {
  // Compared with PartitionFree, the plain release function, because the slot takes only an
  // address. Any other function in it is called through the pointer.
  auto function = Delegate()->aligned_free;
  if (function == &PartitionFree)
    PartitionFree(address);
  else
    function(address);
}

// The initialisers are positional and must follow the field order of AllocatorDispatch; several
// neighbours share a signature, so swapped entries could still compile. The link to a next table
// is null because these functions find their target through g_delegate_dispatch.
constexpr AllocatorDispatch DelegatingDispatchTable = {
    &DelegatingMalloc,
    &DelegatingMallocUnchecked,
    &DelegatingCalloc,
    &DelegatingCallocUnchecked,
    &DelegatingMemalign,
    &DelegatingRealloc,
    &DelegatingReallocUnchecked,
    &DelegatingFree,
    &DelegatingFreeWithSize,
    &DelegatingFreeWithAlignment,
    &DelegatingFreeWithSizeAndAlignment,
    &DelegatingGetSizeEstimate,
    &DelegatingGoodSize,
    &DelegatingClaimedAddress,
    &DelegatingBatchMalloc,
    &DelegatingBatchFree,
    &DelegatingTryFreeDefault,
    &DelegatingAlignedMalloc,
    &DelegatingAlignedMallocUnchecked,
    &DelegatingAlignedRealloc,
    &DelegatingAlignedReallocUnchecked,
    &DelegatingAlignedFree,
    nullptr,
};

// CurrentAllocatorDispatch: the table every entry point calls; it never
// changes.
constexpr const AllocatorDispatch* CurrentAllocatorDispatch =
    &DelegatingDispatchTable;

// The new-handler retry of the checked entry points.
template <typename Allocate>
void* AllocateWithRetry(size_t size, Allocate allocate) {
  // Ends when a block is obtained, the mode is off, or the handler is absent or answers 0. With
  // the mode on and a handler that answers 1, 1 and then 0, a request that keeps failing is tried
  // three times before null is returned.
  for (;;) {
    void* block = allocate();
    // The order of the tests matters: the handler runs only after a failure and only while the
    // mode is on.
    if (block ||
        !g_call_new_handler_on_failure.load(std::memory_order_relaxed) ||
        !CallNewHandler(size)) {
      return block;
    }
  }
}

std::atomic<FreeObserverHook> g_free_observer = nullptr;
std::atomic<FreeOverrideHook> g_free_override = nullptr;
// Checked on each non-null release before either hook pointer is loaded, so a release costs one
// relaxed load while hooks are off.
std::atomic<bool> g_hooks_enabled = false;
std::atomic<DanglingPointerReportFunction> g_dangling_report = nullptr;

// True when an installed override took the release over.
bool ReleaseTakenByHooks(void* address) {
  // Releasing null is a valid no-op, so the hooks are not told of it.
  if (!address || !g_hooks_enabled.load(std::memory_order_relaxed))
    return false;
  // The observer runs first and so also sees the releases that the override then takes over.
  RunGlobalHookA(FreeNotification{address});
  return RunGlobalHookB(address);
}

AllocatorLock& GetAllocatorLock() {
  // Constant-initialised, so usable before any constructor runs.
  static constinit AllocatorLock lock;
  return lock;
}

// Guarded by GetAllocatorLock(); null means that no reservation is held.
void* g_reservation = nullptr;
size_t g_reserved_bytes = 0;

}  // namespace

void* AllocatorShimMalloc(size_t size) {
  return AllocateWithRetry(
      size, [size] { return CurrentAllocatorDispatch->alloc(size); });
}

void* AllocatorShimMallocUnchecked(size_t size) {
  return CurrentAllocatorDispatch->alloc_unchecked(size);
}

void* AllocatorShimCalloc(size_t count, size_t size) {
  // The product serves only as the size told to the new handler. The table receives both factors
  // and works out the block's size itself.
  return AllocateWithRetry(count * size, [count, size] {
    return CurrentAllocatorDispatch->alloc_zero_initialized(count, size);
  });
}

void* AllocatorShimRealloc(void* address, size_t size) {
  // Null is the expected answer for size 0, since the block has been freed. Inside the retry loop
  // it would look like a failure, and a handler that asks for a retry would have the same address
  // released again.
  if (size == 0)
    return CurrentAllocatorDispatch->realloc(address, 0);
  return AllocateWithRetry(size, [address, size] {
    return CurrentAllocatorDispatch->realloc(address, size);
  });
}

// Size 0 needs no case of its own here, because without a retry loop a null answer is simply
// passed on.
void* AllocatorShimReallocUnchecked(void* address, size_t size) {
  return CurrentAllocatorDispatch->realloc_unchecked(address, size);
}

void AllocatorShimFree(void* address) {
  if (!ReleaseTakenByHooks(address))
    CurrentAllocatorDispatch->free(address);
}

void AllocatorShimDeleteSized(void* address, size_t size) {
  // The hooks get the address alone; the size matters only to the table's sized release.
  if (!ReleaseTakenByHooks(address))
    CurrentAllocatorDispatch->free_with_size(address, size);
}

void* AllocatorShimAlignedMalloc(size_t size, size_t alignment) {
  return AllocateWithRetry(size, [size, alignment] {
    return CurrentAllocatorDispatch->aligned_malloc(size, alignment);
  });
}

void* AllocatorShimAlignedMallocUnchecked(size_t size, size_t alignment) {
  return CurrentAllocatorDispatch->aligned_malloc_unchecked(size, alignment);
}

void* AllocatorShimAlignedRealloc(void* address,
                                  size_t size,
                                  size_t alignment) {
  // Kept out of the retry loop for the same reason as in AllocatorShimRealloc: null here means
  // freed, not failed.
  if (size == 0)
    return CurrentAllocatorDispatch->aligned_realloc(address, 0, alignment);
  return AllocateWithRetry(size, [address, size, alignment] {
    return CurrentAllocatorDispatch->aligned_realloc(address, size, alignment);
  });
}

void* AllocatorShimAlignedReallocUnchecked(void* address,
                                           size_t size,
                                           size_t alignment) {
  return CurrentAllocatorDispatch->aligned_realloc_unchecked(address, size,
                                                             alignment);
}

void AllocatorShimAlignedFree(void* address) {
  if (!ReleaseTakenByHooks(address))
    CurrentAllocatorDispatch->aligned_free(address);
}

// The alignment is not used, as the aligned_free slot needs only the address.
void AllocatorShimAlignedFreeWithAlignment(void* address, size_t alignment) {
  if (!ReleaseTakenByHooks(address))
    CurrentAllocatorDispatch->aligned_free(address);
}

size_t AllocatorShimGetSizeEstimate(void* address) {
  return CurrentAllocatorDispatch->get_size_estimate(address);
}

int SetNewMode(int mode) {
  const int previous = g_new_mode.exchange(mode);
  // Any mode other than 0 turns the retry on. SetNewMode(1) followed by SetNewMode(0) answers 1
  // from the second call and leaves it off.
  g_call_new_handler_on_failure.store(mode != 0, std::memory_order_relaxed);
  return previous;
}

bool CallNewHandler(size_t size) {
  CrtNewHandler handler = CrtQueryNewHandler();
  return handler && handler(size) != 0;
}

// Only the pointer is stored, so the table must be filled in beforehand and outlive its use as
// delegate.
void SetDelegateDispatchForTesting(const AllocatorDispatch* dispatch) {
  g_delegate_dispatch.store(dispatch ? dispatch : &PartitionDispatchTable,
                            std::memory_order_relaxed);
}

bool AllocateUnchecked(size_t size, void** result) {
  *result = AllocatorShimMallocUnchecked(size);
  return *result != nullptr;
}

bool ReserveAddressSpace(size_t size) {
  ScopedAllocatorLock lock(GetAllocatorLock());
  // Tested under the lock, so that two callers cannot both reserve and lose track of one range.
  if (g_reservation)
    return false;
  // Reserved without being committed: the range takes up address space but no memory, and cannot
  // be accessed.
  g_reservation = ::VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS);
  if (!g_reservation)
    return false;
  g_reserved_bytes += size;
  return true;
}

bool ReleaseReservation() {
  ScopedAllocatorLock lock(GetAllocatorLock());
  if (!g_reservation)
    return false;
  // MEM_RELEASE requires size 0 and gives back the whole range. A failure here would mean that the
  // recorded address is wrong, so the process stops.
  if (!::VirtualFree(g_reservation, 0, MEM_RELEASE))
    __builtin_trap();
  // Cleared so that the next call answers false, which lets a caller that retries after each
  // release come to an end.
  g_reservation = nullptr;
  g_reserved_bytes = 0;
  return true;
}

// Either hook may be null and is then skipped. The two are stored separately, so a concurrent
// release can briefly meet the new observer with the old override.
void InstallFreeHooks(FreeObserverHook observer, FreeOverrideHook override) {
  g_free_observer.store(observer, std::memory_order_release);
  g_free_override.store(override, std::memory_order_release);
}

void SetFreeHooksEnabled(bool enabled) {
  g_hooks_enabled.store(enabled, std::memory_order_release);
}

void RunGlobalHookA(const FreeNotification& notification) {
  // Pairs with the release store in InstallFreeHooks: what the installer wrote beforehand is
  // visible to the hook.
  FreeObserverHook observer = g_free_observer.load(std::memory_order_acquire);
  if (observer)
    observer(notification);
}

// Without an override the answer is false, and the release goes on to the table.
bool RunGlobalHookB(void* address) {
  FreeOverrideHook override = g_free_override.load(std::memory_order_acquire);
  return override && override(address);
}

void SetDanglingPointerReportFunction(DanglingPointerReportFunction function) {
  g_dangling_report.store(function, std::memory_order_release);
}

void RunGlobalHookC(uintptr_t slot_identity) {
  DanglingPointerReportFunction report =
      g_dangling_report.load(std::memory_order_acquire);
  if (report)
    report(slot_identity);
}

}  // namespace partition_alloc
