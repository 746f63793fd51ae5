// Binds an object to the first sequence that uses it and tells later
// callers whether they run on that sequence.
#ifndef BASE_THREADING_SEQUENCE_CHECKER_H_
#define BASE_THREADING_SEQUENCE_CHECKER_H_

#include "base/synchronization/lock.h"
#include "base/threading/platform_thread.h"
#include "base/threading/sequence_token.h"

namespace base {

class SequenceChecker {
 public:
  SequenceChecker() = default;
  SequenceChecker(const SequenceChecker&) = delete;
  SequenceChecker& operator=(const SequenceChecker&) = delete;

  // Binds on first use. Also true on the bound thread while its
  // thread-local storage is torn down, when its sequence is gone.
  bool IsCalledOnValidSequence();
  // The next check binds anew.
  void Detach();

 private:
  Lock lock_;
  SequenceToken sequence_token_;
  PlatformThreadId thread_id_ = kInvalidThreadId;
};

}  // namespace base

#endif  // BASE_THREADING_SEQUENCE_CHECKER_H_
