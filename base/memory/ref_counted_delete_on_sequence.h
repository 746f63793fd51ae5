// A thread-safe counted object whose last release deletes it on its owning
// sequence: at once when released there, otherwise by a posted task.
#ifndef BASE_MEMORY_REF_COUNTED_DELETE_ON_SEQUENCE_H_
#define BASE_MEMORY_REF_COUNTED_DELETE_ON_SEQUENCE_H_

#include <utility>

#include "base/check.h"
#include "base/location.h"
#include "base/memory/ref_counted.h"
#include "base/task/task_runner.h"

namespace base {

template <typename T>
class RefCountedDeleteOnSequence : public ThreadSafeRefCountedBase {
 public:
  // `owning_task_runner` is the runner of the sequence the object belongs
  // to; it must not be null.
  explicit RefCountedDeleteOnSequence(
      SharedRef<SequenceTaskRunner> owning_task_runner)
      : owning_task_runner_(std::move(owning_task_runner)) {
    CHECK(owning_task_runner_);
  }
  RefCountedDeleteOnSequence(const RefCountedDeleteOnSequence&) = delete;
  RefCountedDeleteOnSequence& operator=(const RefCountedDeleteOnSequence&) =
      delete;

  void AddRef() const { ThreadSafeRefCountedBase::AddRef(); }

  void Release() const {
    if (ThreadSafeRefCountedBase::Release()) {
      DestructOnSequence();
    }
  }

  const SharedRef<SequenceTaskRunner>& owning_task_runner() const {
    return owning_task_runner_;
  }

 protected:
  ~RefCountedDeleteOnSequence() = default;

 private:
  void DestructOnSequence() const {
    const T* object = static_cast<const T*>(this);
    if (owning_task_runner_->RunsTasksInCurrentSequence()) {
      delete object;
      return;
    }
    owning_task_runner_->DeleteOrReleaseSoon(
        Location("DestructOnSequence",
                 "..\\..\\base\\memory\\ref_counted_delete_on_sequence", 75),
        &DeleteObject, object);
  }

  // A member, so that a T whose destructor is private to its base can be
  // deleted.
  static void DeleteObject(const void* object) {
    delete static_cast<const T*>(object);
  }

  const SharedRef<SequenceTaskRunner> owning_task_runner_;
};

}  // namespace base

#endif  // BASE_MEMORY_REF_COUNTED_DELETE_ON_SEQUENCE_H_
