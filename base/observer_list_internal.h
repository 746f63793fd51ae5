// The two kinds of entry an observer list holds: a plain pointer, or a weak
// reference for checked observers. A marked entry (removed while the list
// was being walked) holds null.
#ifndef BASE_OBSERVER_LIST_INTERNAL_H_
#define BASE_OBSERVER_LIST_INTERNAL_H_

#include "base/memory/weak_ref.h"
#include "base/observer_list_types.h"

namespace base::internal {

class UncheckedObserverAdapter {
 public:
  explicit UncheckedObserverAdapter(const void* observer)
      : observer_(const_cast<void*>(observer)) {}

  void MarkForRemoval() { observer_ = nullptr; }
  bool IsMarkedForRemoval() const { return observer_ == nullptr; }
  bool IsEqual(const void* observer) const { return observer_ == observer; }

  template <typename ObserverType>
  static ObserverType* Get(const UncheckedObserverAdapter& adapter) {
    return static_cast<ObserverType*>(adapter.observer_);
  }

 private:
  void* observer_;
};

class CheckedObserverAdapter {
 public:
  explicit CheckedObserverAdapter(const CheckedObserver* observer)
      : weak_observer_(observer->factory_.GetWeakRef()) {}

  void MarkForRemoval() { weak_observer_.reset(); }

  // Crashes on an observer that was destroyed without removing itself.
  bool IsMarkedForRemoval() const { return weak_observer_.CheckValid(); }

  bool IsEqual(const CheckedObserver* observer) const {
    return !IsMarkedForRemoval() && weak_observer_.get() == observer;
  }

  template <typename ObserverType>
  static ObserverType* Get(const CheckedObserverAdapter& adapter) {
    return static_cast<ObserverType*>(adapter.weak_observer_.get());
  }

 private:
  WeakRef<CheckedObserver> weak_observer_;
};

}  // namespace base::internal

#endif  // BASE_OBSERVER_LIST_INTERNAL_H_
