// The pool in its role of group chooser: the group that must hold a task
// source of a given effective priority and thread policy. Groups reach it
// through a tracked reference.
#ifndef BASE_TASK_THREAD_POOL_THREAD_GROUP_DELEGATE_H_
#define BASE_TASK_THREAD_POOL_THREAD_GROUP_DELEGATE_H_

#include <cstdint>

#include "base/task/task_traits.h"

namespace base::internal {

class ThreadGroup;

class ThreadGroupDelegate {
 public:
  virtual ThreadGroup* GetThreadGroupForAttributes(
      int32_t effective_priority,
      ThreadPolicy thread_policy) = 0;

 protected:
  virtual ~ThreadGroupDelegate() = default;
};

}  // namespace base::internal

#endif  // BASE_TASK_THREAD_POOL_THREAD_GROUP_DELEGATE_H_
