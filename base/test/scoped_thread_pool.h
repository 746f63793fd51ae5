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
  // The program's own pool runs its workers in the COM multithreaded
  // apartment; tests of COM clients ask for that with kComMta.
  explicit ScopedThreadPool(
      size_t max_foreground = 4,
      ThreadPoolStartParams::WorkerEnvironment environment =
          ThreadPoolStartParams::WorkerEnvironment::kNone) {
    CHECK(!ThreadPool::Get());
    ThreadPool::Create("Test");
    ThreadPoolStartParams params(max_foreground);
    params.worker_environment = environment;
    ThreadPool::Get()->Start(params);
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
