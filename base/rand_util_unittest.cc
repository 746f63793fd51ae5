#include "base/rand_util.h"

#include <stdint.h>

#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <thread>

#include "base/test/check_death.h"
#include "gtest/gtest.h"

namespace base {
namespace {

TEST(RandUtilTest, FillRandomBytesWritesEveryByte) {
  // Across a few fills every position of the buffer changes from its
  // sentinel at least once.
  uint8_t seen_nonzero[64] = {};
  for (int round = 0; round < 8; ++round) {
    uint8_t buffer[64] = {};
    FillRandomBytes(buffer);
    for (size_t i = 0; i < sizeof(buffer); ++i)
      seen_nonzero[i] |= buffer[i];
  }
  for (size_t i = 0; i < sizeof(seen_nonzero); ++i)
    EXPECT_NE(0, seen_nonzero[i]) << i;

  // A zero-length fill succeeds and touches nothing.
  uint8_t sentinel = 0xAB;
  FillRandomBytes(&sentinel, 0);
  EXPECT_EQ(0xAB, sentinel);
}

TEST(RandUtilTest, RandomUint64Differs) {
  std::set<uint64_t> values;
  for (int i = 0; i < 16; ++i)
    values.insert(RandomUint64());
  EXPECT_EQ(16u, values.size());
}

TEST(RandUtilTest, RandomDoubleInUnitInterval) {
  for (int i = 0; i < 1000; ++i) {
    const double value = RandomDouble();
    EXPECT_GE(value, 0.0);
    EXPECT_LT(value, 1.0);
  }
}

TEST(RandUtilTest, RandomIntStaysInRange) {
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(7, RandomInt(7, 7));
  bool seen[5] = {};
  for (int i = 0; i < 1000; ++i) {
    const int value = RandomInt(-2, 2);
    ASSERT_GE(value, -2);
    ASSERT_LE(value, 2);
    seen[value + 2] = true;
  }
  EXPECT_TRUE(
      std::all_of(std::begin(seen), std::end(seen), [](bool b) { return b; }));
  // The full 32-bit range reaches both halves of it.
  bool negative = false;
  bool positive = false;
  for (int i = 0; i < 200; ++i) {
    const int value = RandomInt(std::numeric_limits<int>::min(),
                                std::numeric_limits<int>::max());
    negative |= value < -(1 << 30);
    positive |= value > (1 << 30);
  }
  EXPECT_TRUE(negative);
  EXPECT_TRUE(positive);
}

TEST(RandUtilTest, RandomBytesStringHasRequestedLength) {
  EXPECT_EQ("", RandomBytesString(0));
  const std::string a = RandomBytesString(32);
  const std::string b = RandomBytesString(32);
  EXPECT_EQ(32u, a.size());
  EXPECT_NE(a, b);
}

TEST(RandUtilTest, InsecureRandomFollowsXorshift128Plus) {
  // One step from (1, 2) worked by hand: t = 1 ^ (1 << 23) = 0x800001;
  // t ^= t >> 17 gives 0x800041; t ^= 2 ^ (2 >> 26) gives 0x800043; the
  // output is t + 2.
  InsecureRandom random(1, 2);
  EXPECT_EQ(0x800045u, random.NextUint64());
  // The state is now (2, 0x800043): t = 2 ^ (2 << 23) = 0x1000002,
  // t ^= t >> 17 gives 0x1000082, t ^= 0x800043 gives 0x18000C1.
  EXPECT_EQ(0x18000C1u + 0x800043u, random.NextUint64());
}

TEST(RandUtilTest, InsecureRandomSamplesWithProbability) {
  InsecureRandom random(0x0123456789ABCDEFull, 0xFEDCBA9876543210ull);
  int hits = 0;
  for (int i = 0; i < 10000; ++i)
    hits += random.ShouldSample(0.25);
  EXPECT_GT(hits, 2200);
  EXPECT_LT(hits, 2800);
  for (int i = 0; i < 100; ++i) {
    EXPECT_FALSE(random.ShouldSample(0.0));
    EXPECT_TRUE(random.ShouldSample(1.0));
    const double value = random.NextDouble();
    EXPECT_GE(value, 0.0);
    EXPECT_LT(value, 1.0);
  }
}

TEST(RandUtilTest, ShouldSampleMetricOnEveryThread) {
  EXPECT_FALSE(ShouldSampleMetric(0.0));
  EXPECT_TRUE(ShouldSampleMetric(1.0));
  bool other_thread_result = false;
  std::thread thread([&] { other_thread_result = ShouldSampleMetric(1.0); });
  thread.join();
  EXPECT_TRUE(other_thread_result);
}

TEST(RandUtilDeathTest, MissingRandomSourceTerminates) {
  EXPECT_CHECK_DEATH(internal::ResolveProcessPrng(L"no_such_library_x.dll"));
  // A library that loads but does not export the routine.
  EXPECT_CHECK_DEATH(internal::ResolveProcessPrng(L"version.dll"));
}

}  // namespace
}  // namespace base
