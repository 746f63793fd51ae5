// Reference counting for objects with several owners. Thread-safe counted
// objects may be shared across threads; plain counted ones stay on one
// sequence. `SharedRef` is the owning handle; overflow of a count and
// release at zero are memory-safety failures and crash at once.
#ifndef BASE_MEMORY_REF_COUNTED_H_
#define BASE_MEMORY_REF_COUNTED_H_

#include <stdint.h>

#include <atomic>
#include <cstddef>
#include <type_traits>
#include <utility>

#include "base/check.h"

namespace base {

namespace internal {
// Lets tests put a count at its limit without billions of increments.
class RefCountTestPeer;
}  // namespace internal

// The count of an object shared across threads. A new object starts at 0;
// the first `SharedRef` that receives it adds the first reference.
class ThreadSafeRefCountedBase {
 public:
  ThreadSafeRefCountedBase(const ThreadSafeRefCountedBase&) = delete;
  ThreadSafeRefCountedBase& operator=(const ThreadSafeRefCountedBase&) = delete;

  bool HasOneRef() const {
    return ref_count_.load(std::memory_order_acquire) == 1;
  }
  bool HasAtLeastOneRef() const {
    return ref_count_.load(std::memory_order_acquire) >= 1;
  }

 protected:
  ThreadSafeRefCountedBase() = default;
  ~ThreadSafeRefCountedBase() = default;

  // Crashes when the count was already at INT32_MAX.
  void AddRef() const {
    const int32_t before = ref_count_.fetch_add(1, std::memory_order_seq_cst);
    CHECK(before != INT32_MAX);
  }

  // True when this release dropped the last reference; the caller then
  // destroys the object. The count is not checked.
  bool Release() const {
    return ref_count_.fetch_sub(1, std::memory_order_seq_cst) == 1;
  }

 private:
  friend class internal::RefCountTestPeer;

  mutable std::atomic<int32_t> ref_count_{0};
};

// The count of an object used on one sequence only.
class RefCountedBase {
 public:
  RefCountedBase(const RefCountedBase&) = delete;
  RefCountedBase& operator=(const RefCountedBase&) = delete;

  bool HasOneRef() const { return ref_count_ == 1; }
  bool HasAtLeastOneRef() const { return ref_count_ >= 1; }

 protected:
  RefCountedBase() = default;
  ~RefCountedBase() = default;

  // Crashes when the increment wraps the count to 0.
  void AddRef() const {
    ++ref_count_;
    CHECK(ref_count_ != 0);
  }

  // Crashes when the count was already 0; true when it reached 0.
  bool Release() const {
    CHECK(ref_count_ != 0);
    return --ref_count_ == 0;
  }

 private:
  friend class internal::RefCountTestPeer;

  mutable uint32_t ref_count_ = 0;
};

template <typename T, typename Traits>
class ThreadSafeRefCounted;
template <typename T, typename Traits>
class RefCounted;

// Destroys a thread-safe counted object through its destructor. A type that
// must be destroyed some other way names its own traits.
template <typename T>
struct DefaultThreadSafeRefCountedTraits {
  static void Destruct(const T* object) {
    ThreadSafeRefCounted<T, DefaultThreadSafeRefCountedTraits>::DeleteInternal(
        object);
  }
};

template <typename T>
struct DefaultRefCountedTraits {
  static void Destruct(const T* object) {
    RefCounted<T, DefaultRefCountedTraits>::DeleteInternal(object);
  }
};

// Base of a type T that is shared across threads:
//   class Foo : public ThreadSafeRefCounted<Foo> { ... };
// A type with a private destructor befriends ThreadSafeRefCounted<Foo>.
template <typename T, typename Traits = DefaultThreadSafeRefCountedTraits<T>>
class ThreadSafeRefCounted : public ThreadSafeRefCountedBase {
 public:
  ThreadSafeRefCounted() = default;

  void AddRef() const { ThreadSafeRefCountedBase::AddRef(); }

