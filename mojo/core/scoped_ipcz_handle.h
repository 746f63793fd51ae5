// Owns one ipcz handle and closes it through ipcz when reset or destroyed.
#ifndef MOJO_CORE_SCOPED_IPCZ_HANDLE_H_
#define MOJO_CORE_SCOPED_IPCZ_HANDLE_H_

#include <utility>

#include "ipc_core/handle_object.h"

namespace mojo::core {

// Move-only holder where zero means empty; moving out or releasing leaves zero behind, so the
// handle passes to one new owner.
class ScopedIpczHandle {
 public:
  ScopedIpczHandle() = default;
  explicit ScopedIpczHandle(ipcz::IpczHandle handle) : handle_(handle) {}
  ScopedIpczHandle(ScopedIpczHandle&& other)
      : handle_(std::exchange(other.handle_, 0)) {}
  ScopedIpczHandle& operator=(ScopedIpczHandle&& other) {
    // Self-move would otherwise reset the very handle being kept.
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, 0);
    }
    return *this;
  }
  ~ScopedIpczHandle() { reset(); }

  // Ownership stays here, so callers must not close the result.
  ipcz::IpczHandle get() const { return handle_; }
  bool is_valid() const { return handle_ != 0; }
  void reset();
  // The caller becomes responsible for closing the returned handle.
  [[nodiscard]] ipcz::IpczHandle release() { return std::exchange(handle_, 0); }

 private:
  ipcz::IpczHandle handle_ = 0;
};

}  // namespace mojo::core

#endif  // MOJO_CORE_SCOPED_IPCZ_HANDLE_H_
