// A region of driver shared memory and its size. Invalid (no handle) when
// the driver could not make or adopt it; callers test validity.
#ifndef IPC_CORE_DRIVER_SHARED_MEMORY_H_
#define IPC_CORE_DRIVER_SHARED_MEMORY_H_

#include <stdint.h>

#include "ipc_core/driver_mapping.h"
#include "ipc_core/owned_driver_handle.h"

namespace ipcz {

class DriverSharedMemory {
 public:
  DriverSharedMemory() = default;
  // Queries the region's size; on failure the handle is closed.
  explicit DriverSharedMemory(OwnedDriverHandle memory);
  // A failed allocation still reports the requested size.
  static DriverSharedMemory Allocate(IpczDriver* driver, uint64_t size);

  DriverSharedMemory(DriverSharedMemory&&) = default;
  DriverSharedMemory& operator=(DriverSharedMemory&&) = default;

  bool is_valid() const { return memory_.is_valid(); }
  uint64_t size() const { return size_; }
  const OwnedDriverHandle& memory() const { return memory_; }
  OwnedDriverHandle TakeMemory() { return std::move(memory_); }

  DriverSharedMemory Clone() const;
  DriverMapping Map() const;

 private:
  OwnedDriverHandle memory_;
  uint64_t size_ = 0;
};

}  // namespace ipcz

#endif  // IPC_CORE_DRIVER_SHARED_MEMORY_H_
