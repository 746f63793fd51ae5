#include "base/containers/block_deque.h"

#include <deque>
#include <memory>
#include <random>
#include <vector>

#include "gtest/gtest.h"

namespace base {
namespace {

// Counts live instances, so leaks and double destruction show.
struct Counted {
  static int live;
  explicit Counted(int v) : value(std::make_unique<int>(v)) { ++live; }
  Counted(Counted&& other) noexcept : value(std::move(other.value)) { ++live; }
  Counted& operator=(Counted&& other) noexcept {
    value = std::move(other.value);
    return *this;
  }
  ~Counted() { --live; }
  std::unique_ptr<int> value;
};
int Counted::live = 0;

using SmallDeque = BlockDeque<Counted, 4>;

std::vector<int> Contents(const SmallDeque& deque) {
  std::vector<int> values;
  for (const Counted& element : deque) {
    values.push_back(*element.value);
  }
  return values;
}

TEST(BlockDequeTest, KeepsOrderAcrossBlocksAtBothEnds) {
  {
    SmallDeque deque;
    EXPECT_TRUE(deque.empty());
    EXPECT_EQ(deque.begin(), deque.end());
    for (int i = 0; i < 10; ++i) {
      deque.push_back(Counted(i));
    }
    for (int i = 1; i <= 5; ++i) {
      deque.push_front(Counted(-i));
    }
    EXPECT_EQ(deque.size(), 15u);
    EXPECT_EQ(Contents(deque), (std::vector<int>{-5, -4, -3, -2, -1, 0, 1, 2, 3,
                                                 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(*deque.front().value, -5);
    EXPECT_EQ(*deque.back().value, 9);
    for (int i = 0; i < 7; ++i) {
      deque.pop_front();
    }
    EXPECT_EQ(Contents(deque), (std::vector<int>{2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(Counted::live, 8);
  }
  EXPECT_EQ(Counted::live, 0);
}

// A bounded random walk of operations against std::deque as the model.
TEST(BlockDequeTest, MatchesAStandardDequeOverRandomOperations) {
  std::mt19937 random(1234);
  {
    SmallDeque deque;
    SmallDeque other;
    std::deque<int> model;
    std::deque<int> other_model;
    int next = 0;
    for (int step = 0; step < 20000; ++step) {
      switch (random() % 6) {
        case 0:
        case 1:
          deque.push_back(Counted(next));
          model.push_back(next++);
          break;
        case 2:
          deque.push_front(Counted(next));
          model.push_front(next++);
          break;
        case 3:
        case 4:
          if (!model.empty()) {
            EXPECT_EQ(*deque.front().value, model.front());
            deque.pop_front();
            model.pop_front();
          }
          break;
        case 5:
          if (random() % 50 == 0) {
            deque.swap(other);
            model.swap(other_model);
          }
          break;
      }
      ASSERT_EQ(deque.size(), model.size());
      if (!model.empty()) {
        ASSERT_EQ(*deque.front().value, model.front());
        ASSERT_EQ(*deque.back().value, model.back());
      }
    }
    EXPECT_EQ(Contents(deque), std::vector<int>(model.begin(), model.end()));
    EXPECT_EQ(Contents(other),
              std::vector<int>(other_model.begin(), other_model.end()));
    EXPECT_EQ(Counted::live,
              static_cast<int>(model.size() + other_model.size()));
    deque.clear();
    EXPECT_TRUE(deque.empty());
  }
  EXPECT_EQ(Counted::live, 0);
}

TEST(BlockDequeTest, FillingAndDrainingReusesItsBlocks) {
  BlockDeque<int, 4> deque;
  // Two blocks' worth, drained: one block stays in use, one is kept spare.
  for (int i = 0; i < 8; ++i) {
    deque.emplace_back(i);
  }
  const int* first_block = &deque.front();
  const int* second_block = &deque.back() - 3;
  while (!deque.empty()) {
    deque.pop_front();
  }
  EXPECT_TRUE(deque.has_spare_block_for_testing());
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 8; ++i) {
      deque.emplace_back(i);
    }
    // The same two blocks again, in some order: nothing new was allocated.
    const int* front = &deque.front();
    const int* back_block = &deque.back() - 3;
    EXPECT_TRUE((front == first_block && back_block == second_block) ||
                (front == second_block && back_block == first_block));
    while (!deque.empty()) {
      deque.pop_front();
    }
  }
}

TEST(BlockDequeTest, MovedFromDequeIsEmptyAndUsable) {
  SmallDeque deque;
  for (int i = 0; i < 6; ++i) {
    deque.push_back(Counted(i));
  }
  SmallDeque moved(std::move(deque));
  EXPECT_TRUE(deque.empty());
  EXPECT_EQ(Contents(moved), (std::vector<int>{0, 1, 2, 3, 4, 5}));
  deque.push_back(Counted(7));
  EXPECT_EQ(Contents(deque), (std::vector<int>{7}));
  moved = std::move(deque);
  EXPECT_EQ(Contents(moved), (std::vector<int>{7}));
  moved.clear();
  deque.clear();
  EXPECT_EQ(Counted::live, 0);
}

}  // namespace
}  // namespace base
