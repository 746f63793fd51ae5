/*
 * Checks ProgressSampler's estimates, its refusals, its trimming and its saturation. Samples go in
 * through AddSampleAt with fixed times from At, so results do not depend on the clock.
 * MakeSampler's limits, a 5 s window and a range that must exceed 1 s, explain the sample spacing
 * in the tests that use it.
 */
#include "brisel/updater/progress_sampler.h"

#include <limits>

#include "gtest/gtest.h"

namespace updater {
namespace {

base::Time At(double seconds) {
  return base::Time::UnixEpoch() +
         base::Microseconds(static_cast<int64_t>(seconds * 1000000));
}

ProgressSampler MakeSampler() {
  return ProgressSampler(base::Seconds(5), base::Seconds(1));
}

TEST(ProgressSamplerTest, EstimatesFromTheRate) {
  ProgressSampler sampler = MakeSampler();
  EXPECT_FALSE(sampler.EstimateRemaining(4000));
  sampler.AddSampleAt(At(0), 0);
  EXPECT_FALSE(sampler.EstimateRemaining(4000));
  sampler.AddSampleAt(At(2), 2000);
  // 2000 units over 2000 ms is 1 per millisecond, so the 2000 left take (2000 + 1 - 1) / 1 = 2000
  // ms.
  EXPECT_EQ(sampler.EstimateRemaining(4000), base::Seconds(2));
  EXPECT_FALSE(sampler.EstimateRemaining(0));
  EXPECT_EQ(sampler.EstimateRemaining(2000), base::TimeDelta());
  EXPECT_FALSE(sampler.EstimateRemaining(1999));
  // One unit per millisecond, rounded up: 1 ms for one unit left.
  EXPECT_EQ(sampler.EstimateRemaining(2001), base::Milliseconds(1));
  sampler.Reset();
  EXPECT_FALSE(sampler.EstimateRemaining(4000));
}

TEST(ProgressSamplerTest, NeedsTheMinimumRangeAndProgress) {
  ProgressSampler sampler = MakeSampler();
  sampler.AddSampleAt(At(0), 0);
  sampler.AddSampleAt(At(0.5), 500);
  EXPECT_FALSE(sampler.EstimateRemaining(4000));
  // Exactly the minimum range is not longer than it.
  sampler.AddSampleAt(At(1), 1000);
  EXPECT_FALSE(sampler.EstimateRemaining(4000));

  ProgressSampler stalled = MakeSampler();
  stalled.AddSampleAt(At(0), 100);
  stalled.AddSampleAt(At(3), 100);
  // The 3 s span is long enough, but the value never moved, so the rate is 0.
  EXPECT_FALSE(stalled.EstimateRemaining(4000));
}

TEST(ProgressSamplerTest, GoingBackwardsStartsAFreshSeries) {
  ProgressSampler sampler = MakeSampler();
  sampler.AddSampleAt(At(0), 0);
  sampler.AddSampleAt(At(2), 2000);
  sampler.AddSampleAt(At(3), 1500);
  EXPECT_FALSE(sampler.EstimateRemaining(4000));
  // The dropping sample was not kept: a new series needs two more.
  sampler.AddSampleAt(At(4), 1600);
  EXPECT_FALSE(sampler.EstimateRemaining(4000));
  sampler.AddSampleAt(At(6), 3600);
  // The new series runs from 1600 to 3600 in 2000 ms, a rate of 1, with 400 units left.
  EXPECT_EQ(sampler.EstimateRemaining(4000), base::Milliseconds(400));

  ProgressSampler earlier = MakeSampler();
  earlier.AddSampleAt(At(5), 0);
  earlier.AddSampleAt(At(4), 10);
  earlier.AddSampleAt(At(6), 20);
  EXPECT_FALSE(earlier.EstimateRemaining(100));
}

TEST(ProgressSamplerTest, KeepsOnlyTheWindow) {
  ProgressSampler sampler = MakeSampler();
  // Slow at first, then 1 unit per millisecond for the last 5 seconds.
  sampler.AddSampleAt(At(0), 0);
  sampler.AddSampleAt(At(7), 10);
  for (int second = 8; second <= 12; ++second) {
    // Adding 8 s drops the sample at 0 s, since 8 exceeds 5; at 12 s the span back to 7 s is
    // exactly 5, so that one stays.
    sampler.AddSampleAt(At(second), 10 + (second - 7) * 1000);
  }
  // The window now spans 7..12 s: 5000 units in 5000 ms.
  EXPECT_EQ(sampler.EstimateRemaining(5010 + 3000), base::Seconds(3));

  // Two samples always remain, however far apart.
  ProgressSampler two = MakeSampler();
  two.AddSampleAt(At(0), 0);
  two.AddSampleAt(At(12), 12000);
  EXPECT_EQ(two.EstimateRemaining(13000), base::Seconds(1));
}

TEST(ProgressSamplerTest, HugeEstimatesSaturate) {
  ProgressSampler sampler(base::Seconds(5), base::Microseconds(1));
  sampler.AddSampleAt(At(0), 0);
  // One unit in 5000 ms is a rate of 0.0002, so the largest total needs about 4.6e22 ms, far
  // beyond what int64_t microseconds can hold.
  sampler.AddSampleAt(At(5), 1);
  const std::optional<base::TimeDelta> estimate =
      sampler.EstimateRemaining(std::numeric_limits<int64_t>::max());
  ASSERT_TRUE(estimate);
  EXPECT_EQ(estimate->InMicroseconds(), std::numeric_limits<int64_t>::max());
}

TEST(ProgressSamplerDeathTest, MinimumRangeMustBePositive) {
  // A zero range trips the constructor's CHECK; the pattern is a regular expression, hence the
  // escaped parentheses.
  EXPECT_DEATH(ProgressSampler(base::Seconds(5), base::TimeDelta()),
               "Check failed: minimum_range_.InMicroseconds\\(\\) >= 1");
}

}  // namespace
}  // namespace updater