  void Release() const {
    if (ThreadSafeRefCountedBase::Release()) {
      Traits::Destruct(static_cast<const T*>(this));
    }
  }

 protected:
  ~ThreadSafeRefCounted() = default;

 private:
  friend struct DefaultThreadSafeRefCountedTraits<T>;
  static void DeleteInternal(const T* object) { delete object; }
};

// Base of a type T used on one sequence: class Foo : public RefCounted<Foo>.
template <typename T, typename Traits = DefaultRefCountedTraits<T>>
class RefCounted : public RefCountedBase {
 public:
  RefCounted() = default;

  void AddRef() const { RefCountedBase::AddRef(); }

  void Release() const {
    if (RefCountedBase::Release()) {
      Traits::Destruct(static_cast<const T*>(this));
    }
  }

 protected:
  ~RefCounted() = default;

 private:
  friend struct DefaultRefCountedTraits<T>;
  static void DeleteInternal(const T* object) { delete object; }
};

// Owning handle to a counted object; holds exactly one reference, or none
// when empty. Moves touch no counter.
template <typename T>
class SharedRef {
 public:
  using element_type = T;

  constexpr SharedRef() = default;
  constexpr SharedRef(std::nullptr_t) {}

  explicit SharedRef(T* object) : ptr_(object) {
    if (ptr_) {
      ptr_->AddRef();
    }
  }

  SharedRef(const SharedRef& other) : SharedRef(other.ptr_) {}
  template <typename U>
  requires std::is_convertible_v<U*, T*> SharedRef(const SharedRef<U>& other)
      : SharedRef(other.get()) {}

  SharedRef(SharedRef&& other) noexcept : ptr_(std::exchange(other.ptr_, {})) {}
  template <typename U>
  requires std::is_convertible_v<U*, T*> SharedRef(SharedRef<U>&& other)
  noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}

  ~SharedRef() {
    if (ptr_) {
      ptr_->Release();
    }
  }

  // The new object gains its reference before the old one loses its own, so
  // assigning a handle to itself never frees the object.
  SharedRef& operator=(const SharedRef& other) {
    SharedRef(other).swap(*this);
    return *this;
  }
  template <typename U>
  requires std::is_convertible_v<U*, T*> SharedRef& operator=(
      const SharedRef<U>& other) {
    SharedRef(other).swap(*this);
    return *this;
  }

  SharedRef& operator=(SharedRef&& other) noexcept {
    SharedRef(std::move(other)).swap(*this);
    return *this;
  }
  template <typename U>
  requires std::is_convertible_v<U*, T*> SharedRef& operator=(
      SharedRef<U>&& other) noexcept {
    SharedRef(std::move(other)).swap(*this);
    return *this;
  }

  SharedRef& operator=(std::nullptr_t) {
    reset();
    return *this;
  }

  void reset() { SharedRef().swap(*this); }

  void swap(SharedRef& other) noexcept { std::swap(ptr_, other.ptr_); }

  T* get() const { return ptr_; }

  T& operator*() const {
    CHECK(ptr_);
    return *ptr_;
  }

  T* operator->() const {
    CHECK(ptr_);
    return ptr_;
  }

  explicit operator bool() const { return ptr_ != nullptr; }

  template <typename U>
  bool operator==(const SharedRef<U>& other) const {
    return ptr_ == other.get();
  }
  bool operator==(std::nullptr_t) const { return ptr_ == nullptr; }

  template <typename U>
  bool operator<(const SharedRef<U>& other) const {
    return ptr_ < other.get();
  }

 private:
  template <typename U>
  friend class SharedRef;

  T* ptr_ = nullptr;
};

// Makes a counted object and its first reference in one step.
template <typename T, typename... Args>
SharedRef<T> MakeSharedRef(Args&&... args) {
  return SharedRef<T>(new T(std::forward<Args>(args)...));
}

}  // namespace base

#endif  // BASE_MEMORY_REF_COUNTED_H_
