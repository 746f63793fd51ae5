/*
 * Records which thread owns a sequence and, for the length of a synchronous run, which other
 * thread stands in for it; breaches end in a failed CHECK.
 */
#include "base/task/sequence_manager/thread_binding.h"

#include "base/check.h"

namespace base::sequence_manager {

void ThreadBinding::BindToCurrentThread() {
  sequence_token_ = CurrentSequenceToken();
  // Stored after the token with release order, so a thread that reads this ID with acquire also
  // sees the token.
  bound_thread_id_.store(PlatformThread::CurrentThreadId(),
                         std::memory_order_release);
}

bool ThreadBinding::IsOnBoundThread() const {
  const PlatformThreadId current = PlatformThread::CurrentThreadId();
  if (current != bound_thread_id()) {
    return false;
  }
  // Another thread running in sequence while the bound thread asks is a
  // second task running at once.
  const PlatformThreadId foreign =
      foreign_run_thread_id_.load(std::memory_order_acquire);
  CHECK(foreign == kInvalidThreadId || foreign == current);
  return true;
}

void ThreadBinding::CheckInSequence() const {
  const PlatformThreadId foreign =
      foreign_run_thread_id_.load(std::memory_order_acquire);
  CHECK(foreign == kInvalidThreadId ||
        foreign == PlatformThread::CurrentThreadId());
}

void ThreadBinding::BeginForeignRun() {
  PlatformThreadId expected = kInvalidThreadId;
  // Test and claim are one atomic step, so two threads cannot both begin.
  const bool began = foreign_run_thread_id_.compare_exchange_strong(
      expected, PlatformThread::CurrentThreadId(), std::memory_order_acq_rel);
  CHECK(began);
}

void ThreadBinding::EndForeignRun() {
  // Expecting the caller's own ID makes ending another thread's run fail.
  PlatformThreadId expected = PlatformThread::CurrentThreadId();
  const bool ended = foreign_run_thread_id_.compare_exchange_strong(
      expected, kInvalidThreadId, std::memory_order_acq_rel);
  CHECK(ended);
}

}  // namespace base::sequence_manager
