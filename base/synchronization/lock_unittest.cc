#include "base/synchronization/lock.h"

#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace base {
namespace {

// Whether another thread can take `lock` now; it releases it at once.
bool TryOnAnotherThread(Lock& lock) {
  bool acquired = false;
  std::thread([&] {
    acquired = lock.Try();
    if (acquired)
      lock.Release();
  }).join();
  return acquired;
}

TEST(LockTest, ExcludesContendingThreads) {
  Lock lock;
  // A plain (non-atomic) read-modify-write with a yield in the middle loses
  // updates unless the lock really excludes the other threads.
  int counter = 0;
  constexpr int kThreads = 8;
  constexpr int kIncrements = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kIncrements; ++i) {
        AutoLock hold(lock);
        int seen = counter;
        if (i % 64 == 0)
          ::SwitchToThread();
        counter = seen + 1;
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(counter, kThreads * kIncrements);
}

TEST(LockTest, TryFailsWhileAnotherThreadHoldsTheLock) {
  Lock lock;
  lock.Acquire();
  EXPECT_FALSE(TryOnAnotherThread(lock));
  lock.Release();
  EXPECT_TRUE(TryOnAnotherThread(lock));
}

TEST(LockTest, IsNotRecursive) {
  Lock lock;
  AutoLock hold(lock);
  EXPECT_FALSE(lock.Try());
}

TEST(LockTest, AutoUnlockReleasesForItsScopeOnly) {
  Lock lock;
  AutoLock hold(lock);
  {
    AutoUnlock unlock(lock);
    EXPECT_TRUE(TryOnAnotherThread(lock));
  }
  EXPECT_FALSE(TryOnAnotherThread(lock));
}

}  // namespace
}  // namespace base
