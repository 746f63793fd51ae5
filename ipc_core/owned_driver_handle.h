// Owns one driver object handle together with the driver that made it;
// closes it through the driver unless it is released.
#ifndef IPC_CORE_OWNED_DRIVER_HANDLE_H_
#define IPC_CORE_OWNED_DRIVER_HANDLE_H_

#include <utility>

#include "ipc_core/ipcz_driver.h"

namespace ipcz {

class OwnedDriverHandle {
 public:
  OwnedDriverHandle() = default;
  OwnedDriverHandle(IpczDriver* driver, IpczDriverHandle handle)
      : driver_(driver), handle_(handle) {}
  OwnedDriverHandle(OwnedDriverHandle&& other)
      : driver_(std::exchange(other.driver_, nullptr)),
        handle_(std::exchange(other.handle_, IPCZ_INVALID_DRIVER_HANDLE)) {}
  OwnedDriverHandle& operator=(OwnedDriverHandle&& other) {
    if (this != &other) {
      reset();
      driver_ = std::exchange(other.driver_, nullptr);
      handle_ = std::exchange(other.handle_, IPCZ_INVALID_DRIVER_HANDLE);
    }
    return *this;
  }
  ~OwnedDriverHandle() { reset(); }

  IpczDriver* driver() const { return driver_; }
  IpczDriverHandle handle() const { return handle_; }
  bool is_valid() const { return handle_ != IPCZ_INVALID_DRIVER_HANDLE; }

  void reset();
  // Gives the handle up without closing it.
  IpczDriverHandle release();

  // Whether a serialize query without a transport answers 8 or 10.
  bool IsSerializable() const;

 private:
  IpczDriver* driver_ = nullptr;
  IpczDriverHandle handle_ = IPCZ_INVALID_DRIVER_HANDLE;
};

}  // namespace ipcz

#endif  // IPC_CORE_OWNED_DRIVER_HANDLE_H_
