#include "allocator/allocator_shim.h"

#include <windows.h>

#include <stdlib.h>

#include <atomic>
#include <new>

#include "allocator/allocator_lock.h"

namespace partition_alloc {

namespace {

std::atomic<FreeObserverHook> g_free_observer = nullptr;
std::atomic<FreeOverrideHook> g_free_override = nullptr;
std::atomic<bool> g_hooks_enabled = false;
std::atomic<DanglingPointerReportFunction> g_dangling_report = nullptr;

AllocatorLock& GetAllocatorLock() {
  // Constant-initialised, so usable before any constructor runs.
  static AllocatorLock lock;
  return lock;
}

void* g_reservation = nullptr;
size_t g_reserved_bytes = 0;

// Ends the process when no memory can be had; the size stays in a register
// the crash dump shows.
[[noreturn]] void OnAllocationFailure(size_t size) {
  asm volatile("" : : "r"(size));
  __builtin_trap();
}

}  // namespace

void* AllocatorShimMalloc(size_t size) {
  for (;;) {
    // A zero-size request still gets a distinct block.
    void* block = malloc(size ? size : 1);
    if (block)
      return block;
    std::new_handler handler = std::get_new_handler();
    if (!handler)
      OnAllocationFailure(size);
    handler();
  }
}

void* AllocatorShimMallocUnchecked(size_t size) {
  return malloc(size ? size : 1);
}

void AllocatorShimFree(void* address) {
  if (!address)
    return;
  if (g_hooks_enabled.load(std::memory_order_relaxed)) {
    RunGlobalHookA(FreeNotification{address});
    if (RunGlobalHookB(address))
      return;
  }
  free(address);
}

void AllocatorShimDeleteSized(void* address, size_t size) {
  AllocatorShimFree(address);
}

bool AllocateUnchecked(size_t size, void** result) {
  *result = AllocatorShimMallocUnchecked(size);
  return *result != nullptr;
}

bool ReserveAddressSpace(size_t size) {
  ScopedAllocatorLock lock(GetAllocatorLock());
  if (g_reservation)
    return false;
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
  if (!::VirtualFree(g_reservation, 0, MEM_RELEASE))
    __builtin_trap();
  g_reservation = nullptr;
  g_reserved_bytes = 0;
  return true;
}

void InstallFreeHooks(FreeObserverHook observer, FreeOverrideHook override) {
  g_free_observer.store(observer, std::memory_order_release);
  g_free_override.store(override, std::memory_order_release);
}

void SetFreeHooksEnabled(bool enabled) {
  g_hooks_enabled.store(enabled, std::memory_order_release);
}

void RunGlobalHookA(const FreeNotification& notification) {
  FreeObserverHook observer = g_free_observer.load(std::memory_order_acquire);
  if (observer)
    observer(notification);
}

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

// The language runtime's allocation operators go through the shim.
void* operator new(size_t size) {
  return partition_alloc::AllocatorShimMalloc(size);
}

void* operator new[](size_t size) {
  return partition_alloc::AllocatorShimMalloc(size);
}

void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return partition_alloc::AllocatorShimMallocUnchecked(size);
}

void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return partition_alloc::AllocatorShimMallocUnchecked(size);
}

void operator delete(void* address) noexcept {
  partition_alloc::AllocatorShimFree(address);
}

void operator delete[](void* address) noexcept {
  partition_alloc::AllocatorShimFree(address);
}

void operator delete(void* address, size_t size) noexcept {
  partition_alloc::AllocatorShimDeleteSized(address, size);
}

void operator delete[](void* address, size_t size) noexcept {
  partition_alloc::AllocatorShimDeleteSized(address, size);
}

void operator delete(void* address, const std::nothrow_t&) noexcept {
  partition_alloc::AllocatorShimFree(address);
}

void operator delete[](void* address, const std::nothrow_t&) noexcept {
  partition_alloc::AllocatorShimFree(address);
}
