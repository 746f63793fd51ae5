/*
 * Holds one real handle or null and hands each close to the process's verifier. Values that are
 * not real handles are dropped on entry, so null is the only empty state.
 */
#include "base/win/scoped_handle.h"

#include <utility>

#include "base/win/handle_verifier.h"

namespace base::win {

bool IsHandleValue(HANDLE handle) {
  // Only the low 32 bits are compared: -12 is 0xFFFFFFF4 and is refused, -13 is 0xFFFFFFF3 and
  // passes.
  return handle != nullptr &&
         static_cast<DWORD>(reinterpret_cast<UINT_PTR>(handle)) < 0xFFFFFFF4u;
}

ScopedHandle::ScopedHandle(HANDLE handle) {
  Set(handle);
}

ScopedHandle::ScopedHandle(ScopedHandle&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

ScopedHandle& ScopedHandle::operator=(ScopedHandle&& other) noexcept {
  if (this != &other)
    Set(other.Take());
  return *this;
}

ScopedHandle::~ScopedHandle() {
  Close();
}

void ScopedHandle::Set(HANDLE handle) {
  if (handle == handle_)
    return;
  // Closing may change the last error, which the caller may still want to read.
  const DWORD last_error = ::GetLastError();
  Close();
  if (IsHandleValue(handle))
    handle_ = handle;
  ::SetLastError(last_error);
}

HANDLE ScopedHandle::Take() {
  return std::exchange(handle_, nullptr);
}

void ScopedHandle::Close() {
  if (handle_) {
    CloseHandleVerified(handle_);
    handle_ = nullptr;
  }
}

void CloseHandleVerified(HANDLE handle) {
  HandleVerifierLookup()->CloseHandle(handle);
}

}  // namespace base::win
