// The thread a sequence manager belongs to. The manager, its controller,
// task queues, selector, wake-up queues and delayed-task handles share one
// record, so each can check that a thread-bound operation runs on the right
// thread and a task runner can tell whether its caller is in sequence. It
// also records another thread while that thread runs a task synchronously
// in sequence with the bound one.
#ifndef BASE_TASK_SEQUENCE_MANAGER_THREAD_BINDING_H_
#define BASE_TASK_SEQUENCE_MANAGER_THREAD_BINDING_H_

#include <stdint.h>

#include <atomic>

#include "base/memory/ref_counted.h"
#include "base/threading/platform_thread.h"
#include "base/threading/sequence_token.h"

namespace base::sequence_manager {

class ThreadBinding : public ThreadSafeRefCounted<ThreadBinding> {
 public:
  ThreadBinding() = default;
  ThreadBinding(const ThreadBinding&) = delete;
  ThreadBinding& operator=(const ThreadBinding&) = delete;

  // Records the calling thread and its current sequence token.
  void BindToCurrentThread();

  bool IsBound() const { return bound_thread_id() != kInvalidThreadId; }
  PlatformThreadId bound_thread_id() const {
    return bound_thread_id_.load(std::memory_order_acquire);
  }
  SequenceToken sequence_token() const { return sequence_token_; }

  // Whether the calling thread is the bound thread; fatal on the bound
  // thread while another thread runs in sequence.
  bool IsOnBoundThread() const;

  // Fatal when another thread runs in sequence with the bound one.
  void CheckInSequence() const;

  // Marks the calling thread as running in sequence; fatal when another
  // thread already is.
  void BeginForeignRun();
  // Ends the calling thread's run; fatal when it did not begin one.
  void EndForeignRun();

 private:
  friend class ThreadSafeRefCounted<ThreadBinding>;
  ~ThreadBinding() = default;

  std::atomic<PlatformThreadId> bound_thread_id_{kInvalidThreadId};
  SequenceToken sequence_token_;
  std::atomic<PlatformThreadId> foreign_run_thread_id_{kInvalidThreadId};
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_THREAD_BINDING_H_
