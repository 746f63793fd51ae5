/*
 * Pins the exact capacities a CircularDeque passes through as it grows and shrinks, so a change to
 * either formula shows up here. The remaining tests cover element order across reallocations,
 * swapping, and the crashes on access outside the live range.
 */
#include "base/containers/circular_deque.h"

#include <memory>
#include <string>
#include <vector>

#include "base/test/check_death.h"
#include "gtest/gtest.h"

namespace base {
namespace {

TEST(CircularDequeTest, FirstPushAllocatesThreeSlotsOfCapacity) {
  CircularDeque<int> deque;
  EXPECT_EQ(deque.capacity(), 0u);
  deque.push_back(1);
  // max(0 + 1, 0 + 0, 3) is 3.
  EXPECT_EQ(deque.capacity(), 3u);
}

TEST(CircularDequeTest, FullDequeOfThreeGrowsToFour) {
  CircularDeque<int> deque;
  for (int i = 0; i < 3; ++i) {
    deque.push_back(i);
  }
  EXPECT_EQ(deque.capacity(), 3u);
  deque.push_back(3);
  // 3 + 3/4 is 3, so size + 1 wins.
  EXPECT_EQ(deque.capacity(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(deque[i], i);
  }
}

TEST(CircularDequeTest, LargerDequeGrowsByAQuarter) {
  CircularDeque<int> deque;
  // The capacity runs through 3, 4, 5, 6 and 7 to 8, since a quarter of these adds at most one.
  // From 8 on the quarter adds two.
  while (deque.size() < 8) {
    deque.push_back(static_cast<int>(deque.size()));
  }
  ASSERT_EQ(deque.capacity(), 8u);
  deque.push_back(8);
  EXPECT_EQ(deque.capacity(), 10u);
}

TEST(CircularDequeTest, PoppingShrinksWhenHalfIsFree) {
  CircularDeque<int> deque;
  while (deque.size() < 10) {
    deque.push_back(static_cast<int>(deque.size()));
  }
  ASSERT_EQ(deque.capacity(), 10u);
  while (deque.size() > 5) {
    deque.pop_back();
  }
  // Free capacity 5 >= size 5: shrink to 5 + 5/4 = 6.
  EXPECT_EQ(deque.capacity(), 6u);
  EXPECT_EQ(deque.back(), 4);
  while (!deque.empty()) {
    deque.pop_back();
  }
  // At size 3 half of the 6 is free, giving capacity 3. That buffer has four slots, too few to
  // shrink again.
  EXPECT_EQ(deque.capacity(), 3u);
}

// A unique_ptr cannot be copied, so this compiles only while growth moves the elements.
TEST(CircularDequeTest, KeepsOrderAcrossGrowthWithMoveOnlyElements) {
  CircularDeque<std::unique_ptr<std::string>> deque;
  for (int i = 0; i < 20; ++i) {
    deque.push_back(std::make_unique<std::string>(std::to_string(i)));
  }
  std::vector<std::string> seen;
  for (const auto& element : deque) {
    seen.push_back(*element);
  }
  ASSERT_EQ(seen.size(), 20u);
  EXPECT_EQ(seen.front(), "0");
  EXPECT_EQ(seen.back(), "19");
  EXPECT_EQ(*deque.back(), "19");
  EXPECT_EQ(*deque.front(), "0");
}

TEST(CircularDequeTest, SwapExchangesContents) {
  CircularDeque<int> a;
  CircularDeque<int> b;
  a.push_back(1);
  a.push_back(2);
  a.swap(b);
  EXPECT_TRUE(a.empty());
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[1], 2);
}

TEST(CircularDequeDeathTest, CheckedAccessOutsideTheLiveRangeCrashes) {
  CircularDeque<int> deque;
  EXPECT_CHECK_DEATH(deque.back());
  deque.push_back(1);
  EXPECT_CHECK_DEATH(deque[1]);
  // The end iterator itself is valid; stepping beyond it is what crashes.
  EXPECT_CHECK_DEATH(++deque.end());
}

}  // namespace
}  // namespace base
