/*
 * Tests the block queue against known contents, against std::deque and by its allocations.
 * Elements that count live instances show leaks and double destruction, and records with a filled
 * payload show slots that were overwritten. Small blocks let short sequences cross block borders
 * at both ends. The allocation tests count requests of one block's size and compare them with the
 * number of spares, which shows whether emptied blocks are really used again.
 */
#include "base/containers/block_deque.h"

#include <array>
#include <deque>
#include <memory>
#include <ostream>
#include <random>
#include <vector>

#include "base/test/scoped_allocation_counter.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Counts live instances, so leaks and double destruction show.
struct Counted {
  static int live;
  explicit Counted(int v) : value(std::make_unique<int>(v)) { ++live; }
  // A moved-from element still has its destructor to run, so the new instance is counted as well.
  // Move assignment creates no instance and leaves the count alone.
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
    // The ten pushes above fill blocks with 4, 4 and 2 elements. The head block has no room in
    // front, so -1 to -4 fill a new block from its last slot down, and -5 opens another. The seven
    // pops below empty both and leave the head at slot 2 of the next block, on the value 2.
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
      // Three of six outcomes push, two pop and one may swap, about once in 300 steps. The queues
      // therefore grow by roughly one element in six steps, and the fixed seed repeats the same
      // walk on each run.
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
      // A mismatch must stop the test here, because front and back fail a CHECK on an empty deque.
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

// A record of an unusual size, so that counting the allocations of one block
// counts nothing else; its payload shows a record overwritten on reuse.
struct Record {
  // The payload repeats the low byte of the value. The check makes the same cast, so values above
  // 255 compare correctly too.
  explicit Record(int v) : value(v) { payload.fill(static_cast<char>(v)); }
  bool intact() const {
    for (char c : payload) {
      if (c != static_cast<char>(value)) {
        return false;
      }
    }
    return true;
  }
  int value;
  std::array<char, 60> payload;
};

template <typename Deque>
std::vector<int> RecordValues(const Deque& deque) {
  std::vector<int> values;
  for (const Record& record : deque) {
    EXPECT_TRUE(record.intact()) << record.value;
    values.push_back(record.value);
  }
  return values;
}

enum class End { kBack, kFront, kBoth };

struct ReusePattern {
  size_t records;
  End end;
};

// GoogleTest finds this overload by argument-dependent lookup when it prints a parameter. The
// texts are indexed by the enumerator's value, so they must keep the order of End.
void PrintTo(const ReusePattern& pattern, std::ostream* out) {
  static const char* const kEnds[] = {"at the back", "at the front",
                                     "at both ends"};
  *out << pattern.records << " records "
       << kEnds[static_cast<int>(pattern.end)];
}

class BlockDequeReuseTest : public testing::TestWithParam<ReusePattern> {};

// Each round fills the deque, drains half, fills it again and drains it,
// checking the order against std::deque. The first round allocates the
// blocks; the later rounds find them all among the spares.
TEST_P(BlockDequeReuseTest, LaterRoundsReuseTheBlocksAndKeepTheOrder) {
  using Deque = BlockDeque<Record, 24>;
  const ReusePattern pattern = GetParam();
  Deque deque;
  int next = 0;
  auto fill = [&](std::deque<int>& model) {
    for (size_t i = 0; i < pattern.records; ++i) {
      // With kBoth the even steps go to the back and the odd ones to the front.
      const bool front = pattern.end == End::kFront ||
                         (pattern.end == End::kBoth && i % 2 == 1);
      if (front) {
        deque.push_front(Record(next));
        model.push_front(next++);
      } else {
        deque.emplace_back(next);
        model.push_back(next++);
      }
    }
  };
  size_t first_round_blocks = 0;
  for (int round = 0; round < 3; ++round) {
    std::deque<int> model;
    size_t blocks = 0;
    {
      test::ScopedAllocationCounter counter(Deque::kBlockBytes);
      fill(model);
      // The half drain makes blocks return while others are in use. With 49 records at the back,
      // the first fill takes three blocks, 24 pops give one back, and the second fill reuses it
      // and needs one more: four allocations in all.
      for (size_t i = 0; i < pattern.records / 2; ++i) {
        deque.pop_front();
        model.pop_front();
      }
      fill(model);
      blocks = counter.count();
    }
    ASSERT_EQ(RecordValues(deque), std::vector<int>(model.begin(), model.end()))
        << "round " << round;
    while (!deque.empty()) {
      ASSERT_EQ(deque.front().value, model.front());
      deque.pop_front();
      model.pop_front();
    }
    if (round == 0) {
      first_round_blocks = blocks;
      EXPECT_GE(blocks, (pattern.records + 23) / 24);
      // The drained deque holds no block but its spares, and these patterns stay below the cap, so
      // each allocated block must be there.
      EXPECT_EQ(deque.spare_block_count(), blocks);
    } else {
      EXPECT_EQ(blocks, 0u) << "round " << round;
      EXPECT_EQ(deque.spare_block_count(), first_round_blocks);
    }
  }
}

// The sizes lie one below, at and one above one and two full blocks of 24 records.
INSTANTIATE_TEST_SUITE_P(
    BlockBoundaries,
    BlockDequeReuseTest,
    testing::Values(ReusePattern{23, End::kBack}, ReusePattern{24, End::kBack},
                    ReusePattern{25, End::kBack}, ReusePattern{47, End::kBack},
                    ReusePattern{48, End::kBack}, ReusePattern{49, End::kBack},
                    ReusePattern{23, End::kFront},
                    ReusePattern{24, End::kFront},
                    ReusePattern{25, End::kFront},
                    ReusePattern{47, End::kFront},
                    ReusePattern{48, End::kFront},
                    ReusePattern{49, End::kFront}, ReusePattern{25, End::kBoth},
                    ReusePattern{49, End::kBoth}));

TEST(BlockDequeTest, KeepsAtMostTheCapOfSpareBlocks) {
  using Deque = BlockDeque<Record, 4>;
  constexpr size_t kBlocks = 70;
  Deque deque;
  for (int i = 0; i < static_cast<int>(kBlocks * 4); ++i) {
    deque.emplace_back(i);
  }
  while (!deque.empty()) {
    deque.pop_front();
  }
  // Of the 70 blocks given back, the last six find 64 spares already kept and are deleted.
  EXPECT_EQ(deque.spare_block_count(), 64u);
  // The same fill again: all but the six blocks beyond the cap come back.
  {
    test::ScopedAllocationCounter counter(Deque::kBlockBytes);
    for (int i = 0; i < static_cast<int>(kBlocks * 4); ++i) {
      deque.emplace_back(i);
    }
    EXPECT_EQ(counter.count(), kBlocks - 64);
  }
  EXPECT_EQ(deque.spare_block_count(), 0u);
  deque.clear();
  EXPECT_EQ(deque.spare_block_count(), 64u);
}

TEST(BlockDequeTest, ReleasedSparesAreAllocatedAgain) {
  using Deque = BlockDeque<Record, 4>;
  Deque deque;
  for (int i = 0; i < 10; ++i) {
    deque.emplace_back(i);
  }
  // Two blocks emptied, one still in use.
  for (int i = 0; i < 9; ++i) {
    deque.pop_front();
  }
  EXPECT_EQ(deque.spare_block_count(), 2u);
  deque.ReleaseSpareBlocks();
  EXPECT_EQ(deque.spare_block_count(), 0u);
  EXPECT_EQ(RecordValues(deque), std::vector<int>{9});
  {
    test::ScopedAllocationCounter counter(Deque::kBlockBytes);
    // The block still in use has two free slots, which take 10 and 11; 12 and 13 need the one new
    // block.
    for (int i = 10; i < 14; ++i) {
      deque.emplace_back(i);
    }
    EXPECT_EQ(counter.count(), 1u);
  }
  EXPECT_EQ(RecordValues(deque), (std::vector<int>{9, 10, 11, 12, 13}));
}

TEST(BlockDequeTest, SwapExchangesTheSpares) {
  using Deque = BlockDeque<Record, 4>;
  Deque drained;
  for (int i = 0; i < 12; ++i) {
    drained.emplace_back(i);
  }
  drained.clear();
  Deque filled;
  filled.emplace_back(1);
  // The list of spares and its count must change hands together with the contents. The twelve
  // records left three spare blocks in the drained deque.
  filled.swap(drained);
  EXPECT_EQ(filled.spare_block_count(), 3u);
  EXPECT_TRUE(filled.empty());
  EXPECT_EQ(drained.spare_block_count(), 0u);
  EXPECT_EQ(RecordValues(drained), std::vector<int>{1});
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
  // The move goes through a local deque that ends up with the six old elements and destroys them,
  // which leaves the source empty. The count below is read while both deques still exist, so clear
  // itself must have destroyed the last element.
  moved = std::move(deque);
  EXPECT_EQ(Contents(moved), (std::vector<int>{7}));
  moved.clear();
  deque.clear();
  EXPECT_EQ(Counted::live, 0);
}

}  // namespace
}  // namespace base
