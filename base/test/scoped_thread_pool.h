// A process-wide thread pool for the length of a test: created and started
// by the constructor, shut down, joined and removed by the destructor, so
// each test starts without one and leaves none behind.
#ifndef BASE_TEST_SCOPED_THREAD_POOL_H_
#define BASE_TEST_SCOPED_THREAD_POOL_H_

#include <stddef.h>

#include "base/check.h"
#include "base/task/thread_pool.h"

namespace base::test {

class ScopedThreadPool {
 public:
  explicit ScopedThreadPool(size_t max_foreground = 4) {
    CHECK(!ThreadPool::Get());
    ThreadPool::Create("Test");
    ThreadPool::Get()->Start(ThreadPoolStartParams(max_foreground));
  }
  ScopedThreadPool(const ScopedThreadPool&) = delete;
  ScopedThreadPool& operator=(const ScopedThreadPool&) = delete;
  ~ScopedThreadPool() {
    ThreadPool::Get()->Shutdown();
    ThreadPool::Get()->JoinAll();
    ThreadPool::Set(nullptr);
  }
};

}  // namespace base::test

#endif  // BASE_TEST_SCOPED_THREAD_POOL_H_
