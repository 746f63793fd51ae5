/*
 * Moves handle values between owners, the core's record and wrapped system handles. Both From
 * functions turn null and pseudo-handle values into null, so a non-null `handle_` is one that may
 * be closed, and Close is the single place that does it. TakeHandle and ToSystemPlatformHandle
 * empty the object instead, leaving the close to whoever receives the value.
 */
#include "mojo/public/cpp/system/platform_handle.h"

#include <string.h>

#include <utility>

#include "mojo/public/c/system/thunks.h"

namespace mojo {

namespace {

// The low 32 bits sign-extended: a handle value is a 32-bit number.
HANDLE HandleFromValue(uint64_t value) {
  // 0xFFFFFFFE becomes 0xFFFFFFFFFFFFFFFE in a 64-bit process, while 0x10 stays 0x10.
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(
      static_cast<int32_t>(static_cast<uint32_t>(value))));
}

}  // namespace

bool PlatformHandle::IsValidHandleValue(uint64_t value) {
  // Only the low 32 bits are compared, so a pseudo-handle is caught with or without sign
  // extension; 0xFFFFFFF4 to 0xFFFFFFFF are the twelve refused values.
  return value != 0 && static_cast<uint32_t>(value) < 0xFFFFFFF4u;
}

PlatformHandle::PlatformHandle(PlatformHandle&& other) noexcept
    : type_(std::exchange(other.type_, Type::kNone)),
      handle_(std::exchange(other.handle_, nullptr)) {}

PlatformHandle& PlatformHandle::operator=(PlatformHandle&& other) noexcept {
  if (this != &other) {
    // When both objects hold the same value, closing it here would leave this one owning a closed
    // handle.
    if (handle_ != other.handle_)
      Close();
    type_ = std::exchange(other.type_, Type::kNone);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

PlatformHandle::~PlatformHandle() {
  Close();
}

PlatformHandle PlatformHandle::FromOwnedHandle(
    base::win::ScopedHandle& handle) {
  HANDLE value = handle.Take();
  // Take has already released the value, so a pseudo-handle is dropped without a close. The type
  // stays kHandle even then.
  if (!IsValidHandleValue(reinterpret_cast<uintptr_t>(value)))
    value = nullptr;
  return PlatformHandle(Type::kHandle, value);
}

PlatformHandle PlatformHandle::FromSystemPlatformHandle(
    const SystemPlatformHandle& record) {
  if (record.struct_size < sizeof(SystemPlatformHandle) ||
      record.type != kSystemPlatformHandleTypeWindows) {
    return PlatformHandle();
  }
  HANDLE value = HandleFromValue(record.value);
  // Checked after narrowing: 0x100000000 has become 0 by now and is refused.
  if (!IsValidHandleValue(reinterpret_cast<uintptr_t>(value)))
    value = nullptr;
  return PlatformHandle(Type::kHandle, value);
}

base::win::ScopedHandle PlatformHandle::TakeHandle() {
  type_ = Type::kNone;
  return base::win::ScopedHandle(std::exchange(handle_, nullptr));
}

void PlatformHandle::Close() {
  if (!handle_)
    return;
  const DWORD last_error = ::GetLastError();
  // The member is cleared as the value is passed on, so a later Close or the destructor finds
  // nothing to close.
  base::win::CloseHandleVerified(std::exchange(handle_, nullptr));
  ::SetLastError(last_error);
}

void PlatformHandle::ToSystemPlatformHandle(SystemPlatformHandle* record) {
  record->struct_size = sizeof(SystemPlatformHandle);
  if (type_ == Type::kHandle) {
    record->type = kSystemPlatformHandleTypeWindows;
    // The same sign extension as in HandleFromValue, so a value survives the round trip.
    record->value = static_cast<uint64_t>(static_cast<int64_t>(
        static_cast<int32_t>(reinterpret_cast<uintptr_t>(handle_))));
  } else {
    record->type = kSystemPlatformHandleTypeInvalid;
    record->value = 0;
  }
  type_ = Type::kNone;
  handle_ = nullptr;
}

MojoHandle WrapPlatformHandle(PlatformHandle handle) {
  if (!handle.is_valid())
    return 0;
  SystemPlatformHandle record;
  // From here the record alone carries the handle; the destructor of `handle` closes nothing.
  handle.ToSystemPlatformHandle(&record);
  MojoHandle wrapped = 0;
  if (MojoWrapPlatformHandle(&record, nullptr, &wrapped) != MOJO_RESULT_OK) {
    // Refused: nobody else owns the handle, so it is closed here.
    PlatformHandle::FromSystemPlatformHandle(record).Close();
    return 0;
  }
  return wrapped;
}

PlatformHandle UnwrapPlatformHandle(MojoHandle handle) {
  if (!handle)
    return PlatformHandle();
  SystemPlatformHandle record;
  if (MojoUnwrapPlatformHandle(handle, nullptr, &record) != MOJO_RESULT_OK) {
    // Consumed whatever the outcome.
    MojoClose(handle);
    return PlatformHandle();
  }
  return PlatformHandle::FromSystemPlatformHandle(record);
}

}  // namespace mojo
