/*
 * Checks which raises lead to a callback run and when groups are added, reused and freed. Each
 * test counts calls through plain integers and triggers every run by hand on one thread, so a
 * count tells exactly which run picked up which raise.
 */
#include "base/task/sequence_manager/callback_flag_set.h"

#include <vector>

#include "base/functional/bind.h"
#include "gtest/gtest.h"

namespace base::sequence_manager {
namespace {

class CallbackFlagSetTest : public testing::Test {
 protected:
  CallbackFlag AddCounter(int* count) {
    return set_.AddFlag(BindRepeating([](int* count) { ++*count; }, count));
  }

  // A fixture member outlives the flags local to a test body, whose destructors still call into
  // the set.
  CallbackFlagSet set_{MakeSharedRef<ThreadBinding>()};
};

TEST_F(CallbackFlagSetTest, RaisedTwiceRunsOnce) {
  int count = 0;
  CallbackFlag flag = AddCounter(&count);
  flag.SetActive(true);
  flag.SetActive(true);
  set_.RunActiveCallbacks();
  EXPECT_EQ(count, 1);
  set_.RunActiveCallbacks();
  EXPECT_EQ(count, 1);
}

TEST_F(CallbackFlagSetTest, LoweredOrReleasedFlagsDoNotRun) {
  int lowered = 0;
  int released = 0;
  CallbackFlag lowered_flag = AddCounter(&lowered);
  CallbackFlag released_flag = AddCounter(&released);
  lowered_flag.SetActive(true);
  lowered_flag.SetActive(false);
  released_flag.SetActive(true);
  // Released while raised: the release has to lower the bit as well.
  released_flag.ReleaseFlag();
  EXPECT_TRUE(released_flag.is_empty());
  set_.RunActiveCallbacks();
  EXPECT_EQ(lowered, 0);
  EXPECT_EQ(released, 0);
}

TEST_F(CallbackFlagSetTest, TheSixtyFifthFlagTakesASecondGroup) {
  std::vector<int> counts(65, 0);
  std::vector<CallbackFlag> flags;
  for (int i = 0; i < 64; ++i) {
    flags.push_back(AddCounter(&counts[i]));
  }
  EXPECT_EQ(set_.GroupCountForTesting(), 1u);
  CallbackFlag extra = AddCounter(&counts[64]);
  EXPECT_EQ(set_.GroupCountForTesting(), 2u);
  extra.SetActive(true);
  flags[10].SetActive(true);
  set_.RunActiveCallbacks();
  EXPECT_EQ(counts[64], 1);
  EXPECT_EQ(counts[10], 1);
  // This was the only flag in the second group, so the group goes with it.
  extra.ReleaseFlag();
  EXPECT_EQ(set_.GroupCountForTesting(), 1u);
  // A freed slot of the full group is reused.
  flags[3].ReleaseFlag();
  // The first group was full and off the free list; releasing slot 3 put it back, so no new group
  // is needed.
  CallbackFlag reused = AddCounter(&counts[3]);
  EXPECT_EQ(set_.GroupCountForTesting(), 1u);
}

TEST_F(CallbackFlagSetTest, FlagRaisedWhileRunningRunsNextTime) {
  int count = 0;
  CallbackFlag* self = nullptr;
  CallbackFlag flag = set_.AddFlag(BindRepeating(
      [](int* count, CallbackFlag** self) {
        // Raises itself on the first call only, so the second run ends the sequence.
        if (++*count == 1) {
          (*self)->SetActive(true);
        }
      },
      &count, &self));
  // The callback holds the address of this pointer, so it sees the flag although the flag was
  // created after binding.
  self = &flag;
  flag.SetActive(true);
  set_.RunActiveCallbacks();
  EXPECT_EQ(count, 1);
  set_.RunActiveCallbacks();
  EXPECT_EQ(count, 2);
}

}  // namespace
}  // namespace base::sequence_manager
