// Guarded pointers. A guarded pointer into the allocator's BRP pool holds a
// backup reference on its slot, so a slot freed while it is still pointed
// at is poisoned and kept aside instead of being reused; arithmetic on such
// a pointer may not leave its slot. Pointers anywhere else behave as plain
// ones.
#ifndef ALLOCATOR_RAW_PTR_H_
#define ALLOCATOR_RAW_PTR_H_

#include <stddef.h>
#include <stdint.h>

#include <utility>

#include "allocator/partition_address_space.h"

namespace partition_alloc {

inline bool IsInBRPPool(uintptr_t address) {
  return (address & kPoolBaseMask) == internal::g_pools.brp_base;
}

// Only for addresses in the BRP pool. Acquire traps when the count is full
// or when the slot is neither allocated nor referenced (a reference to
// freed memory); the last release of a freed slot returns it.
void RawPtrAcquireRef(uintptr_t address);
void RawPtrReleaseRef(uintptr_t address);
void RawPtrReleaseRefTwin(uintptr_t address);
// Traps when `result` lies outside the slot of `start`.
void RawPtrCheckArithmetic(uintptr_t start, uintptr_t result);

template <typename T>
class raw_ptr {
 public:
  constexpr raw_ptr() noexcept = default;
  constexpr raw_ptr(std::nullptr_t) noexcept {}
  raw_ptr(T* pointer) noexcept : pointer_(pointer) { Acquire(pointer_); }
  raw_ptr(const raw_ptr& other) noexcept : pointer_(other.pointer_) {
    Acquire(pointer_);
  }
  raw_ptr(raw_ptr&& other) noexcept
      : pointer_(std::exchange(other.pointer_, nullptr)) {}
  raw_ptr& operator=(const raw_ptr& other) noexcept {
    return *this = other.pointer_;
  }
  raw_ptr& operator=(raw_ptr&& other) noexcept {
    if (this != &other) {
      Release(std::exchange(pointer_, nullptr));
      pointer_ = std::exchange(other.pointer_, nullptr);
    }
    return *this;
  }
  raw_ptr& operator=(T* pointer) noexcept {
    Acquire(pointer);
    Release(std::exchange(pointer_, pointer));
    return *this;
  }
  ~raw_ptr() { Release(std::exchange(pointer_, nullptr)); }

  // The reference stays on the same slot, which the result may not leave.
  raw_ptr& operator+=(ptrdiff_t delta) noexcept {
    pointer_ = Advance(pointer_, delta);
    return *this;
  }
  raw_ptr& operator-=(ptrdiff_t delta) noexcept { return *this += -delta; }
  raw_ptr& operator++() noexcept { return *this += 1; }
  raw_ptr& operator--() noexcept { return *this -= 1; }
  T* operator+(ptrdiff_t delta) const noexcept {
    return Advance(pointer_, delta);
  }
  T* operator-(ptrdiff_t delta) const noexcept {
    return Advance(pointer_, -delta);
  }

  T* get() const { return pointer_; }
  T& operator*() const { return *pointer_; }
  T* operator->() const { return pointer_; }
  operator T*() const { return pointer_; }
  explicit operator bool() const { return pointer_ != nullptr; }

 private:
  static uintptr_t Address(const T* pointer) {
    return reinterpret_cast<uintptr_t>(pointer);
  }
  static void Acquire(T* pointer) {
    if (IsInBRPPool(Address(pointer)))
      RawPtrAcquireRef(Address(pointer));
  }
  static void Release(T* pointer) {
    if (IsInBRPPool(Address(pointer)))
      RawPtrReleaseRef(Address(pointer));
  }
  static T* Advance(T* pointer, ptrdiff_t delta) {
    T* result = pointer + delta;
    if (IsInBRPPool(Address(pointer)))
      RawPtrCheckArithmetic(Address(pointer), Address(result));
    else if (IsInBRPPool(Address(result)))
      __builtin_trap();
    return result;
  }

  T* pointer_ = nullptr;
};

}  // namespace partition_alloc

#endif  // ALLOCATOR_RAW_PTR_H_
