// The entry points through which the process allocates, and the hooks the
// release path consults. The C runtime's allocation functions and the
// language runtime's operators call them; each calls its operation in the
// current dispatch table, which ends in the malloc partition. While the
// new-handler mode is on, a failed allocation calls the C runtime's new
// handler and is retried.
#ifndef ALLOCATOR_ALLOCATOR_SHIM_H_
#define ALLOCATOR_ALLOCATOR_SHIM_H_

#include <stddef.h>
#include <stdint.h>

namespace partition_alloc {

struct AllocatorDispatch;

void* AllocatorShimMalloc(size_t size);
// Null on failure; no new handler.
void* AllocatorShimMallocUnchecked(size_t size);
void* AllocatorShimCalloc(size_t count, size_t size);
// Size 0 frees the block and answers null.
void* AllocatorShimRealloc(void* address, size_t size);
void* AllocatorShimReallocUnchecked(void* address, size_t size);
void AllocatorShimFree(void* address);
// `size` is the block's allocation size.
void AllocatorShimDeleteSized(void* address, size_t size);
void* AllocatorShimAlignedMalloc(size_t size, size_t alignment);
void* AllocatorShimAlignedMallocUnchecked(size_t size, size_t alignment);
// Size 0 frees the block and answers null.
void* AllocatorShimAlignedRealloc(void* address,
                                  size_t size,
                                  size_t alignment);
void* AllocatorShimAlignedReallocUnchecked(void* address,
                                           size_t size,
                                           size_t alignment);
void AllocatorShimAlignedFree(void* address);
void AllocatorShimAlignedFreeWithAlignment(void* address, size_t alignment);
// The bytes usable at a block of the shim; 0 for null.
size_t AllocatorShimGetSizeEstimate(void* address);

// Stores the mode and answers the previous one; a mode other than 0 makes
// failed allocations call the new handler.
int SetNewMode(int mode);
// Calls the C runtime's new handler with `size`; false when there is none
// or it answered 0.
bool CallNewHandler(size_t size);

// The table the delegating table forwards to; null restores the malloc
// partition's.
void SetDelegateDispatchForTesting(const AllocatorDispatch* dispatch);

// Stores the block, null on failure, and returns whether it is non-null.
bool AllocateUnchecked(size_t size, void** result);

// Gives back the address-space reservation kept for out-of-memory
// situations; true when one was released, so a failed allocation may be
// retried.
bool ReleaseReservation();
// Keeps `size` bytes of address space reserved for `ReleaseReservation`;
// false when the reservation cannot be made or one is already held.
bool ReserveAddressSpace(size_t size);

// What the free observer is told about each release.
struct FreeNotification {
  void* address;
};
using FreeObserverHook = void (*)(const FreeNotification& notification);
// True when the override has taken over the release.
using FreeOverrideHook = bool (*)(void* address);
using DanglingPointerReportFunction = void (*)(uintptr_t slot_identity);

// The hooks are consulted only while they are enabled.
void InstallFreeHooks(FreeObserverHook observer, FreeOverrideHook override);
void SetFreeHooksEnabled(bool enabled);
void RunGlobalHookA(const FreeNotification& notification);
bool RunGlobalHookB(void* address);

// The default report function does nothing.
void SetDanglingPointerReportFunction(DanglingPointerReportFunction function);
void RunGlobalHookC(uintptr_t slot_identity);

}  // namespace partition_alloc

#endif  // ALLOCATOR_ALLOCATOR_SHIM_H_
