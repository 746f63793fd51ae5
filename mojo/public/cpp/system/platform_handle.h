// Ownership of the Windows handles that move in and out of the IPC system,
// and the 16-byte record through which they cross the core's table.
#ifndef MOJO_PUBLIC_CPP_SYSTEM_PLATFORM_HANDLE_H_
#define MOJO_PUBLIC_CPP_SYSTEM_PLATFORM_HANDLE_H_

#include <windows.h>

#include <stdint.h>

#include "base/win/scoped_handle.h"
#include "mojo/public/c/system/types.h"

namespace mojo {

// The handle record of the core's table; its layout is fixed.
struct SystemPlatformHandle {
  uint32_t struct_size = sizeof(SystemPlatformHandle);
  uint32_t type = 0;  // 0 invalid, 3 a Windows handle
  uint64_t value = 0;
};
static_assert(sizeof(SystemPlatformHandle) == 16);
inline constexpr uint32_t kSystemPlatformHandleTypeInvalid = 0;
inline constexpr uint32_t kSystemPlatformHandleTypeWindows = 3;

// A move-only owner of one Windows handle. Null and the twelve
// pseudo-handle values are never stored or closed.
class PlatformHandle {
 public:
  enum class Type : uint32_t { kNone = 0, kHandle = 1 };

  PlatformHandle() = default;
  PlatformHandle(PlatformHandle&& other) noexcept;
  PlatformHandle& operator=(PlatformHandle&& other) noexcept;
  PlatformHandle(const PlatformHandle&) = delete;
  PlatformHandle& operator=(const PlatformHandle&) = delete;
  ~PlatformHandle();

  static PlatformHandle FromOwnedHandle(base::win::ScopedHandle& handle);
  static PlatformHandle FromOwnedHandle(base::win::ScopedHandle&& handle) {
    return FromOwnedHandle(handle);
  }
  // A record shorter than 16 bytes or of another type gives kNone.
  static PlatformHandle FromSystemPlatformHandle(
      const SystemPlatformHandle& record);

  // True for a value that may be stored and closed.
  static bool IsValidHandleValue(uint64_t value);

  Type type() const { return type_; }
  bool is_valid() const { return handle_ != nullptr; }
  HANDLE GetHandle() const { return handle_; }
  // Gives the handle up without closing it.
  base::win::ScopedHandle TakeHandle();

  // Closes a held handle; the thread's last error survives the close.
  void Close();
  // Fills `record` and gives up ownership without closing anything.
  void ToSystemPlatformHandle(SystemPlatformHandle* record);

 private:
  PlatformHandle(Type type, HANDLE handle) : type_(type), handle_(handle) {}

  Type type_ = Type::kNone;
  HANDLE handle_ = nullptr;
};

inline void ResetPlatformHandle(PlatformHandle& handle) {
  handle.Close();
}

// A system handle that owns the platform handle, or 0 when there was none
// or the core refused it. `handle` is left empty in every case.
MojoHandle WrapPlatformHandle(PlatformHandle handle);
// The platform handle that `handle` wrapped; kNone when the core refused.
// `handle` is consumed.
PlatformHandle UnwrapPlatformHandle(MojoHandle handle);

}  // namespace mojo

#endif  // MOJO_PUBLIC_CPP_SYSTEM_PLATFORM_HANDLE_H_
