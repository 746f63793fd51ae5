/*
 * Makes and ends views of Windows sections through one default mapper shared by the whole process.
 * A map that fails is tried once more after the allocator gives up its reserved address space. A
 * view that succeeds is measured with VirtualQuery, so the caller learns its real length.
 */
#include "base/memory/shared_memory_mapper.h"

#include "allocator/allocator_shim.h"

namespace base {

// static
SharedMemoryMapper* SharedMemoryMapper::GetDefaultMapper() {
  static DefaultSharedMemoryMapper* const mapper =
      new DefaultSharedMemoryMapper();
  return mapper;
}

std::optional<std::span<uint8_t>> DefaultSharedMemoryMapper::Map(
    HANDLE section,
    bool write_allowed,
    uint64_t offset,
    size_t size) {
  const DWORD access = FILE_MAP_READ | (write_allowed ? FILE_MAP_WRITE : 0);
  const auto map = [&] {
    // The offset is passed in two halves: 0x100010000 becomes high 1 and low 0x10000.
    return ::MapViewOfFile(section, access, static_cast<DWORD>(offset >> 32),
                           static_cast<DWORD>(offset), size);
  };
  void* view = map();
  if (!view) {
    // The allocator's emergency reservation may be what blocks the view.
    partition_alloc::ReleaseReservation();
    view = map();
    if (!view) {
      partition_alloc::ReleaseReservation();
      return std::nullopt;
    }
  }
  MEMORY_BASIC_INFORMATION info;
  size_t length = 0;
  if (::VirtualQuery(view, &info, sizeof(info)) != 0) {
    // Views cover whole pages, so with 4 KiB pages a request for 5000 bytes measures 8192.
    length = static_cast<uint8_t*>(info.AllocationBase) + info.RegionSize -
             static_cast<uint8_t*>(view);
  }
  return std::span<uint8_t>(static_cast<uint8_t*>(view), length);
}

void DefaultSharedMemoryMapper::Unmap(std::span<uint8_t> mapping) {
  ::UnmapViewOfFile(mapping.data());
}

}  // namespace base
