/*
 * Wraps the driver's calls for allocating, duplicating and mapping shared memory, turning each
 * failure into an invalid object. Clones pass through the adopting constructor, which asks the
 * driver for the size again.
 */
#include "ipc_core/driver_shared_memory.h"

#include <utility>

namespace ipcz {

DriverSharedMemory::DriverSharedMemory(OwnedDriverHandle memory) {
  if (!memory.driver() || !memory.is_valid())
    return;
  struct {
    // The first field carries the struct's own size, 16 bytes, to the driver.
    uint64_t size;
    uint64_t region_num_bytes;
  } info = {16, 0};
  if (memory.driver()->GetSharedMemoryInfo(memory.handle(), 0, nullptr,
                                           &info) != IPCZ_RESULT_OK) {
    return;  // `memory` closes the handle
  }
  // Adopted only once the size is known, so a valid object made here has the size the driver
  // reported.
  memory_ = std::move(memory);
  size_ = info.region_num_bytes;
}

DriverSharedMemory DriverSharedMemory::Allocate(IpczDriver* driver,
                                                uint64_t size) {
  DriverSharedMemory result;
  result.size_ = size;
  IpczDriverHandle handle = IPCZ_INVALID_DRIVER_HANDLE;
  // Where size_t is 32 bits, a larger request is refused instead of being cut short by the cast.
  if (driver && size <= SIZE_MAX &&
      driver->AllocateSharedMemory(static_cast<size_t>(size), 0, nullptr,
                                   &handle) == IPCZ_RESULT_OK) {
    result.memory_ = OwnedDriverHandle(driver, handle);
  }
  return result;
}

DriverSharedMemory DriverSharedMemory::Clone() const {
  if (!is_valid())
    return DriverSharedMemory();
  IpczDriverHandle handle = IPCZ_INVALID_DRIVER_HANDLE;
  if (memory_.driver()->DuplicateSharedMemory(memory_.handle(), 0, nullptr,
                                              &handle) != IPCZ_RESULT_OK) {
    return DriverSharedMemory();
  }
  return DriverSharedMemory(OwnedDriverHandle(memory_.driver(), handle));
}

DriverMapping DriverSharedMemory::Map() const {
  if (!is_valid())
    return DriverMapping();
  volatile void* address = nullptr;
  IpczDriverHandle mapping = IPCZ_INVALID_DRIVER_HANDLE;
  // Success with a null address counts as failure too, since DriverMapping judges validity by its
  // address.
  if (memory_.driver()->MapSharedMemory(memory_.handle(), 0, nullptr,
                                        &address, &mapping) !=
          IPCZ_RESULT_OK ||
      !address) {
    return DriverMapping();
  }
  return DriverMapping(memory_.driver(), mapping,
                       const_cast<void*>(address), size_);
}

}  // namespace ipcz
