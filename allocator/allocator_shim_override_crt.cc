// The C runtime's allocation functions, defined here so that every call in
// the program (the static language runtime and threading library included)
// reaches the shim. Code compiled against the runtime's headers calls some
// of them through their import slots, so those are defined here too and the
// runtime's import library never supplies either.
//
// The runtime still allocates inside itself (a duplicated working
// directory, a temporary name); such blocks lie outside the partitions'
// pools and go back to the runtime's own functions.

#include <stddef.h>
#include <stdint.h>

#include <algorithm>

#include "allocator/allocator_shim.h"
#include "allocator/crt_heap.h"
#include "allocator/partition_address_space.h"

namespace partition_alloc {
namespace {

bool IsForeign(void* address) {
  return address &&
         GetPool(reinterpret_cast<uintptr_t>(address)) == kNullPoolHandle;
}

// A block of the runtime's heap moves into the partitions.
void* ReallocForeign(void* address, size_t size) {
  if (size == 0) {
    CrtFree(address);
    return nullptr;
  }
  void* moved = AllocatorShimMalloc(size);
  if (moved) {
    __builtin_memcpy(moved, address, std::min(CrtMsize(address), size));
    CrtFree(address);
  }
  return moved;
}

template <typename Char>
Char* Duplicate(const Char* text) {
  if (!text)
    return nullptr;
  size_t length = 0;
  while (text[length])
    ++length;
  auto* copy =
      static_cast<Char*>(AllocatorShimMalloc((length + 1) * sizeof(Char)));
  __builtin_memcpy(copy, text, (length + 1) * sizeof(Char));
  return copy;
}

}  // namespace
}  // namespace partition_alloc

using partition_alloc::IsForeign;

// Named through assembler labels: the runtime's headers declare several of
// these as imports, which a definition under the same name would contradict.
extern "C" {

void* ShimMalloc(size_t size) __asm__("malloc");
void* ShimCalloc(size_t count, size_t size) __asm__("calloc");
void* ShimRealloc(void* address, size_t size) __asm__("realloc");
void ShimFree(void* address) __asm__("free");
size_t ShimMsize(void* address) __asm__("_msize");
void* ShimAlignedMalloc(size_t size, size_t alignment)
    __asm__("_aligned_malloc");
void* ShimAlignedRealloc(void* address, size_t size, size_t alignment)
    __asm__("_aligned_realloc");
void ShimAlignedFree(void* address) __asm__("_aligned_free");
char* ShimStrdup(const char* text) __asm__("_strdup");
char* ShimPlainStrdup(const char* text) __asm__("strdup");
wchar_t* ShimWcsdup(const wchar_t* text) __asm__("_wcsdup");
wchar_t* ShimPlainWcsdup(const wchar_t* text) __asm__("wcsdup");

void* ShimMalloc(size_t size) {
  return partition_alloc::AllocatorShimMalloc(size);
}

void* ShimCalloc(size_t count, size_t size) {
  return partition_alloc::AllocatorShimCalloc(count, size);
}

void* ShimRealloc(void* address, size_t size) {
  if (IsForeign(address))
    return partition_alloc::ReallocForeign(address, size);
  return partition_alloc::AllocatorShimRealloc(address, size);
}

void ShimFree(void* address) {
  if (IsForeign(address))
    partition_alloc::CrtFree(address);
  else
    partition_alloc::AllocatorShimFree(address);
}

size_t ShimMsize(void* address) {
  if (IsForeign(address))
    return partition_alloc::CrtMsize(address);
  return partition_alloc::AllocatorShimGetSizeEstimate(address);
}

void* ShimAlignedMalloc(size_t size, size_t alignment) {
  return partition_alloc::AllocatorShimAlignedMalloc(size, alignment);
}

void* ShimAlignedRealloc(void* address, size_t size, size_t alignment) {
  if (IsForeign(address))
    return partition_alloc::CrtAlignedRealloc(address, size, alignment);
  return partition_alloc::AllocatorShimAlignedRealloc(address, size,
                                                      alignment);
}

void ShimAlignedFree(void* address) {
  if (IsForeign(address))
    partition_alloc::CrtAlignedFree(address);
  else
    partition_alloc::AllocatorShimAlignedFree(address);
}

char* ShimStrdup(const char* text) {
  return partition_alloc::Duplicate(text);
}

char* ShimPlainStrdup(const char* text) {
  return partition_alloc::Duplicate(text);
}

wchar_t* ShimWcsdup(const wchar_t* text) {
  return partition_alloc::Duplicate(text);
}

wchar_t* ShimPlainWcsdup(const wchar_t* text) {
  return partition_alloc::Duplicate(text);
}

// The import slots.
extern void* (*const ImpMalloc)(size_t) __asm__("__imp_malloc");
extern void* (*const ImpCalloc)(size_t, size_t) __asm__("__imp_calloc");
extern void* (*const ImpRealloc)(void*, size_t) __asm__("__imp_realloc");
extern void (*const ImpFree)(void*) __asm__("__imp_free");
extern size_t (*const ImpMsize)(void*) __asm__("__imp__msize");
extern void* (*const ImpAlignedMalloc)(size_t, size_t) __asm__("__imp__aligned_malloc");
extern void* (*const ImpAlignedRealloc)(void*, size_t, size_t)
    __asm__("__imp__aligned_realloc");
extern void (*const ImpAlignedFree)(void*) __asm__("__imp__aligned_free");
extern char* (*const ImpStrdup)(const char*) __asm__("__imp__strdup");
extern char* (*const ImpPlainStrdup)(const char*) __asm__("__imp_strdup");
extern wchar_t* (*const ImpWcsdup)(const wchar_t*) __asm__("__imp__wcsdup");
extern wchar_t* (*const ImpPlainWcsdup)(const wchar_t*) __asm__("__imp_wcsdup");

void* (*const ImpMalloc)(size_t) = &ShimMalloc;
void* (*const ImpCalloc)(size_t, size_t) = &ShimCalloc;
void* (*const ImpRealloc)(void*, size_t) = &ShimRealloc;
void (*const ImpFree)(void*) = &ShimFree;
size_t (*const ImpMsize)(void*) = &ShimMsize;
void* (*const ImpAlignedMalloc)(size_t, size_t) = &ShimAlignedMalloc;
void* (*const ImpAlignedRealloc)(void*, size_t, size_t) = &ShimAlignedRealloc;
void (*const ImpAlignedFree)(void*) = &ShimAlignedFree;
char* (*const ImpStrdup)(const char*) = &ShimStrdup;
char* (*const ImpPlainStrdup)(const char*) = &ShimPlainStrdup;
wchar_t* (*const ImpWcsdup)(const wchar_t*) = &ShimWcsdup;
wchar_t* (*const ImpPlainWcsdup)(const wchar_t*) = &ShimPlainWcsdup;

}  // extern "C"
