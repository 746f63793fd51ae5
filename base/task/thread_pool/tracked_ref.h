// References through which pool workers reach the pool's long-lived objects
// (the task tracker, the pool, each thread group) without owning them. The
// object's `TrackedRefFactory` waits in its destruction until every
// reference is gone, so no worker can reach a destroyed object.
#ifndef BASE_TASK_THREAD_POOL_TRACKED_REF_H_
#define BASE_TASK_THREAD_POOL_TRACKED_REF_H_

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include "base/check.h"
#include "base/location.h"
#include "base/synchronization/waitable_event.h"
#include "base/threading/thread_restrictions.h"

namespace base::internal {

template <class T>
class TrackedRefFactory;

template <class T>
class TrackedRef {
 public:
  TrackedRef() = default;
  TrackedRef(const TrackedRef& other)
      : object_(other.object_), factory_(other.factory_) {
    if (factory_) {
      factory_->live_refs_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  TrackedRef(TrackedRef&& other) noexcept
      : object_(std::exchange(other.object_, nullptr)),
        factory_(std::exchange(other.factory_, nullptr)) {}
  TrackedRef& operator=(const TrackedRef& other) {
    TrackedRef copy(other);
    Swap(copy);
    return *this;
  }
  TrackedRef& operator=(TrackedRef&& other) noexcept {
    TrackedRef moved(std::move(other));
    Swap(moved);
    return *this;
  }
  ~TrackedRef() {
    if (factory_ &&
        factory_->live_refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      // The factory creates the event before it drops its own reference.
      CHECK(factory_->ready_to_destroy_);
      factory_->ready_to_destroy_->Signal();
    }
  }

  T& operator*() const { return *object_; }
  T* operator->() const { return object_; }
  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  friend class TrackedRefFactory<T>;

  TrackedRef(T* object, TrackedRefFactory<T>* factory)
      : object_(object), factory_(factory) {
    factory_->live_refs_.fetch_add(1, std::memory_order_relaxed);
  }

  void Swap(TrackedRef& other) {
    std::swap(object_, other.object_);
    std::swap(factory_, other.factory_);
  }

  T* object_ = nullptr;
  TrackedRefFactory<T>* factory_ = nullptr;
};

// A member of the tracked object, declared last among the members the
// references may reach, so that it is destroyed (and waits) first.
template <class T>
class TrackedRefFactory {
 public:
  explicit TrackedRefFactory(T* object) : object_(object) {
    CHECK(object_);
    self_ref_.emplace(TrackedRef<T>(object_, this));
  }
  TrackedRefFactory(const TrackedRefFactory&) = delete;
  TrackedRefFactory& operator=(const TrackedRefFactory&) = delete;

  ~TrackedRefFactory() {
    ready_to_destroy_.emplace(WaitableEvent::ResetPolicy::kManual,
                              WaitableEvent::InitialState::kNotSignaled);
    self_ref_.reset();
    {
      ScopedAllowBaseSyncPrimitivesOutsideBlockingScope allow(Location(
          "~TrackedRefFactory", "base/task/thread_pool/tracked_ref.h", 148));
      ready_to_destroy_->Wait(Location(
          "~TrackedRefFactory", "base/task/thread_pool/tracked_ref.h", 148));
    }
    ready_to_destroy_.reset();
  }

  TrackedRef<T> GetTrackedRef() { return TrackedRef<T>(object_, this); }

  int32_t live_refs_for_testing() const {
    return live_refs_.load(std::memory_order_relaxed);
  }

 private:
  friend class TrackedRef<T>;

  T* const object_;
  std::atomic<int32_t> live_refs_{0};
  std::optional<WaitableEvent> ready_to_destroy_;
  std::optional<TrackedRef<T>> self_ref_;
};

}  // namespace base::internal

#endif  // BASE_TASK_THREAD_POOL_TRACKED_REF_H_
