// Ownership of the GDI and user objects the installer user interface draws
// with: bitmaps and brushes are deleted with DeleteObject, icons destroyed
// with DestroyIcon.
#ifndef BASE_WIN_OWNED_GDI_HANDLE_H_
#define BASE_WIN_OWNED_GDI_HANDLE_H_

#include <windows.h>

#include <utility>

namespace base::win {

template <typename Handle, BOOL(WINAPI* kFree)(Handle)>
class OwnedGdiHandle {
 public:
  OwnedGdiHandle() = default;
  explicit OwnedGdiHandle(Handle handle) : handle_(handle) {}
  OwnedGdiHandle(OwnedGdiHandle&& other) noexcept
      : handle_(std::exchange(other.handle_, nullptr)) {}
  OwnedGdiHandle& operator=(OwnedGdiHandle&& other) noexcept {
    if (this != &other)
      Reset(std::exchange(other.handle_, nullptr));
    return *this;
  }
  OwnedGdiHandle(const OwnedGdiHandle&) = delete;
  OwnedGdiHandle& operator=(const OwnedGdiHandle&) = delete;
  ~OwnedGdiHandle() { Reset(); }

  // Frees the held object unless it is `handle`, then holds `handle`.
  void Reset(Handle handle = nullptr) {
    if (handle == handle_)
      return;
    if (handle_)
      kFree(handle_);
    handle_ = handle;
  }
  [[nodiscard]] Handle Release() { return std::exchange(handle_, nullptr); }
  Handle Get() const { return handle_; }
  bool IsValid() const { return handle_ != nullptr; }

 private:
  Handle handle_ = nullptr;
};

namespace internal {
template <typename Handle>
BOOL WINAPI DeleteGdiObject(Handle object) {
  return ::DeleteObject(object);
}
}  // namespace internal

using OwnedBitmap =
    OwnedGdiHandle<HBITMAP, &internal::DeleteGdiObject<HBITMAP>>;
using OwnedBrush = OwnedGdiHandle<HBRUSH, &internal::DeleteGdiObject<HBRUSH>>;
using OwnedIcon = OwnedGdiHandle<HICON, &::DestroyIcon>;

}  // namespace base::win

#endif  // BASE_WIN_OWNED_GDI_HANDLE_H_
