#include "base/daily_log_throttle.h"

#include <string>

#include "gtest/gtest.h"

namespace logging {
namespace {

constexpr int64_t kStart = 1700000000;

TEST(DailyLogThrottleTest, KeyIsEmittedOncePerDay) {
  DailyLogThrottle throttle;
  EXPECT_TRUE(throttle.ShouldEmitAt("f.cc.1.k", kStart));
  EXPECT_FALSE(throttle.ShouldEmitAt("f.cc.1.k", kStart));
  EXPECT_FALSE(throttle.ShouldEmitAt("f.cc.1.k", kStart + 86399));
  EXPECT_TRUE(throttle.ShouldEmitAt("f.cc.1.k", kStart + 86400));
  // The day restarts from the last emission.
  EXPECT_FALSE(throttle.ShouldEmitAt("f.cc.1.k", kStart + 86400 + 86399));
  EXPECT_TRUE(throttle.ShouldEmitAt("f.cc.2.k", kStart + 1));
}

TEST(DailyLogThrottleTest, NewKeyBeyondLimitEvictsTheOldest) {
  DailyLogThrottle throttle;
  // Key 0 is the oldest; the others are newer.
  for (int i = 0; i < 300; ++i)
    EXPECT_TRUE(throttle.ShouldEmitAt("key" + std::to_string(i), kStart + i));
  EXPECT_EQ(throttle.KeyCountForTesting(), 300u);
  // A known key neither grows nor evicts.
  EXPECT_FALSE(throttle.ShouldEmitAt("key5", kStart + 400));
  EXPECT_EQ(throttle.KeyCountForTesting(), 300u);

  EXPECT_TRUE(throttle.ShouldEmitAt("key300", kStart + 500));
  EXPECT_EQ(throttle.KeyCountForTesting(), 300u);
  // Key 0 was forgotten, so it is new again; key 1 is still known.
  EXPECT_FALSE(throttle.ShouldEmitAt("key1", kStart + 501));
  EXPECT_TRUE(throttle.ShouldEmitAt("key0", kStart + 502));
}

TEST(DailyLogThrottleTest, ProcessThrottleKeysByFileLineAndKey) {
  DailyLogThrottle* throttle = DailyLogThrottle::GetInstance();
  // The process's throttle keeps its keys for a day: each run of the test
  // uses a key of its own.
  static int run = 0;
  const std::string key = "unique-" + std::to_string(kStart + ++run);
  EXPECT_TRUE(throttle->ShouldEmit("../../base/x.cc", 10, key));
  EXPECT_FALSE(throttle->ShouldEmit("../../base/x.cc", 10, key));
  EXPECT_TRUE(throttle->ShouldEmit("../../base/x.cc", 11, key));
  EXPECT_TRUE(throttle->ShouldEmit("../../base/y.cc", 10, key));
}

}  // namespace
}  // namespace logging
