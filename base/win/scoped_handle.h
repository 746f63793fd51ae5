// Ownership of Windows handles. Every handle the system owns is held by a
// ScopedHandle and closed through the process-wide HandleVerifier, so a
// double close or a close of a non-handle stops the process where it happens.
#ifndef BASE_WIN_SCOPED_HANDLE_H_
#define BASE_WIN_SCOPED_HANDLE_H_

#include <windows.h>

namespace base::win {

// True when `handle` is a real handle: not null and not one of the values -1
// to -12 (INVALID_HANDLE_VALUE and the pseudo-handles).
bool IsHandleValue(HANDLE handle);

class ScopedHandle {
 public:
  ScopedHandle() = default;
  explicit ScopedHandle(HANDLE handle);
  ScopedHandle(ScopedHandle&& other) noexcept;
  ScopedHandle& operator=(ScopedHandle&& other) noexcept;
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  ~ScopedHandle();

  // Closes the held handle unless `handle` is that same value, then holds
  // `handle` when it is a real handle. The caller's last error survives.
  void Set(HANDLE handle);
  HANDLE Get() const { return handle_; }
  bool IsValid() const { return handle_ != nullptr; }
  // Gives up the handle without closing it.
  [[nodiscard]] HANDLE Take();
  void Close();

 private:
  HANDLE handle_ = nullptr;
};

// Closes `handle` through the process's verifier; a failed close stops the
// process.
void CloseHandleVerified(HANDLE handle);

}  // namespace base::win

#endif  // BASE_WIN_SCOPED_HANDLE_H_
