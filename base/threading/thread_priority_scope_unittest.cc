/*
 * Checks the priority scopes against the priority Windows reports for the thread, not only against
 * their own records. Each case that builds a scope on a worker runs a lambda through RunOnThread,
 * which stores readings in captured locals that are mostly compared after the call. The cases
 * cover single boosts, the already-loaded flag, nesting, late boosts, leaving the chain and the
 * crash on too high a target.
 */
#include "base/test/check_death.h"
#include "base/threading/thread_priority_scope.h"

#include <windows.h>

#include <atomic>
#include <functional>

#include "base/threading/platform_thread.h"
#include "base/threading/platform_thread_for_testing.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Runs `function` on a new thread of `type`, so the test thread's own
// priority is never touched.
void RunOnThread(ThreadType type, std::function<void()> function) {
  // Callers read their captured locals right after this call, so the function has to be finished
  // when it returns.
  test::RunOnThread(std::move(function), type);
}

int CurrentPriority() {
  return ::GetThreadPriority(::GetCurrentThread());
}

TEST(ScopedMayLoadLibraryAtBackgroundPriorityTest,
     RaisesBackgroundThreadForTheScope) {
  int before = 0, during = 0, after = 0;
  RunOnThread(ThreadType::kBackground, [&] {
    before = CurrentPriority();
    {
      ScopedMayLoadLibraryAtBackgroundPriority scope(FROM_HERE, nullptr);
      during = CurrentPriority();
    }
    after = CurrentPriority();
  });
  // Background priority is only required to be below normal; no exact value is pinned.
  EXPECT_LT(before, THREAD_PRIORITY_NORMAL);
  EXPECT_EQ(during, THREAD_PRIORITY_NORMAL);
  EXPECT_LT(after, THREAD_PRIORITY_NORMAL);
}

TEST(ScopedMayLoadLibraryAtBackgroundPriorityTest,
     LeavesThreadsAtDefaultOrAboveAlone) {
  const struct {
    ThreadType type;
    int priority;
  } kCases[] = {
      {ThreadType::kDefault, THREAD_PRIORITY_NORMAL},
      {ThreadType::kAboveNormal, THREAD_PRIORITY_ABOVE_NORMAL},
  };
  for (const auto& test_case : kCases) {
    int during = 0;
    // Starts as true, so the check for false also fails when the lambda never ran.
    bool boosted = true;
    RunOnThread(test_case.type, [&] {
      ScopedMayLoadLibraryAtBackgroundPriority scope(FROM_HERE, nullptr);
      during = CurrentPriority();
      // With a null flag pointer the scope holds a ThreadPriorityScope even when no boost is
      // needed, so GetCurrent is not null here.
      boosted = ThreadPriorityScope::GetCurrent()->boost().has_value();
    });
    EXPECT_EQ(during, test_case.priority);
    EXPECT_FALSE(boosted);
  }
}

TEST(ScopedMayLoadLibraryAtBackgroundPriorityTest,
     ScopeAfterTheFlagWasSetDoesNotBoost) {
  std::atomic<bool> already_loaded = false;
  int first = 0, second = 0;
  RunOnThread(ThreadType::kUtility, [&] {
    {
      // The end of this block sets the flag; the scope after it then reads true, builds no
      // priority scope and leaves the thread at its kUtility priority.
      ScopedMayLoadLibraryAtBackgroundPriority scope(FROM_HERE,
                                                     &already_loaded);
      first = CurrentPriority();
    }
    ScopedMayLoadLibraryAtBackgroundPriority scope(FROM_HERE, &already_loaded);
    second = CurrentPriority();
  });
  EXPECT_TRUE(already_loaded);
  EXPECT_EQ(first, THREAD_PRIORITY_NORMAL);
  EXPECT_EQ(second, THREAD_PRIORITY_BELOW_NORMAL);
}

