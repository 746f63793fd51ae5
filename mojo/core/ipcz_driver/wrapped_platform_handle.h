// Any Windows handle given to the system API, behind a driver handle so that
// ipcz can move it to another process (8 bytes and the handle).
#ifndef MOJO_CORE_IPCZ_DRIVER_WRAPPED_PLATFORM_HANDLE_H_
#define MOJO_CORE_IPCZ_DRIVER_WRAPPED_PLATFORM_HANDLE_H_

#include <span>

#include "base/win/scoped_handle.h"
#include "ipc_core/ref.h"
#include "mojo/core/driver_object.h"

namespace mojo::core {

class WrappedPlatformHandle : public DriverObject {
 public:
  static constexpr size_t kSerializedSize = 8;

  static ipcz::Ref<WrappedPlatformHandle> Create(
      base::win::ScopedHandle handle);

  const base::win::ScopedHandle& handle() const { return handle_; }
  base::win::ScopedHandle TakeHandle() { return std::move(handle_); }

  void Close() override;
  bool IsSerializable() const override { return true; }
  bool GetSerializedDimensions(const Transport* transmitter,
                               size_t* num_bytes,
                               size_t* num_handles) override;
  bool Serialize(const Transport* transmitter,
                 std::span<uint8_t> data,
                 std::span<base::win::ScopedHandle> handles) override;

 private:
  explicit WrappedPlatformHandle(base::win::ScopedHandle handle);
  ~WrappedPlatformHandle() override;

  base::win::ScopedHandle handle_;
};

// Null unless the record is well formed and exactly one valid handle came
// with it, which is then taken.
ipcz::Ref<WrappedPlatformHandle> DeserializeWrappedPlatformHandle(
    std::span<const uint8_t> data,
    std::span<base::win::ScopedHandle> handles);

}  // namespace mojo::core

#endif  // MOJO_CORE_IPCZ_DRIVER_WRAPPED_PLATFORM_HANDLE_H_
