// A condition variable bound to one `Lock`. A wait releases the lock,
// sleeps until signalled and takes the lock back; it counts as a blocking
// call so that a waiting pool worker is compensated.
#ifndef BASE_SYNCHRONIZATION_CONDITION_VARIABLE_H_
#define BASE_SYNCHRONIZATION_CONDITION_VARIABLE_H_

#include <windows.h>

#include "base/location.h"
#include "base/synchronization/lock.h"

namespace base {

class ConditionVariable {
 public:
  // `user_lock` must outlive the condition variable.
  explicit ConditionVariable(Lock* user_lock);
  ConditionVariable(const ConditionVariable&) = delete;
  ConditionVariable& operator=(const ConditionVariable&) = delete;
  ~ConditionVariable();

  // The caller holds the lock. Wakes up on a signal or broadcast, and
  // spuriously: callers test their condition in a loop.
  void Wait(const Location& from_here);

  // Wakes one waiter / every waiter.
  void Signal();
  void Broadcast();

  // For a variable only waited on by an idle thread: waits then open no
  // blocking scope.
  void declare_only_used_while_idle() { waiting_is_blocking_ = false; }

 private:
  CONDITION_VARIABLE condition_ = CONDITION_VARIABLE_INIT;
  SRWLOCK* const lock_;
  bool waiting_is_blocking_ = true;
};

}  // namespace base

#endif  // BASE_SYNCHRONIZATION_CONDITION_VARIABLE_H_
