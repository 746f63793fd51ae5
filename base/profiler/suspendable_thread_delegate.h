// What the stack copier needs of the thread it samples: its id and stack
// base, its suspension and context, and the registers that hold stack
// addresses. The Windows delegate opens the thread by id.
#ifndef BASE_PROFILER_SUSPENDABLE_THREAD_DELEGATE_H_
#define BASE_PROFILER_SUSPENDABLE_THREAD_DELEGATE_H_

#include <windows.h>

#include <array>
#include <cstdint>

#include "base/win/scoped_handle.h"

namespace base {

class SuspendableThreadDelegate {
 public:
  virtual ~SuspendableThreadDelegate() = default;
  virtual DWORD ThreadId() const = 0;
  // The highest address of the thread's stack.
  virtual uintptr_t StackBase() const = 0;
  // Rbx, Rbp and Rsp of `context`, in that order.
  virtual std::array<uintptr_t, 3> RegistersToRelocate(
      const CONTEXT& context) const;
  virtual void StoreRelocatedRegisters(CONTEXT* context,
                                       const std::array<uintptr_t, 3>& values);
  // False when the thread cannot be stopped.
  virtual bool Suspend() = 0;
  // Only after a successful `Suspend`; a failed resume ends the process.
  virtual void Resume() = 0;
  virtual bool ReadContext(CONTEXT* context) = 0;
  // False when `stack_pointer` lies in a guard page.
  virtual bool CanCopyFrom(uintptr_t stack_pointer) const = 0;
};

// Stops a thread for its lifetime; resumes it at the end when the stop
// succeeded. Allocates nothing.
class ThreadSuspension {
 public:
  explicit ThreadSuspension(SuspendableThreadDelegate& delegate)
      : delegate_(delegate), succeeded_(delegate.Suspend()) {}
  ThreadSuspension(const ThreadSuspension&) = delete;
  ThreadSuspension& operator=(const ThreadSuspension&) = delete;
  ~ThreadSuspension() {
    if (succeeded_)
      delegate_.Resume();
  }
  bool Succeeded() const { return succeeded_; }

 private:
  SuspendableThreadDelegate& delegate_;
  const bool succeeded_;
};

class SuspendableThreadDelegateWin : public SuspendableThreadDelegate {
 public:
  // The calling thread's own id gets a duplicate of its handle; another
  // thread is opened with the rights to read its context, query it and
  // suspend it. A failure to open ends the process.
  explicit SuspendableThreadDelegateWin(DWORD thread_id);
  SuspendableThreadDelegateWin(const SuspendableThreadDelegateWin&) = delete;
  SuspendableThreadDelegateWin& operator=(const SuspendableThreadDelegateWin&) =
      delete;
  ~SuspendableThreadDelegateWin() override;

  DWORD ThreadId() const override { return thread_id_; }
  uintptr_t StackBase() const override { return stack_base_; }
  bool Suspend() override;
  void Resume() override;
  bool ReadContext(CONTEXT* context) override;
  bool CanCopyFrom(uintptr_t stack_pointer) const override;

  HANDLE thread_handle() const { return thread_.Get(); }

 private:
  const DWORD thread_id_;
  win::ScopedHandle thread_;
  uintptr_t stack_base_ = 0;
};

}  // namespace base

#endif  // BASE_PROFILER_SUSPENDABLE_THREAD_DELEGATE_H_
