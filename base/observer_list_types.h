// Base of observers whose lists must notice an observer that was destroyed
// without removing itself: such a list holds a weak reference to each
// observer and crashes when it meets a dead one, instead of calling freed
// memory.
#ifndef BASE_OBSERVER_LIST_TYPES_H_
#define BASE_OBSERVER_LIST_TYPES_H_

#include "base/memory/weak_ref.h"

namespace base {

namespace internal {
class CheckedObserverAdapter;
}  // namespace internal

class CheckedObserver {
 public:
  CheckedObserver();
  CheckedObserver(const CheckedObserver&) = delete;
  CheckedObserver& operator=(const CheckedObserver&) = delete;

 protected:
  virtual ~CheckedObserver();

 private:
  friend class internal::CheckedObserverAdapter;

  WeakRefFactory<CheckedObserver> factory_{this};
};

}  // namespace base

#endif  // BASE_OBSERVER_LIST_TYPES_H_
