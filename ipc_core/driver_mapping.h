// A mapped view of driver shared memory. Destroying it closes the mapping
// handle through the driver, which unmaps the bytes; moving empties the
// source. An empty mapping has every field zero.
#ifndef IPC_CORE_DRIVER_MAPPING_H_
#define IPC_CORE_DRIVER_MAPPING_H_

#include <stddef.h>
#include <stdint.h>

#include <span>
#include <utility>

#include "ipc_core/ipcz_driver.h"

namespace ipcz {

class DriverMapping {
 public:
  DriverMapping() = default;
  DriverMapping(IpczDriver* driver,
                IpczDriverHandle mapping,
                void* address,
                uint64_t size)
      : driver_(driver), mapping_(mapping), address_(address), size_(size) {}
  DriverMapping(DriverMapping&& other) { *this = std::move(other); }
  DriverMapping& operator=(DriverMapping&& other) {
    if (this != &other) {
      reset();
      driver_ = std::exchange(other.driver_, nullptr);
      mapping_ = std::exchange(other.mapping_, IPCZ_INVALID_DRIVER_HANDLE);
      address_ = std::exchange(other.address_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~DriverMapping() { reset(); }

  bool is_valid() const { return address_ != nullptr; }
  void* address() const { return address_; }
  uint8_t* bytes() const { return static_cast<uint8_t*>(address_); }
  uint64_t size() const { return size_; }
  std::span<uint8_t> span() const {
    return {bytes(), static_cast<size_t>(size_)};
  }

  void reset() {
    if (driver_ && mapping_ != IPCZ_INVALID_DRIVER_HANDLE)
      driver_->Close(mapping_, 0, nullptr);
    driver_ = nullptr;
    mapping_ = IPCZ_INVALID_DRIVER_HANDLE;
    address_ = nullptr;
    size_ = 0;
  }

 private:
  IpczDriver* driver_ = nullptr;
  IpczDriverHandle mapping_ = IPCZ_INVALID_DRIVER_HANDLE;
  void* address_ = nullptr;
  uint64_t size_ = 0;
};

}  // namespace ipcz

#endif  // IPC_CORE_DRIVER_MAPPING_H_
