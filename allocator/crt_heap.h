// The C runtime's own heap, reached past the shim: blocks that the runtime
// allocated inside itself (a duplicated string, a working directory) are
// released and measured here, and its new handler is read from here.
#ifndef ALLOCATOR_CRT_HEAP_H_
#define ALLOCATOR_CRT_HEAP_H_

#include <windows.h>

#include <stddef.h>

namespace partition_alloc {

// An export of the C runtime that holds this program's heap; msvcrt names
// some under their C++ decoration, the universal runtime plainly. Null when
// neither has it.
FARPROC GetCrtFunction(const char* plain_name, const char* decorated_name);

using CrtNewHandler = int(__cdecl*)(size_t size);
// Null when none is installed.
CrtNewHandler CrtQueryNewHandler();

void CrtFree(void* address);
size_t CrtMsize(void* address);
void CrtAlignedFree(void* address);
void* CrtAlignedRealloc(void* address, size_t size, size_t alignment);

}  // namespace partition_alloc

#endif  // ALLOCATOR_CRT_HEAP_H_
