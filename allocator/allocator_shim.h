// The entry points through which the process allocates, and the hooks the
// release path consults. The language runtime's allocation operators call
// them; an allocation that fails calls the new handler and is retried, so
// the checked entries never return null.
#ifndef ALLOCATOR_ALLOCATOR_SHIM_H_
#define ALLOCATOR_ALLOCATOR_SHIM_H_

#include <stddef.h>
#include <stdint.h>

namespace partition_alloc {

void* AllocatorShimMalloc(size_t size);
// Null on failure; no new handler.
void* AllocatorShimMallocUnchecked(size_t size);
void AllocatorShimFree(void* address);
// `size` is the block's allocation size.
void AllocatorShimDeleteSized(void* address, size_t size);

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
