/*
 * Checks the cancel flag and its single pending action in each order of calls that matters:
 * register then cancel, cancel then register, replace, and clear. Each test counts runs through a
 * local integer, so both a lost action and a doubled one show up.
 */
#include "components/update_client/cancellation.h"

#include "base/functional/bind.h"
#include "gtest/gtest.h"

namespace update_client {
namespace {

// The closure keeps the raw pointer, so the counter has to outlive every run of it.
base::OnceClosure Count(int* count) {
  return base::BindOnce([](int* count) { ++*count; }, count);
}

TEST(CancellationTest, CancelRunsThePendingActionOnce) {
  auto cancellation = Cancellation::Create();
  EXPECT_FALSE(cancellation->IsCancelled());
  int runs = 0;
  cancellation->OnCancel(Count(&runs));
  EXPECT_EQ(runs, 0);
  cancellation->Cancel();
  EXPECT_TRUE(cancellation->IsCancelled());
  EXPECT_EQ(runs, 1);
}

TEST(CancellationTest, OnCancelAfterCancelRunsAtOnce) {
  auto cancellation = Cancellation::Create();
  cancellation->Cancel();
  int runs = 0;
  cancellation->OnCancel(Count(&runs));
  EXPECT_EQ(runs, 1);
  // A late action is run, not stored, so a second one neither replaces nor repeats the first: the
  // count goes from 1 to 2.
  cancellation->OnCancel(Count(&runs));
  EXPECT_EQ(runs, 2);
}

TEST(CancellationTest, SecondOnCancelDropsTheFirstWithoutRunningIt) {
  auto cancellation = Cancellation::Create();
  int first = 0;
  int second = 0;
  cancellation->OnCancel(Count(&first));
  cancellation->OnCancel(Count(&second));
  cancellation->Cancel();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

TEST(CancellationTest, ClearBeforeCancelLeavesNothingToRun) {
  auto cancellation = Cancellation::Create();
  int runs = 0;
  cancellation->OnCancel(Count(&runs));
  cancellation->Clear();
  cancellation->Cancel();
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(cancellation->IsCancelled());
  // Clearing does not undo the cancel.
  cancellation->Clear();
  EXPECT_TRUE(cancellation->IsCancelled());
}

TEST(CancellationTest, SharedBetweenTwoHolders) {
  auto owner = Cancellation::Create();
  base::SharedRef<Cancellation> runner = owner;
  int runs = 0;
  runner->OnCancel(Count(&runs));
  // Giving up one holder's reference leaves the object and its pending action alive through the
  // other.
  owner.reset();
  EXPECT_TRUE(runner->HasOneRef());
  runner->Cancel();
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace update_client
