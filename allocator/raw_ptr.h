// Guarded pointers and span range checks. A guarded pointer into the
// allocator's backup-reference pool holds a reference on its slot, so a
// freed slot is not reused while it is still pointed at. No allocation is
// made in that pool yet, so guarded pointers behave as plain ones.
#ifndef ALLOCATOR_RAW_PTR_H_
#define ALLOCATOR_RAW_PTR_H_

#include <stddef.h>
#include <stdint.h>

#include <utility>

namespace partition_alloc {

bool IsInBRPPool(uintptr_t address);
// Only for addresses in the pool.
void RawPtrAcquireRef(uintptr_t address);
void RawPtrReleaseRef(uintptr_t address);

// True when [address, address + length) runs past the usable end of the
// allocation that holds `address`; false within one allocation or outside
// the allocator's pools.
bool CheckRangeInAllocation(uintptr_t address, size_t length);

template <typename T>
class raw_ptr {
 public:
  constexpr raw_ptr() noexcept = default;
  constexpr raw_ptr(std::nullptr_t) noexcept {}
  raw_ptr(T* pointer) noexcept : pointer_(pointer) { Acquire(); }
  raw_ptr(const raw_ptr& other) noexcept : pointer_(other.pointer_) {
    Acquire();
  }
  raw_ptr(raw_ptr&& other) noexcept
      : pointer_(std::exchange(other.pointer_, nullptr)) {}
  raw_ptr& operator=(const raw_ptr& other) noexcept {
    return *this = other.pointer_;
  }
  raw_ptr& operator=(raw_ptr&& other) noexcept {
    if (this != &other) {
      Release();
      pointer_ = std::exchange(other.pointer_, nullptr);
    }
    return *this;
  }
  raw_ptr& operator=(T* pointer) noexcept {
    T* old = pointer_;
    pointer_ = pointer;
    Acquire();
    ReleaseAddress(old);
    return *this;
  }
  ~raw_ptr() { Release(); }

  T* get() const { return pointer_; }
  T& operator*() const { return *pointer_; }
  T* operator->() const { return pointer_; }
  operator T*() const { return pointer_; }
  explicit operator bool() const { return pointer_ != nullptr; }

 private:
  void Acquire() {
    const uintptr_t address = reinterpret_cast<uintptr_t>(pointer_);
    if (IsInBRPPool(address))
      RawPtrAcquireRef(address);
  }
  static void ReleaseAddress(T* pointer) {
    const uintptr_t address = reinterpret_cast<uintptr_t>(pointer);
    if (IsInBRPPool(address))
      RawPtrReleaseRef(address);
  }
  void Release() { ReleaseAddress(std::exchange(pointer_, nullptr)); }

  T* pointer_ = nullptr;
};

}  // namespace partition_alloc

#endif  // ALLOCATOR_RAW_PTR_H_
