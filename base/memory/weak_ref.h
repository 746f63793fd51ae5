// Weak references: an object hands out `WeakRef`s through its
// `WeakRefFactory` member, and they stop working for good once the factory
// invalidates its flag or is destroyed. Invalidation and dereference belong
// on the owner's sequence; other threads may only ask for a hint.
#ifndef BASE_MEMORY_WEAK_REF_H_
#define BASE_MEMORY_WEAK_REF_H_

#include <stdint.h>

#include <atomic>
#include <cstddef>
#include <type_traits>
#include <utility>

#include "base/check.h"
#include "base/memory/ref_counted.h"

namespace base {

template <typename T>
class WeakRefFactory;

// The validity record shared by a factory and every weak reference it
// handed out: a count and one byte that goes from valid to invalidated once.
class WeakRefFlag : public ThreadSafeRefCounted<WeakRefFlag> {
 public:
  WeakRefFlag() = default;
  WeakRefFlag(const WeakRefFlag&) = delete;
  WeakRefFlag& operator=(const WeakRefFlag&) = delete;

  // Exact on the owner's sequence.
  bool IsValid() const {
    return invalidated_.load(std::memory_order_relaxed) == 0;
  }
  // For other threads: the same read, which may see invalidation late.
  bool MaybeValid() const {
    return invalidated_.load(std::memory_order_relaxed) == 0;
  }

  void Invalidate() { invalidated_.store(1, std::memory_order_relaxed); }

 private:
  friend class ThreadSafeRefCounted<WeakRefFlag>;
  ~WeakRefFlag() = default;

  std::atomic<uint8_t> invalidated_{0};
};

template <typename T>
class WeakRef {
 public:
  WeakRef() = default;
  WeakRef(std::nullptr_t) {}

  // Shares the factory's current flag (none once the factory is doomed).
  explicit WeakRef(const WeakRefFactory<T>& factory)
      : flag_(factory.GetFlag()), ptr_(factory.owner_) {}

  WeakRef(const WeakRef&) = default;
  WeakRef(WeakRef&&) noexcept = default;
  WeakRef& operator=(const WeakRef&) = default;
  WeakRef& operator=(WeakRef&&) noexcept = default;

  template <typename U>
  requires std::is_convertible_v<U*, T*> WeakRef(const WeakRef<U>& other)
      : flag_(other.flag_), ptr_(other.ptr_) {}
  template <typename U>
  requires std::is_convertible_v<U*, T*> WeakRef(WeakRef<U>&& other)
  noexcept : flag_(std::move(other.flag_)), ptr_(other.ptr_) {}

  // Usable: the flag is live and the pointer is set.
  explicit operator bool() const { return HasValidFlag() && ptr_ != nullptr; }

  // Hint for other threads that the owner may still be alive; the pointer is
  // not examined.
  bool MaybeValid() const { return flag_ && flag_->MaybeValid(); }

  // The object, or null for an empty reference. Crashes when the pointer is
  // set but its owner is gone, so callers test the reference first.
  T* get() const {
    CHECK(ptr_ == nullptr || HasValidFlag());
    return ptr_;
  }
  T& operator*() const {
    T* object = get();
    CHECK(object);
    return *object;
  }
  T* operator->() const {
    T* object = get();
    CHECK(object);
    return object;
  }

  // True exactly when the reference is empty; crashes on a dangling one, so
  // a reference whose owner vanished is never taken for an empty one.
  bool CheckValid() const {
    CHECK(ptr_ == nullptr || HasValidFlag());
    return ptr_ == nullptr;
  }

  void reset() {
    flag_.reset();
    ptr_ = nullptr;
  }

 private:
  template <typename U>
  friend class WeakRef;

  bool HasValidFlag() const { return flag_ && flag_->IsValid(); }

  SharedRef<WeakRefFlag> flag_;
  T* ptr_ = nullptr;
};

// A member of the object that hands out weak references to itself; declare
// it last so that the references die before the other members.
template <typename T>
class WeakRefFactory {
 public:
  explicit WeakRefFactory(T* owner)
      : flag_(MakeSharedRef<WeakRefFlag>()), owner_(owner) {}
  WeakRefFactory(const WeakRefFactory&) = delete;
  WeakRefFactory& operator=(const WeakRefFactory&) = delete;

  ~WeakRefFactory() {
    owner_ = nullptr;
    if (flag_) {
      flag_->Invalidate();
      flag_.reset();
    }
  }

  WeakRef<T> GetWeakRef() const { return WeakRef<T>(*this); }

  // One more reference to the current flag, or none after doom.
  SharedRef<WeakRefFlag> GetFlag() const { return flag_; }

  // Kills every reference handed out so far; later ones work again, on a
  // fresh flag.
  void InvalidateWeakRefs() {
    CHECK(flag_);
    flag_->Invalidate();
    flag_ = MakeSharedRef<WeakRefFlag>();
  }

  // Kills every reference for good: later ones carry no flag.
  void InvalidateAndDoom() {
    if (flag_) {
      flag_->Invalidate();
      flag_.reset();
    }
  }

  // Whether any weak reference besides the factory's own holds the flag.
  bool HasWeakRefs() const {
    return owner_ != nullptr && flag_ && !flag_->HasOneRef();
  }

 private:
  friend class WeakRef<T>;

  SharedRef<WeakRefFlag> flag_;
  T* owner_;
};

}  // namespace base

#endif  // BASE_MEMORY_WEAK_REF_H_
