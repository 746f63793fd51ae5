/*
 * Binds a checker to its first caller by storing that caller's sequence token and thread id under
 * one lock, and judges later callers against them until Detach clears both.
 */
#include "base/threading/sequence_checker.h"

#include "base/check.h"
#include "base/threading/thread_local_storage.h"

namespace base {

bool SequenceChecker::IsCalledOnValidSequence() {
  AutoLock hold(lock_);
  const SequenceToken current = CurrentSequenceToken();
  // The thread id, not the token, marks the checker as unbound. A first call stores the current
  // token and so passes the comparison below.
  if (thread_id_ == kInvalidThreadId) {
    sequence_token_ = current;
    thread_id_ = PlatformThread::CurrentThreadId();
    CHECK(thread_id_ != kInvalidThreadId);
  }
  if (sequence_token_ == current)
    return true;
  // Destructors of thread-local values run outside any task; only the
  // thread's identity counts then.
  if (internal::TlsVectorState() &&
      thread_id_ == PlatformThread::CurrentThreadId()) {
    sequence_token_ = SequenceToken();
    return true;
  }
  return false;
}

void SequenceChecker::Detach() {
  AutoLock hold(lock_);
  sequence_token_ = SequenceToken();
  thread_id_ = kInvalidThreadId;
}

}  // namespace base
