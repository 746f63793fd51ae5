/*
 * Checks that restriction scopes restore the value they found, by nesting opposite scopes and
 * reading the flag after each level, and that the permanent singleton ban stays on its own thread.
 */
#include "base/threading/thread_restrictions.h"

#include <thread>

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(ThreadRestrictionsTest, InnerOppositeScopeRestoresTheOuterValue) {
  // The test thread must start unrestricted, or the last check below would prove nothing.
  ASSERT_FALSE(IsBlockingDisallowedForCurrentThread());
  {
    ScopedDisallowBlocking disallow;
    EXPECT_TRUE(IsBlockingDisallowedForCurrentThread());
    {
      ScopedAllowBlocking allow(FROM_HERE);
      EXPECT_FALSE(IsBlockingDisallowedForCurrentThread());
    }
    // Tells restoring from mere clearing: the inner scope has to give back true.
    EXPECT_TRUE(IsBlockingDisallowedForCurrentThread());
  }
  EXPECT_FALSE(IsBlockingDisallowedForCurrentThread());
}

TEST(ThreadRestrictionsTest, SyncPrimitiveScopesNestAndRestore) {
  ASSERT_FALSE(AreBaseSyncPrimitivesDisallowedForCurrentThread());
  {
    ScopedDisallowBaseSyncPrimitives disallow;
    EXPECT_TRUE(AreBaseSyncPrimitivesDisallowedForCurrentThread());
    {
      ScopedAllowBaseSyncPrimitives allow;
      EXPECT_FALSE(AreBaseSyncPrimitivesDisallowedForCurrentThread());
      {
        // Both scopes end at the same brace in reverse order: the allow scope puts back true, then
        // this one puts back false.
        ScopedDisallowBaseSyncPrimitives again;
        ScopedAllowBaseSyncPrimitivesOutsideBlockingScope outside(FROM_HERE);
        EXPECT_FALSE(AreBaseSyncPrimitivesDisallowedForCurrentThread());
      }
      EXPECT_FALSE(AreBaseSyncPrimitivesDisallowedForCurrentThread());
    }
    EXPECT_TRUE(AreBaseSyncPrimitivesDisallowedForCurrentThread());
  }
  EXPECT_FALSE(AreBaseSyncPrimitivesDisallowedForCurrentThread());
}

TEST(ThreadRestrictionsTest, DisallowingSingletonsLastsForTheThread) {
  // The ban cannot be lifted through the public functions, so it is set on a short-lived thread
  // and does not leak into other tests.
  std::thread([] {
    EXPECT_FALSE(AreSingletonsDisallowedForCurrentThread());
    { ScopedDisallowSingleton scope; }
    EXPECT_FALSE(AreSingletonsDisallowedForCurrentThread());
    DisallowSingletonOnThread();
    EXPECT_TRUE(AreSingletonsDisallowedForCurrentThread());
  }).join();
  // Other threads keep their own flag.
  EXPECT_FALSE(AreSingletonsDisallowedForCurrentThread());
}

}  // namespace
}  // namespace base
