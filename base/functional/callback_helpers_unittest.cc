/*
 * Checks when a scoped runner fires, by binding closures that bump a local counter and reading the
 * counter after the inner scope ends. The counters live outside that scope because the runner's
 * destructor still writes to them.
 */
#include "base/functional/callback_helpers.h"

#include <utility>

#include "base/functional/bind.h"
#include "gtest/gtest.h"

namespace base {
namespace {

OnceClosure Increment(int* count) {
  return BindOnce([](int* count) { ++*count; }, count);
}

TEST(ScopedCallbackRunnerTest, RunsItsClosureWhenDestroyed) {
  int runs = 0;
  {
    ScopedCallbackRunner runner(Increment(&runs));
    EXPECT_EQ(runs, 0);
  }
  EXPECT_EQ(runs, 1);
}

TEST(ScopedCallbackRunnerTest, RunAndResetRunsOnce) {
  int runs = 0;
  {
    ScopedCallbackRunner runner(Increment(&runs));
    runner.RunAndReset();
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(runner);
    // The runner is already empty here, so this call and the later destructor both leave the count
    // at 1.
    runner.RunAndReset();
  }
  EXPECT_EQ(runs, 1);
}

TEST(ScopedCallbackRunnerTest, MoveAssignmentRunsTheTargetsOwnClosureFirst) {
  int target_runs = 0;
  int source_runs = 0;
  {
    ScopedCallbackRunner target(Increment(&target_runs));
    ScopedCallbackRunner source(Increment(&source_runs));
    target = std::move(source);
    EXPECT_EQ(target_runs, 1);
    EXPECT_EQ(source_runs, 0);
    EXPECT_FALSE(source);
  }
  EXPECT_EQ(target_runs, 1);
  EXPECT_EQ(source_runs, 1);
}

TEST(ScopedCallbackRunnerTest, SelfMoveAssignmentRunsNothing) {
  int runs = 0;
  {
    ScopedCallbackRunner runner(Increment(&runs));
    // The self-move goes through a reference because compilers can warn when both sides name the
    // same variable.
    ScopedCallbackRunner& alias = runner;
    runner = std::move(alias);
    EXPECT_EQ(runs, 0);
  }
  EXPECT_EQ(runs, 1);
}

TEST(ScopedCallbackRunnerTest, ReplaceCallbackDropsTheOldClosureUnrun) {
  int old_runs = 0;
  int new_runs = 0;
  {
    ScopedCallbackRunner runner(Increment(&old_runs));
    runner.ReplaceCallback(Increment(&new_runs));
  }
  EXPECT_EQ(old_runs, 0);
  EXPECT_EQ(new_runs, 1);
}

TEST(ScopedCallbackRunnerTest, DestroyingAnEmptyRunnerRunsNothing) {
  int runs = 0;
  {
    // At the end of the scope all three runners are empty: this one never held a closure,
    // `moved_from` gave its up, and `taker` has already run it.
    ScopedCallbackRunner runner;
    ScopedCallbackRunner moved_from(Increment(&runs));
    ScopedCallbackRunner taker(std::move(moved_from));
    taker.RunAndReset();
  }
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace base
