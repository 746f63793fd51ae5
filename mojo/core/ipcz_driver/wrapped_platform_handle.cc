/*
 * Carries one Windows handle as a driver object and turns it into an 8-byte record plus the
 * handle, and back. Serialize gives the handle away, so the wrapper is empty afterwards.
 * DeserializeWrappedPlatformHandle checks the record and takes the handle into a new wrapper.
 */
#include "mojo/core/ipcz_driver/wrapped_platform_handle.h"

#include <string.h>

#include <utility>

namespace mojo::core {

ipcz::Ref<WrappedPlatformHandle> WrappedPlatformHandle::Create(
    base::win::ScopedHandle handle) {
  return ipcz::Ref<WrappedPlatformHandle>::Adopt(
      new WrappedPlatformHandle(std::move(handle)));
}

WrappedPlatformHandle::WrappedPlatformHandle(base::win::ScopedHandle handle)
    : DriverObject(DriverObjectType::kWrappedPlatformHandle),
      handle_(std::move(handle)) {}

WrappedPlatformHandle::~WrappedPlatformHandle() = default;

void WrappedPlatformHandle::Close() {
  handle_.Close();
}

bool WrappedPlatformHandle::GetSerializedDimensions(const Transport*,
                                                    size_t* num_bytes,
                                                    size_t* num_handles) {
  *num_bytes = kSerializedSize;
  *num_handles = 1;
  return true;
}

bool WrappedPlatformHandle::Serialize(
    const Transport*,
    std::span<uint8_t> data,
    std::span<base::win::ScopedHandle> handles) {
  // All checks come before the first write, so a refused call leaves handle_ and both outputs as
  // they were.
  if (data.size() != kSerializedSize || handles.size() != 1 ||
      !handle_.IsValid()) {
    return false;
  }
  const uint32_t record_size = kSerializedSize;
  const uint32_t kind = 0;
  memcpy(data.data(), &record_size, 4);
  memcpy(data.data() + 4, &kind, 4);
  // This empties handle_, so a second call fails the IsValid check above.
  handles[0] = std::move(handle_);
  return true;
}

ipcz::Ref<WrappedPlatformHandle> DeserializeWrappedPlatformHandle(
    std::span<const uint8_t> data,
    std::span<base::win::ScopedHandle> handles) {
  if (data.size() < WrappedPlatformHandle::kSerializedSize ||
      handles.size() != 1) {
    return nullptr;
  }
  uint32_t record_size;
  uint32_t kind;
  memcpy(&record_size, data.data(), 4);
  memcpy(&kind, data.data() + 4, 4);
  // Sizes 8 and 16 pass, 0 and 12 do not; a refused handle stays with the caller.
  if (record_size < 8 || record_size % 8 != 0 || kind != 0 ||
      !handles[0].IsValid()) {
    return nullptr;
  }
  return WrappedPlatformHandle::Create(std::move(handles[0]));
}

}  // namespace mojo::core
