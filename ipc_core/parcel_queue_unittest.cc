/*
 * Checks the queue's ordering, run totals, limits and storage growth through its public methods.
 * Parcels carry a byte count derived from their number, so a wrong run shows up in the byte total
 * as well as in the count. Random arrival orders are compared with a simple map-based model, the
 * limits of Push and SetFinalLength are covered by case tables, and single scenarios pin down
 * array indexes, cuts and resets. Objects with close counters show when a parcel is destroyed.
 */
#include "ipc_core/parcel_queue.h"

#include <algorithm>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "gtest/gtest.h"
#include "ipc_core/test/test_object.h"

namespace ipcz {
namespace {

using test::MakeTestObject;
using test::TestObjectCounters;

// A parcel numbered `n` with `n % 7 + 1` data bytes, so runs have
// distinguishable byte totals.
std::unique_ptr<Parcel> MakeParcel(uint64_t n) {
  auto parcel = std::make_unique<Parcel>(n);
  parcel->AllocateData(n % 7 + 1);
  return parcel;
}

// Uses the same formula as MakeParcel, so the two must change together. BytesOf(0, 3) is 1 + 2 + 3
// = 6; a count of 0 gives 0.
uint64_t BytesOf(uint64_t first, uint64_t count) {
  uint64_t bytes = 0;
  for (uint64_t n = first; n < first + count; ++n)
    bytes += n % 7 + 1;
  return bytes;
}

TEST(ParcelQueueTest, RunGrowsAsGapsFill) {
  ParcelQueue queue;
  EXPECT_EQ(queue.HeadRun().count, 0u);
  ASSERT_TRUE(queue.Push(2, MakeParcel(2)));
  EXPECT_EQ(queue.HeadRun().count, 0u);
  EXPECT_FALSE(queue.HasParcelAtHead());
  ASSERT_TRUE(queue.Push(0, MakeParcel(0)));
  EXPECT_EQ(queue.HeadRun().count, 1u);
  EXPECT_EQ(queue.HeadRun().bytes, BytesOf(0, 1));
  // Parcel 1 joins the separate runs at 0 and 2, so the count jumps from 1 to 3.
  ASSERT_TRUE(queue.Push(1, MakeParcel(1)));
  EXPECT_EQ(queue.HeadRun().count, 3u);
  EXPECT_EQ(queue.HeadRun().bytes, BytesOf(0, 3));
}

// Pushes a permutation of 0..n-1 and checks the head run against a plain
// model after every push and pop, popping whenever the head is present in
// some steps so runs that began below the base are exercised.
void CheckOrdering(const std::vector<uint64_t>& order,
                   bool pop_eagerly,
                   bool with_final_length) {
  ParcelQueue queue;
  const uint64_t length = order.size();
  if (with_final_length) {
    ASSERT_TRUE(queue.SetFinalLength(length));
  }
  std::map<uint64_t, bool> present;
  uint64_t next_out = 0;
  // Counts upward from the next number due until one is missing, without using the queue's own run
  // fields.
  auto expected_run = [&] {
    uint64_t count = 0;
    while (present.count(next_out + count))
      ++count;
    return count;
  };
  // A failed ASSERT in here leaves only the lambda, not CheckOrdering. The erase also advances
  // next_out, so the checks after it describe the queue with its new base.
  auto pop_all = [&] {
    std::unique_ptr<Parcel> parcel;
    while (queue.Pop(parcel)) {
      ASSERT_EQ(parcel->sequence_number(), next_out);
      present.erase(next_out++);
      ASSERT_EQ(queue.HeadRun().count, expected_run());
      ASSERT_EQ(queue.HeadRun().bytes, BytesOf(next_out, expected_run()));
    }
  };
  for (uint64_t n : order) {
    ASSERT_TRUE(queue.Push(n, MakeParcel(n))) << n;
    present[n] = true;
    const uint64_t run = expected_run();
    ASSERT_EQ(queue.HeadRun().count, run) << "after " << n;
    ASSERT_EQ(queue.HeadRun().bytes, BytesOf(next_out, run)) << "after " << n;
    // Popping only after even numbers lets parcels pile up at the head in between, so pushes meet
    // both drained and filled queues.
    if (pop_eagerly && n % 2 == 0) {
      pop_all();
    }
  }
  pop_all();
  EXPECT_EQ(next_out, length);
  EXPECT_EQ(queue.base(), length);
  EXPECT_EQ(queue.num_slots_for_testing(), 0u);
  if (with_final_length) {
    EXPECT_EQ(queue.FinalLength(), length);
    // The number equals the base here, so only the final length can refuse it.
    EXPECT_FALSE(queue.Push(length, MakeParcel(length)));
  }
}

TEST(ParcelQueueTest, DeliversInOrderWhateverTheArrivalOrder) {
  // The fixed seed repeats the same shuffles on each run with a given standard library.
  std::mt19937 random(25);
  for (size_t length : {1u, 2u, 3u, 8u, 33u, 200u}) {
    std::vector<uint64_t> order(length);
    std::iota(order.begin(), order.end(), 0);
    for (int round = 0; round < 20; ++round) {
      std::shuffle(order.begin(), order.end(), random);
      for (bool eager : {false, true}) {
        for (bool final_length : {false, true}) {
          SCOPED_TRACE(testing::Message()
                       << "length " << length << " round " << round << " eager "
                       << eager << " final " << final_length);
          CheckOrdering(order, eager, final_length);
          // A failed ASSERT returns from CheckOrdering only, so the loops have to be stopped here.
          if (HasFatalFailure())
            return;
        }
      }
    }
  }
  // Reversed arrival is the worst case for run merging; past the array's
  // reach the late numbers are kept apart until the array meets them.
  for (size_t length : {64u, 1000u}) {
    std::vector<uint64_t> reversed(length);
    // Filling from the back gives length - 1 down to 0. With 1000, the numbers 999 to 128 go to
    // the map; 127 then grows the array to 128 slots, its end touches 128, and all 872 far entries
    // move in at once.
    std::iota(reversed.rbegin(), reversed.rend(), 0);
    CheckOrdering(reversed, false, true);
    std::vector<uint64_t> shuffled(length);
    std::iota(shuffled.begin(), shuffled.end(), 0);
    std::shuffle(shuffled.begin(), shuffled.end(), random);
    CheckOrdering(shuffled, true, false);
  }
}

// A peer's far-ahead numbers and lengths must not size the storage: it
// grows with the parcels held, and the far ones still join the head run
// and leave in order once the gap before them fills.
TEST(ParcelQueueTest, FarNumbersTakeStorageOnlyForTheirParcels) {
  constexpr uint64_t kGap = ParcelQueue::kMaxSequenceGap;
  constexpr size_t kBound = 2 * ParcelQueue::kMaxArrayReach;
  ParcelQueue queue;
  ASSERT_TRUE(queue.SetFinalLength(kGap));
  EXPECT_EQ(queue.slot_capacity_for_testing(), 0u);
  // Each number is at least 128 past the base and the array is empty, so all six go to the map.
  // kGap - 2 arrives last of its three, which merges runs inside the map.
  const uint64_t far_numbers[] = {kGap - 1, kGap - 3, kGap - 2,
                                  500'000,  131,      130};
  for (uint64_t n : far_numbers) {
    ASSERT_TRUE(queue.Push(n, MakeParcel(n))) << n;
  }
  EXPECT_LE(queue.slot_capacity_for_testing(), kBound);
  EXPECT_EQ(queue.num_far_parcels_for_testing(), 6u);
  // The first push is a duplicate in the map; the second is within the permitted gap but equals
  // the final length.
  EXPECT_FALSE(queue.Push(kGap - 2, MakeParcel(kGap - 2)));
  EXPECT_FALSE(queue.Push(kGap, MakeParcel(kGap)));
  EXPECT_EQ(queue.HeadRun().count, 0u);

  // Filling up to 129 brings 130 and 131 into the run.
  for (uint64_t n = 0; n < 130; ++n) {
    ASSERT_TRUE(queue.Push(n, MakeParcel(n))) << n;
  }
  // Pushing 129 adds itself to the 129 parcels before it and the run of two after it: 129 + 1 + 2
  // = 132.
  EXPECT_EQ(queue.HeadRun().count, 132u);
  EXPECT_EQ(queue.HeadRun().bytes, BytesOf(0, 132));
  EXPECT_EQ(queue.num_far_parcels_for_testing(), 4u);
  EXPECT_LE(queue.slot_capacity_for_testing(), kBound);

  // A cut hands back what is kept apart as well.
  std::vector<std::unique_ptr<Parcel>> cut = queue.Cut();
  // The cut comes back in ascending order: 500,000, then the three numbers just below kGap. The
  // final length drops from kGap to the end of the head run.
  ASSERT_EQ(cut.size(), 4u);
  EXPECT_EQ(cut[0]->sequence_number(), 500'000u);
  EXPECT_EQ(cut[3]->sequence_number(), kGap - 1);
  EXPECT_EQ(queue.FinalLength(), 132u);
  EXPECT_EQ(queue.num_far_parcels_for_testing(), 0u);
  std::unique_ptr<Parcel> parcel;
  for (uint64_t n = 0; n < 132; ++n) {
    ASSERT_TRUE(queue.Pop(parcel));
    EXPECT_EQ(parcel->sequence_number(), n);
  }
  EXPECT_FALSE(queue.Pop(parcel));
}

TEST(ParcelQueueTest, SkippingUpToAFarParcelBringsItToTheHead) {
  ParcelQueue queue;
  ASSERT_TRUE(queue.Push(200, MakeParcel(200)));
  ASSERT_TRUE(queue.Push(201, MakeParcel(201)));
  EXPECT_EQ(queue.num_slots_for_testing(), 0u);
  // After 199 skips the empty array ends at 199 and 200 is still apart. The last skip makes the
  // end 200, so 200 moves in, and then 201 because it touches the new end. Both bring their run
  // fields along.
  for (int i = 0; i < 200; ++i)
    queue.SkipEmptyHead();
  EXPECT_EQ(queue.base(), 200u);
  EXPECT_EQ(queue.HeadRun().count, 2u);
  EXPECT_EQ(queue.HeadRun().bytes, BytesOf(200, 2));
  EXPECT_EQ(queue.num_far_parcels_for_testing(), 0u);
}

// One row of the Push table. The base is set first, then the earlier parcels and the final length,
// and then `number` is pushed. Since 0 stands for no final length, a row cannot ask for a final
// length of 0.
struct PushCase {
  // Becomes part of the test name, so it must be unique and made of letters and digits.
  const char* name;
  uint64_t base;
  std::vector<uint64_t> before;  // pushed first, all accepted
  uint64_t final_length;         // 0: none
  uint64_t number;
  bool accepted;
};

class ParcelQueuePushTest : public testing::TestWithParam<PushCase> {};

TEST_P(ParcelQueuePushTest, AcceptsOnlyNumbersInsideTheWindow) {
  const PushCase& c = GetParam();
  ParcelQueue queue;
  queue.ResetBase(c.base);
  for (uint64_t n : c.before) {
    ASSERT_TRUE(queue.Push(n, MakeParcel(n)));
  }
  if (c.final_length) {
    ASSERT_TRUE(queue.SetFinalLength(c.final_length));
  }
  TestObjectCounters counters;
  auto parcel = MakeParcel(c.number);
  std::vector<Ref<HandleObject>> objects;
  objects.push_back(MakeTestObject(counters));
  parcel->SetObjects(std::move(objects));
  // Taken after the setup, so it shows whether the refused push itself grew the array.
  const size_t slots = queue.num_slots_for_testing();
  EXPECT_EQ(queue.Push(c.number, std::move(parcel)), c.accepted);
  // A refused parcel is destroyed, closing what it carried; the queue keeps
  // its shape.
  EXPECT_EQ(counters.closes, c.accepted ? 0 : 1);
  if (!c.accepted) {
    EXPECT_EQ(queue.num_slots_for_testing(), slots);
  }
}

constexpr uint64_t kGap = ParcelQueue::kMaxSequenceGap;

// The gap limit is inclusive: from base 7, 1,000,007 is taken and 1,000,008 is refused. The final
// length is exclusive: with length 4, number 3 is taken and 4 is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    ParcelQueuePushTest,
    testing::Values(PushCase{"AtBase", 0, {}, 0, 0, true},
                    PushCase{"BelowBase", 10, {}, 0, 9, false},
                    PushCase{"Duplicate", 0, {3}, 0, 3, false},
                    PushCase{"DuplicateAtHead", 5, {5}, 0, 5, false},
                    PushCase{"AtMaxGap", 7, {}, 0, 7 + kGap, true},
                    PushCase{"BeyondMaxGap", 7, {}, 0, 7 + kGap + 1, false},
                    PushCase{"FarBeyond", 0, {}, 0, ~uint64_t{0}, false},
                    PushCase{"LastBeforeFinalLength", 0, {}, 4, 3, true},
                    PushCase{"AtFinalLength", 0, {}, 4, 4, false},
                    PushCase{"PastFinalLength", 0, {1}, 4, 9, false}),
    [](const auto& info) { return std::string(info.param.name); });

// One row of the SetFinalLength table. With `already_final`, a length of base + 20 is set before
// the one under test.
struct FinalLengthCase {
  const char* name;
  uint64_t base;
  std::vector<uint64_t> before;
  bool already_final;
  uint64_t length;
  bool accepted;
};

class ParcelQueueFinalLengthTest
    : public testing::TestWithParam<FinalLengthCase> {};

TEST_P(ParcelQueueFinalLengthTest, RefusesLengthsThatCutStoredParcels) {
  const FinalLengthCase& c = GetParam();
  ParcelQueue queue;
  queue.ResetBase(c.base);
  for (uint64_t n : c.before) {
    ASSERT_TRUE(queue.Push(n, MakeParcel(n)));
  }
  if (c.already_final) {
    ASSERT_TRUE(queue.SetFinalLength(c.base + 20));
  }
  EXPECT_EQ(queue.SetFinalLength(c.length), c.accepted);
  if (c.accepted) {
    EXPECT_TRUE(queue.final_known());
    EXPECT_EQ(queue.FinalLength(), c.length);
  } else {
    // A refused length must leave the earlier state in place, whether or not a length was known.
    EXPECT_EQ(queue.final_known(), c.already_final);
  }
}

// Numbers 1, 3 and 5 sit in the array, while 5000 goes to the map, so both checks for stored
// parcels are reached: 5000 would cut the far parcel and 5001 just clears it. SetTwice repeats the
// same length, which is refused even though nothing would change.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    ParcelQueueFinalLengthTest,
    testing::Values(
        FinalLengthCase{"Empty", 0, {}, false, 0, true},
        FinalLengthCase{"AheadOfStored", 3, {3, 5}, false, 6, true},
        FinalLengthCase{"CutsStored", 3, {5}, false, 5, false},
        FinalLengthCase{"BelowStoredFarAhead", 0, {5}, false, 2, false},
        FinalLengthCase{"CutsAFarParcel", 0, {1, 5000}, false, 5000, false},
        FinalLengthCase{"AheadOfAFarParcel", 0, {5000}, false, 5001, true},
        FinalLengthCase{"BelowBase", 10, {}, false, 9, false},
        FinalLengthCase{"AtMaxGap", 10, {}, false, 10 + kGap, true},
        FinalLengthCase{"BeyondMaxGap", 10, {}, false, 11 + kGap, false},
        FinalLengthCase{"SetTwice", 0, {}, true, 20, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParcelQueueTest, SettingAShorterFinalLengthDropsNoStoredParcel) {
  ParcelQueue queue;
  ASSERT_TRUE(queue.Push(0, MakeParcel(0)));
  ASSERT_TRUE(queue.Push(1, MakeParcel(1)));
  // The shortest length that still covers both parcels: two live slots, and 2 - 0 is not below 2.
  ASSERT_TRUE(queue.SetFinalLength(2));
  EXPECT_EQ(queue.HeadRun().count, 2u);
  EXPECT_EQ(queue.FinalLength(), 2u);
}

TEST(ParcelQueueTest, PoppingTheLastParcelEmptiesTheArray) {
  ParcelQueue queue;
  ASSERT_TRUE(queue.Push(0, MakeParcel(0)));
  ASSERT_TRUE(queue.Push(1, MakeParcel(1)));
  std::unique_ptr<Parcel> parcel;
  ASSERT_TRUE(queue.Pop(parcel));
  // The popped slot stays in front of the head until the array empties; the second pop clears it
  // and returns the head to 0.
  EXPECT_EQ(queue.head_for_testing(), 1u);
  ASSERT_TRUE(queue.Pop(parcel));
  EXPECT_EQ(queue.num_slots_for_testing(), 0u);
  EXPECT_EQ(queue.head_for_testing(), 0u);
  EXPECT_FALSE(queue.Pop(parcel));
  ASSERT_TRUE(queue.Push(2, MakeParcel(2)));
  EXPECT_EQ(queue.head_for_testing(), 0u);
  EXPECT_EQ(queue.num_slots_for_testing(), 1u);
  EXPECT_EQ(queue.HeadRun().count, 1u);
}

TEST(ParcelQueueTest, GrowthPastCapacityMovesTheLiveSlotsToTheFront) {
  ParcelQueue queue;
  for (uint64_t n = 0; n < 4; ++n) {
    ASSERT_TRUE(queue.Push(n, MakeParcel(n)));
  }
  std::unique_ptr<Parcel> parcel;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(queue.Pop(parcel));
  }
  // One parcel left at head 3; a push far ahead must not keep the dead
  // front slots.
  ASSERT_TRUE(queue.Push(100, MakeParcel(100)));
  EXPECT_EQ(queue.head_for_testing(), 0u);
  // Base 3 and number 100 give offset 97, so the array needs 98 slots, for 3 to 100. Keeping the
  // three popped slots would have made it 101.
  EXPECT_EQ(queue.num_slots_for_testing(), 98u);
  EXPECT_EQ(queue.HeadRun().count, 1u);
  for (uint64_t n = 4; n < 100; ++n) {
    ASSERT_TRUE(queue.Push(n, MakeParcel(n)));
  }
  EXPECT_EQ(queue.HeadRun().count, 98u);
  EXPECT_EQ(queue.HeadRun().bytes, BytesOf(3, 98));
}

TEST(ParcelQueueTest, SkipEmptyHeadAdvancesTheBase) {
  ParcelQueue queue;
  queue.SkipEmptyHead();
  EXPECT_EQ(queue.base(), 1u);
  // With base 1, number 2 lands at offset 1 and leaves an empty head slot. The next skip steps
  // over that slot instead of only moving the base.
  ASSERT_TRUE(queue.Push(2, MakeParcel(2)));
  EXPECT_FALSE(queue.HasParcelAtHead());
  queue.SkipEmptyHead();
  EXPECT_EQ(queue.base(), 2u);
  EXPECT_EQ(queue.HeadRun().count, 1u);
  // The pattern matches the text of the CHECK_EQ expression, so rewording that check breaks this
  // test.
  EXPECT_DEATH(queue.SkipEmptyHead(),
               "Check failed: HasParcelAtHead\\(\\) == false");
}

TEST(ParcelQueueTest, CutKeepsTheHeadRunAndReturnsTheRest) {
  ParcelQueue queue;
  queue.ResetBase(10);
  for (uint64_t n : {10, 11, 13}) {
    ASSERT_TRUE(queue.Push(n, MakeParcel(n)));
  }
  std::vector<std::unique_ptr<Parcel>> cut = queue.Cut();
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0]->sequence_number(), 13u);
  EXPECT_TRUE(queue.final_known());
  // Base 10 plus a head run of two gives 12. Number 12 was only a gap before the cut; now it is
  // refused as past the end.
  EXPECT_EQ(queue.FinalLength(), 12u);
  EXPECT_EQ(queue.HeadRun().count, 2u);
  EXPECT_FALSE(queue.Push(12, MakeParcel(12)));
}

TEST(ParcelQueueTest, CutWithoutHeadParcelDropsEverything) {
  TestObjectCounters counters;
  ParcelQueue queue;
  auto parcel = MakeParcel(3);
  std::vector<Ref<HandleObject>> objects;
  objects.push_back(MakeTestObject(counters));
  parcel->SetObjects(std::move(objects));
  ASSERT_TRUE(queue.Push(3, std::move(parcel)));
  EXPECT_TRUE(queue.Cut().empty());
  EXPECT_EQ(counters.closes, 1);
  // The only parcel is at 3, so the head run is empty and the length falls back to the base.
  EXPECT_EQ(queue.FinalLength(), 0u);
  EXPECT_EQ(queue.num_slots_for_testing(), 0u);
}

TEST(ParcelQueueTest, ResetBaseStartsAFreshQueue) {
  ParcelQueue queue;
  ASSERT_TRUE(queue.Push(1, MakeParcel(1)));
  ASSERT_TRUE(queue.SetFinalLength(5));
  queue.ResetBase(40);
  EXPECT_FALSE(queue.final_known());
  EXPECT_EQ(queue.base(), 40u);
  EXPECT_EQ(queue.num_slots_for_testing(), 0u);
  // Number 40 lies past the old final length of 5, so it is accepted only if the reset cleared
  // that length.
  EXPECT_TRUE(queue.Push(40, MakeParcel(40)));
  EXPECT_EQ(queue.HeadRun().count, 1u);
}

TEST(ParcelQueueTest, DestroyingTheQueueClosesQueuedObjectsOnce) {
  TestObjectCounters counters[2];
  {
    ParcelQueue queue;
    // Parcel 0 is at the head and 4 lies behind a gap; leaving the scope must close the object of
    // each exactly once.
    for (uint64_t n : {0, 4}) {
      auto parcel = MakeParcel(n);
      std::vector<Ref<HandleObject>> objects;
      objects.push_back(MakeTestObject(counters[n ? 1 : 0]));
      parcel->SetObjects(std::move(objects));
      ASSERT_TRUE(queue.Push(n, std::move(parcel)));
    }
  }
  for (const auto& c : counters) {
    EXPECT_EQ(c.closes, 1);
    EXPECT_EQ(c.destructions, 1);
  }
}

}  // namespace
}  // namespace ipcz
