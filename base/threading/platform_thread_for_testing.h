// Test helpers: a thread delegate that runs a function, and a call that runs
// a function on a new joinable thread and joins it.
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

}  // namespace base::test

#endif  // BASE_THREADING_PLATFORM_THREAD_FOR_TESTING_H_
