/*
 * Reaches the C runtime's heap functions through its DLL exports rather than by calling them by
 * name, since a plain call to free would lead back into the shim. Each wrapper resolves its
 * function through a cached atomic pointer and then forwards its arguments. A missing heap
 * function stops the process, while a missing handler query only means that there is no handler.
 */
#include "allocator/crt_heap.h"

#include <atomic>

#include "allocator/partition_alloc_check.h"

namespace partition_alloc {

namespace {

using FreeFunction = void(__cdecl*)(void*);
using MsizeFunction = size_t(__cdecl*)(void*);
using AlignedReallocFunction = void*(__cdecl*)(void*, size_t, size_t);
using QueryNewHandlerFunction = CrtNewHandler(__cdecl*)();

// Looked up on first use; a racing lookup stores the same value.
template <typename Function>
Function Resolve(std::atomic<Function>& slot,
                 const char* plain_name,
                 const char* decorated_name) {
  Function function = slot.load(std::memory_order_relaxed);
  // A failed lookup leaves null in the slot, so the next call searches again.
  if (!function) {
    function = reinterpret_cast<Function>(reinterpret_cast<void*>(
        GetCrtFunction(plain_name, decorated_name)));
    // Relaxed order is enough, because the pointer refers to code already loaded and publishes no
    // other data.
    slot.store(function, std::memory_order_relaxed);
  }
  return function;
}

template <typename Function>
Function ResolveRequired(std::atomic<Function>& slot, const char* name) {
  Function function = Resolve(slot, name, name);
  PA_CHECK(function);
  return function;
}

std::atomic<FreeFunction> g_free = nullptr;
std::atomic<MsizeFunction> g_msize = nullptr;
std::atomic<FreeFunction> g_aligned_free = nullptr;
std::atomic<AlignedReallocFunction> g_aligned_realloc = nullptr;
std::atomic<QueryNewHandlerFunction> g_query_new_handler = nullptr;

}  // namespace

FARPROC GetCrtFunction(const char* plain_name, const char* decorated_name) {
  // GetModuleHandleW finds only modules already loaded. With both present, msvcrt is asked first
  // and wins for any name it exports.
  for (const wchar_t* module_name : {L"msvcrt.dll", L"ucrtbase.dll"}) {
    HMODULE module = ::GetModuleHandleW(module_name);
    if (!module)
      continue;
    if (FARPROC function = ::GetProcAddress(module, plain_name))
      return function;
    if (FARPROC function = ::GetProcAddress(module, decorated_name))
      return function;
  }
  return nullptr;
}

CrtNewHandler CrtQueryNewHandler() {
  // Uses Resolve and not ResolveRequired, so a runtime without this export gives null instead of a
  // failed check.
  QueryNewHandlerFunction query =
      Resolve(g_query_new_handler, "_query_new_handler",
              "?_query_new_handler@@YAP6AH_K@ZXZ");
  return query ? query() : nullptr;
}

void CrtFree(void* address) {
  ResolveRequired(g_free, "free")(address);
}

size_t CrtMsize(void* address) {
  return ResolveRequired(g_msize, "_msize")(address);
}

void CrtAlignedFree(void* address) {
  ResolveRequired(g_aligned_free, "_aligned_free")(address);
}

void* CrtAlignedRealloc(void* address, size_t size, size_t alignment) {
  return ResolveRequired(g_aligned_realloc, "_aligned_realloc")(
      address, size, alignment);
}

}  // namespace partition_alloc
