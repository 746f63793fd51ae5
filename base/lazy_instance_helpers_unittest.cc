/*
 * Tests the creation protocol with real threads and with an at-exit registry of its own. The
 * threaded tests check that one caller creates and the others wait for the publish. The remaining
 * tests follow what happens to the registered destructor, with and without an object.
 */
#include "base/lazy_instance_helpers.h"

#include <windows.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/at_exit.h"
#include "gtest/gtest.h"

namespace base {
namespace {

struct Counter {
  int value = 0;
};

TEST(LazyInstanceTest, OneOfManyRacingThreadsCreatesAndAllSeeItsObject) {
  constexpr int kThreads = 16;
  LazyInstanceState state{0};
  Counter object;
  std::atomic<int> creators{0};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<uintptr_t> seen(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Each thread reports in and then yields until `go`, so that the threads reach the state
      // word close together instead of one by one as they start.
      ready.fetch_add(1);
      while (!go.load())
        ::Sleep(0);
      if (LazyInstanceNeedsInit(&state)) {
        creators.fetch_add(1);
        // Long enough for the waiters to pass from yielding to sleeping.
        ::Sleep(20);
        LazyInstanceComplete(&state, &object, nullptr, nullptr);
      }
      // Each thread writes only its own slot of a vector sized beforehand, so no lock is needed;
      // the joins come before the reads.
      seen[i] = state.load();
    });
  }
  while (ready.load() < kThreads)
    ::Sleep(0);
  go.store(true);
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(creators.load(), 1);
  for (uintptr_t address : seen)
    EXPECT_EQ(address, reinterpret_cast<uintptr_t>(&object));
}

TEST(LazyInstanceTest, WaiterReturnsOnlyAfterThePublish) {
  LazyInstanceState state{0};
  ASSERT_TRUE(LazyInstanceNeedsInit(&state));
  Counter object;
  std::atomic<bool> published{false};
  std::atomic<bool> saw_published_first{false};
  std::thread waiter([&] {
    EXPECT_FALSE(LazyInstanceNeedsInit(&state));
    // The flag is set just before the publish, so a waiter that returned too early would read
    // false here.
    saw_published_first.store(published.load());
  });
  ::Sleep(30);
  published.store(true);
  LazyInstanceComplete(&state, &object, nullptr, nullptr);
  waiter.join();
  EXPECT_TRUE(saw_published_first.load());
  EXPECT_FALSE(LazyInstanceNeedsInit(&state));
}

// Counts calls across tests, so tests that use it reset it first.
int g_destroyed = 0;
void Destroy(void* argument) {
  static_cast<Counter*>(argument)->value += 1;
  ++g_destroyed;
}

TEST(LazyInstanceTest, DestructorRunsWhenTheAtExitRegistryEnds) {
  Counter object;
  g_destroyed = 0;
  {
    // The inner scope ends the registry, which runs its callbacks. `object` is declared outside
    // because the callback still writes to it then.
    AtExitRegistry registry;
    LazyInstanceState state{0};
    ASSERT_TRUE(LazyInstanceNeedsInit(&state));
    LazyInstanceComplete(&state, &object, &Destroy, &object);
    EXPECT_EQ(object.value, 0);
  }
  EXPECT_EQ(object.value, 1);
  EXPECT_EQ(g_destroyed, 1);
}

TEST(LazyInstanceTest, NullObjectMakesTheNextCallerACreatorAgain) {
  g_destroyed = 0;
  {
    AtExitRegistry registry;
    LazyInstanceState state{0};
    ASSERT_TRUE(LazyInstanceNeedsInit(&state));
    LazyInstanceComplete(&state, nullptr, &Destroy, nullptr);
    EXPECT_EQ(state.load(), 0u);
    // The null publish put the state back to 0, so this call wins the exchange again and sets it
    // to 1.
    EXPECT_TRUE(LazyInstanceNeedsInit(&state));
    EXPECT_EQ(state.load(), kLazyInstanceStateCreating);
    LazyInstanceComplete(&state, nullptr, nullptr, nullptr);
  }
  EXPECT_EQ(g_destroyed, 0);
}

}  // namespace
}  // namespace base
