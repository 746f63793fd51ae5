/*
 * Closes, gives up or probes a driver handle; reset and release both leave the object empty, so a
 * later reset, as in the destructor, closes nothing.
 */
#include "ipc_core/owned_driver_handle.h"

namespace ipcz {

void OwnedDriverHandle::reset() {
  if (driver_ && handle_ != IPCZ_INVALID_DRIVER_HANDLE)
    driver_->Close(handle_, 0, nullptr);
  driver_ = nullptr;
  handle_ = IPCZ_INVALID_DRIVER_HANDLE;
}

IpczDriverHandle OwnedDriverHandle::release() {
  driver_ = nullptr;
  return std::exchange(handle_, IPCZ_INVALID_DRIVER_HANDLE);
}

bool OwnedDriverHandle::IsSerializable() const {
  if (!driver_ || !is_valid())
    return false;
  size_t num_bytes = 0;
  size_t num_handles = 0;
  const IpczResult result =
      driver_->Serialize(handle_, IPCZ_INVALID_DRIVER_HANDLE, 0, nullptr,
                         nullptr, &num_bytes, nullptr, &num_handles);
  // Only these two answers count as serializable; even IPCZ_RESULT_OK gives false.
  return result == IPCZ_RESULT_RESOURCE_EXHAUSTED ||
         result == IPCZ_RESULT_ABORTED;
}

}  // namespace ipcz