TEST(ThreadPriorityScopeTest, InnerScopeRestoresTheOuterBoost) {
  // Differs from the expected kDefault, so the check shows that the inner scope took its start
  // from the outer boost and not from the thread's original type.
  ThreadType inner_initial = ThreadType::kBackground;
  int in_inner = 0, after_inner = 0, after_outer = 0;
  RunOnThread(ThreadType::kBackground, [&] {
    {
      ThreadPriorityScope outer(ThreadType::kDefault);
      {
        ThreadPriorityScope inner(ThreadType::kAboveNormal);
        inner_initial = inner.initial_type();
        in_inner = CurrentPriority();
      }
      // The inner scope has ended: the thread must be back at the outer boost, not at background
      // priority.
      after_inner = CurrentPriority();
      EXPECT_EQ(ThreadPriorityScope::GetCurrent(), &outer);
    }
    after_outer = CurrentPriority();
    EXPECT_EQ(ThreadPriorityScope::GetCurrent(), nullptr);
  });
  EXPECT_EQ(inner_initial, ThreadType::kDefault);
  EXPECT_EQ(in_inner, THREAD_PRIORITY_ABOVE_NORMAL);
  EXPECT_EQ(after_inner, THREAD_PRIORITY_NORMAL);
  EXPECT_LT(after_outer, THREAD_PRIORITY_NORMAL);
}

// The inner scope starts at the outer scope's kAboveNormal; kDefault is lower, so it records no
// boost and the thread keeps the higher priority.
TEST(ThreadPriorityScopeTest, InnerScopeBelowTheOuterBoostChangesNothing) {
  int in_inner = 0;
  bool inner_boosted = true;
  RunOnThread(ThreadType::kBackground, [&] {
    ThreadPriorityScope outer(ThreadType::kAboveNormal);
    ThreadPriorityScope inner(ThreadType::kDefault);
    inner_boosted = inner.boost().has_value();
    in_inner = CurrentPriority();
  });
  EXPECT_FALSE(inner_boosted);
  EXPECT_EQ(in_inner, THREAD_PRIORITY_ABOVE_NORMAL);
}

TEST(ThreadPriorityScopeTest, LaterBoostRaisesOnce) {
  bool first = false, second = true;
  int during = 0;
  RunOnThread(ThreadType::kUtility, [&] {
    // kBackground is not above the thread's kUtility, so the constructor leaves boost_ empty and
    // the first Boost call may still act.
    ThreadPriorityScope scope(ThreadType::kBackground);
    first = scope.Boost(ThreadType::kDefault);
    // Refused although kAboveNormal is higher: a scope boosts once until that boost is undone.
    second = scope.Boost(ThreadType::kAboveNormal);
    during = CurrentPriority();
  });
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
  EXPECT_EQ(during, THREAD_PRIORITY_NORMAL);
}

TEST(ThreadPriorityScopeTest, ClearLeavesTheChainAndUndoesTheBoost) {
  int during_clear = 0;
  // A non-null marker that is never dereferenced; finding null later proves that the lambda stored
  // GetCurrent's result.
  ThreadPriorityScope* current = reinterpret_cast<ThreadPriorityScope*>(1);
  RunOnThread(ThreadType::kBackground, [&] {
    ThreadPriorityScope scope(ThreadType::kAboveNormal);
    // Declared after the priority scope, so the type scope ends first, and the reading below is
    // taken while it is still open.
    std::unique_ptr<ThreadTypeScope> type_scope =
        scope.Clear(ThreadType::kBackground);
    current = ThreadPriorityScope::GetCurrent();
    EXPECT_FALSE(scope.boost().has_value());
    during_clear = CurrentPriority();
  });
  EXPECT_EQ(current, nullptr);
  EXPECT_LT(during_clear, THREAD_PRIORITY_NORMAL);
}

TEST(ThreadPriorityScopeDeathTest, BoostAboveHighestCrashes) {
  // kTimeCritical lies above kHighest, and the constructor checks the target before it applies a
  // boost.
  EXPECT_CHECK_DEATH(ThreadPriorityScope scope(ThreadType::kTimeCritical));
}

}  // namespace
}  // namespace base
