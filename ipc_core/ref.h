// Shared ownership of ipcz objects: a 32-bit atomic count that starts at 1,
// and `Ref`, the owning pointer over such objects. A handle value handed to
// the application stands for one reference, which `Ref::Adopt` takes back.
#ifndef IPC_CORE_REF_H_
#define IPC_CORE_REF_H_

#include <stdint.h>

#include <atomic>
#include <utility>

namespace ipcz {

class RefCounted {
 public:
  RefCounted(const RefCounted&) = delete;
  RefCounted& operator=(const RefCounted&) = delete;

  void AcquireRef() { ref_count_.fetch_add(1, std::memory_order_relaxed); }
  // The thread whose release reaches zero destroys the object.
  void ReleaseRef() {
    if (ref_count_.fetch_sub(1, std::memory_order_acq_rel) == 1)
      delete this;
  }
  uint32_t ref_count_for_testing() const {
    return ref_count_.load(std::memory_order_relaxed);
  }

 protected:
  RefCounted() = default;
  virtual ~RefCounted() = default;

 private:
  std::atomic<uint32_t> ref_count_{1};
};

template <typename T>
class Ref {
 public:
  Ref() = default;
  Ref(std::nullptr_t) {}
  // Takes over the reference a freshly made object starts with, or the one
  // a handle stood for; adds none.
  static Ref Adopt(T* object) {
    Ref ref;
    ref.object_ = object;
    return ref;
  }
  // Adds a reference to an object someone else already holds.
  static Ref Share(T* object) {
    if (object)
      object->AcquireRef();
    return Adopt(object);
  }
  Ref(const Ref& other) : object_(other.object_) {
    if (object_)
      object_->AcquireRef();
  }
  Ref(Ref&& other) : object_(std::exchange(other.object_, nullptr)) {}
  template <typename U>
  Ref(Ref<U>&& other) : object_(other.release()) {}
  Ref& operator=(const Ref& other) {
    Ref(other).swap(*this);
    return *this;
  }
  Ref& operator=(Ref&& other) {
    Ref(std::move(other)).swap(*this);
    return *this;
  }
  ~Ref() { reset(); }

  void reset() {
    if (T* object = std::exchange(object_, nullptr))
      object->ReleaseRef();
  }
  // Gives up the reference without dropping it (for handle values).
  [[nodiscard]] T* release() { return std::exchange(object_, nullptr); }
  void swap(Ref& other) { std::swap(object_, other.object_); }

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  T& operator*() const { return *object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  T* object_ = nullptr;
};

template <typename T, typename... Args>
Ref<T> MakeRef(Args&&... args) {
  return Ref<T>::Adopt(new T(std::forward<Args>(args)...));
}

}  // namespace ipcz

#endif  // IPC_CORE_REF_H_
