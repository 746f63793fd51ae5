// Copies a stopped thread's stack into a buffer, rewriting every word that
// points into the stack so that it points into the copy, and the registers
// that hold stack addresses likewise.
#ifndef BASE_PROFILER_THREAD_STACK_COPIER_H_
#define BASE_PROFILER_THREAD_STACK_COPIER_H_

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/profiler/suspendable_thread_delegate.h"
#include "base/time/time.h"

namespace base {

// 2 MiB of 8-byte words, 16-byte aligned; a copied stack starts at its
// start.
class StackCopyBuffer {
 public:
  static constexpr size_t kSize = 0x200000;

  StackCopyBuffer() : StackCopyBuffer(kSize) {}
  explicit StackCopyBuffer(size_t size);
  StackCopyBuffer(const StackCopyBuffer&) = delete;
  StackCopyBuffer& operator=(const StackCopyBuffer&) = delete;
  ~StackCopyBuffer();

  uintptr_t* buffer() const { return words_; }
  size_t size() const { return size_; }

 private:
  const size_t size_;
  uintptr_t* const words_;
};

// Copies [bottom, top) to `destination` shifted by `bottom % alignment`,
// relocating words that point into [bottom, top); returns where the copy
// starts.
uintptr_t* CopyAndRelocateStack(uintptr_t bottom,
                                uintptr_t top,
                                size_t alignment,
                                uintptr_t* destination);
// `value` moved from [bottom, top) into the copy at `copy_start`; other
// values unchanged.
uintptr_t RelocatePointer(uintptr_t bottom,
                          uintptr_t top,
                          uintptr_t copy_start,
                          uintptr_t value);

class ThreadStackCopier {
 public:
  explicit ThreadStackCopier(
      std::unique_ptr<SuspendableThreadDelegate> delegate);
  ThreadStackCopier(const ThreadStackCopier&) = delete;
  ThreadStackCopier& operator=(const ThreadStackCopier&) = delete;
  virtual ~ThreadStackCopier();

  // Stops the thread, runs `during_copy` and copies its stack while it is
  // stopped, and resumes it. On success `stack_top` is the end of the copy
  // and `context` holds the thread's registers relocated into it. The
  // timestamp is taken whenever the suspension was attempted.
  virtual bool CopyThreadStack(StackCopyBuffer* buffer,
                               uintptr_t* stack_top,
                               TimeTicks* timestamp,
                               CONTEXT* context,
                               const std::function<void()>& during_copy);

  // A copy of the copy, in a buffer of its own, with `stack_top` and the
  // registers of `context` moved along.
  static std::unique_ptr<StackCopyBuffer> DuplicateCopiedStack(
      const StackCopyBuffer& buffer,
      uintptr_t* stack_top,
      CONTEXT* context);

  SuspendableThreadDelegate& delegate() { return *delegate_; }

 private:
  const std::unique_ptr<SuspendableThreadDelegate> delegate_;
};

}  // namespace base

#endif  // BASE_PROFILER_THREAD_STACK_COPIER_H_
