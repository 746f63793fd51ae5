// A handle in the form the driver uses for handles attached beside a
// transport frame. No frame carries handles on this system, so one is never
// rebuilt from received data.
#ifndef MOJO_CORE_IPCZ_DRIVER_TRANSMISSIBLE_PLATFORM_HANDLE_H_
#define MOJO_CORE_IPCZ_DRIVER_TRANSMISSIBLE_PLATFORM_HANDLE_H_

#include <span>
#include <utility>

#include "base/win/scoped_handle.h"
#include "ipc_core/ref.h"
#include "mojo/core/driver_object.h"

namespace mojo::core {

class TransmissiblePlatformHandle : public DriverObject {
 public:
  static ipcz::Ref<TransmissiblePlatformHandle> Create(
      base::win::ScopedHandle handle) {
    return ipcz::Ref<TransmissiblePlatformHandle>::Adopt(
        new TransmissiblePlatformHandle(std::move(handle)));
  }

  base::win::ScopedHandle TakeHandle() { return std::move(handle_); }

  void Close() override { handle_.Close(); }
  bool IsSerializable() const override { return true; }
  bool GetSerializedDimensions(const Transport*,
                               size_t* num_bytes,
                               size_t* num_handles) override {
    *num_bytes = 0;
    *num_handles = 1;
    return true;
  }
  bool Serialize(const Transport*,
                 std::span<uint8_t> data,
                 std::span<base::win::ScopedHandle> handles) override {
    if (!data.empty() || handles.size() != 1 || !handle_.IsValid())
      return false;
    handles[0] = std::move(handle_);
    return true;
  }

 private:
  explicit TransmissiblePlatformHandle(base::win::ScopedHandle handle)
      : DriverObject(DriverObjectType::kTransmissiblePlatformHandle),
        handle_(std::move(handle)) {}
  ~TransmissiblePlatformHandle() override = default;

  base::win::ScopedHandle handle_;
};

}  // namespace mojo::core

#endif  // MOJO_CORE_IPCZ_DRIVER_TRANSMISSIBLE_PLATFORM_HANDLE_H_
