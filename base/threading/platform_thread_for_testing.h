// Test helpers: a thread delegate that runs a function, a call that runs a
// function on a new joinable thread and joins it, and one that starts a
// function on a new thread that its starter joins or lets go.
#ifndef BASE_THREADING_PLATFORM_THREAD_FOR_TESTING_H_
#define BASE_THREADING_PLATFORM_THREAD_FOR_TESTING_H_

#include <cstddef>
#include <functional>
#include <utility>

#include "base/threading/platform_thread.h"
#include "gtest/gtest.h"

namespace base::test {

// Runs a function on the new thread.
class FunctionDelegate : public PlatformThread::Delegate {
 public:
  explicit FunctionDelegate(std::function<void()> function)
      : function_(std::move(function)) {}
  void ThreadMain() override { function_(); }

 private:
  std::function<void()> function_;
};

// Runs `function` on a new joinable thread of `type` and joins it.
inline void RunOnThread(std::function<void()> function,
                        ThreadType type = ThreadType::kDefault,
                        size_t stack_size = 0) {
  FunctionDelegate delegate(std::move(function));
  PlatformThreadHandle handle;
  ASSERT_TRUE(
      PlatformThread::CreateWithType(stack_size, &delegate, &handle, type));
  ASSERT_FALSE(handle.is_null());
  PlatformThread::Join(handle);
}

// Starts `function` on a new joinable thread, which owns what it runs: the
// starter joins `handle` or, when the thread must be left running (a wait
// that timed out), detaches it. A test's thread that nobody may join is
// such a thread rather than a detached std::thread: the toolchain's thread
// library can hand a detached std::thread's record to another thread while
// the ending thread still uses it, which hangs that thread's next
// thread-local access.
inline bool StartThread(std::function<void()> function,
                        PlatformThreadHandle* handle) {
  class OwnedFunctionDelegate : public PlatformThread::Delegate {
   public:
    explicit OwnedFunctionDelegate(std::function<void()> function)
        : function_(std::move(function)) {}
    void ThreadMain() override {
      function_();
      delete this;
    }

   private:
    std::function<void()> function_;
  };
  auto* delegate = new OwnedFunctionDelegate(std::move(function));
  if (!PlatformThread::Create(0, delegate, handle)) {
    delete delegate;
    return false;
  }
  return true;
}

}  // namespace base::test

#endif  // BASE_THREADING_PLATFORM_THREAD_FOR_TESTING_H_
