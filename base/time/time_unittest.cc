/*
 * Checks the time types against fixed values, against the Windows calendar and clock calls, and
 * against the real passage of time. Arithmetic, conversion and parsing are tested with plain
 * tables of cases, while the clock checks allow some slack for scheduling. The choice of tick
 * source and the time-stamp counter rate are kept for the life of a process, so tests that need
 * them fresh start a child process. That child runs one of the DISABLED_ tests, which ends by
 * calling ExitFromChildTest().
 */
#include "base/test/check_death.h"
#include "base/time/time.h"

#include <windows.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <sstream>
#include <string>

#include "base/command_line.h"
#include "base/cpu.h"
#include "base/test/run_test_in_child.h"
#include "base/test/wine.h"
#include "base/time/default_clock.h"
#include "base/time/default_tick_clock.h"
#include "base/time/elapsed_timer.h"
#include "base/time/time_win_internal.h"
#include "gtest/gtest.h"

namespace base {
namespace {

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

using test::ExitFromChildTest;
using test::kChildTestPassed;
using test::RunTestInChild;

// Lets a test bound the distance between two clock readings without knowing which of them is
// ahead.
TimeDelta Magnitude(TimeDelta delta) {
  return delta.is_negative() ? -delta : delta;
}

// A FILETIME holds one 64-bit count in two halves; the first cast keeps just the low 32 bits.
FILETIME FileTimeFromCount(uint64_t count) {
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(count);
  ft.dwHighDateTime = static_cast<DWORD>(count >> 32);
  return ft;
}

// The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
uint64_t CountFromFileTime(FILETIME ft) {
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// 2015-10-21 07:28:00.123 UTC, a Wednesday.
Time ReferenceTime() {
  return Time::UnixEpoch() + Seconds(1445412480) + Milliseconds(123);
}

// A result that does not fit becomes Max() or Min() instead of wrapping. Factory functions
// saturate too: kInt64Max milliseconds overflows when scaled to microseconds, and 1e300 seconds is
// beyond the integer range.
TEST(TimeDeltaTest, ArithmeticSaturatesAtLimits) {
  EXPECT_TRUE((TimeDelta::Max() + Microseconds(1)).is_max());
  EXPECT_TRUE(
      (TimeDelta::FromMicroseconds(kInt64Max - 1) + Microseconds(5)).is_max());
  EXPECT_TRUE(
      (TimeDelta::FromMicroseconds(kMin + 1) - Microseconds(5)).is_min());
  EXPECT_TRUE(
      (TimeDelta::FromMicroseconds(kMin + 1) + Microseconds(-5)).is_min());
  EXPECT_TRUE((Seconds(1) * kInt64Max).is_max());
  EXPECT_TRUE((Seconds(-1) * kInt64Max).is_min());
  EXPECT_TRUE((Milliseconds(kInt64Max)).is_max());
  EXPECT_TRUE((Hours(std::numeric_limits<uint64_t>::max())).is_max());
  EXPECT_TRUE(Seconds(1e300).is_max());
  EXPECT_TRUE(Seconds(-1e300).is_min());
  EXPECT_EQ((Seconds(2) - Milliseconds(500)).InMicroseconds(), 1500000);
}

// An infinite delta absorbs finite operands and changes only by sign. -Min() needs special
// treatment, since plain negation of the smallest int64_t overflows.
TEST(TimeDeltaTest, InfinitiesStayInfinite) {
  EXPECT_TRUE((Seconds(1) + TimeDelta::Max()).is_max());
  EXPECT_TRUE((Seconds(1) - TimeDelta::Max()).is_min());
  EXPECT_TRUE((TimeDelta::Max() - Seconds(1)).is_max());
  EXPECT_TRUE((TimeDelta::Min() + Seconds(1)).is_min());
  EXPECT_TRUE((TimeDelta::Max() + TimeDelta::Max()).is_max());
  EXPECT_TRUE((-TimeDelta::Max()).is_min());
  EXPECT_TRUE((-TimeDelta::Min()).is_max());
  EXPECT_TRUE((TimeDelta::Max() * -2).is_min());
  EXPECT_TRUE((TimeDelta::Max() / 3).is_max());
  EXPECT_TRUE((TimeDelta::Min() / -3).is_max());

  // Points in time follow the same rule: Max() stays Max() even when a finite delta is subtracted
  // from it.
  EXPECT_TRUE((Time::Max() + Seconds(1)).is_max());
  EXPECT_TRUE((Time::Max() - Seconds(1)).is_max());
  EXPECT_TRUE((Time() + TimeDelta::Max()).is_max());
  EXPECT_TRUE((Time() - TimeDelta::Max()).is_min());
  EXPECT_TRUE((Time::Max() - Time()).is_max());
  EXPECT_TRUE((TimeTicks::Max() - TimeTicks::Now()).is_max());
  EXPECT_TRUE(
      (TimeTicks() + Microseconds(kInt64Max - 1) + Seconds(1)).is_max());
}

// These have no meaningful answer: infinity minus infinity, zero over zero and infinity over
// infinity. They must stop the process instead of returning some number.
TEST(TimeDeltaDeathTest, OppositeInfinitiesAndZeroRatiosAreFatal) {
  EXPECT_CHECK_DEATH((void)(TimeDelta::Max() + TimeDelta::Min()));
  EXPECT_CHECK_DEATH((void)TimeDelta().Divide(TimeDelta()));
  EXPECT_CHECK_DEATH((void)TimeDelta::Max().Divide(TimeDelta::Min()));
}

// -1500 ms gives -1 s, not -2, because the integer getters drop the fraction. The RoundedUp getter
// takes the ceiling instead, so 1001 us gives 2 ms while -1001 us gives -1 ms.
TEST(TimeDeltaTest, ConversionsTruncateTowardZero) {
  EXPECT_EQ(Milliseconds(1500).InSeconds(), 1);
  EXPECT_EQ(Milliseconds(-1500).InSeconds(), -1);
  EXPECT_EQ(Microseconds(1999).InMilliseconds(), 1);
  EXPECT_EQ(Microseconds(-1999).InMilliseconds(), -1);
  EXPECT_EQ(Microseconds(1001).InMillisecondsRoundedUp(), 2);
  EXPECT_EQ(Microseconds(1000).InMillisecondsRoundedUp(), 1);
  EXPECT_EQ(Microseconds(-1001).InMillisecondsRoundedUp(), -1);
  EXPECT_EQ(Hours(49).InDays(), 2);
  EXPECT_EQ(Minutes(-61).InHours(), -1);
  EXPECT_EQ(Seconds(150).InMinutes(), 2);
  EXPECT_DOUBLE_EQ(Milliseconds(1500).InSecondsF(), 1.5);
  EXPECT_DOUBLE_EQ(Microseconds(1500).InMillisecondsF(), 1.5);
  EXPECT_EQ(Seconds(1.5).InMicroseconds(), 1500000);

  // Infinities must survive the conversion instead of being divided like ordinary counts. Each
  // getter reports them as the limit of its own return type, which for InDays() is int.
  EXPECT_EQ(TimeDelta::Max().InMilliseconds(), kInt64Max);
  EXPECT_EQ(TimeDelta::Min().InMillisecondsRoundedUp(), kMin);
  EXPECT_EQ(TimeDelta::Max().InDays(), std::numeric_limits<int>::max());
  EXPECT_EQ(TimeDelta::Min().InSecondsF(),
            -std::numeric_limits<double>::infinity());
}

// Dividing by a delta gives a double, where a zero divisor yields an infinity with the sign of the
// dividend. Dividing by a number gives a delta, where a zero divisor saturates to Max() or Min()
// in the same way.
TEST(TimeDeltaTest, DivisionFollowsSignsAndInfinities) {
  EXPECT_DOUBLE_EQ(Seconds(3).Divide(Seconds(2)), 1.5);
  EXPECT_DOUBLE_EQ(Seconds(3) / Seconds(-2), -1.5);
  EXPECT_EQ(Seconds(1).Divide(TimeDelta()),
            std::numeric_limits<double>::infinity());
  EXPECT_EQ(Seconds(-1).Divide(TimeDelta()),
            -std::numeric_limits<double>::infinity());
  EXPECT_EQ(TimeDelta::Max().Divide(Seconds(1)),
            std::numeric_limits<double>::infinity());
  EXPECT_EQ(Seconds(1).Divide(TimeDelta::Min()), 0.0);

  EXPECT_EQ((Seconds(3) / 2).InMicroseconds(), 1500000);
  EXPECT_TRUE((Seconds(1) / 0).is_max());
  EXPECT_TRUE((Seconds(-1) / 0).is_min());
}

TEST(TimeDeltaTest, FromStringReadsTermsOfNumberAndUnit) {
  // Terms add up: 1h30m is 3600 s + 1800 s, or 5400000000 us. Apart from zero and inf, a number
  // needs a unit, and spaces are refused. The digits themselves must fit in an int64_t, so
  // 9223372036854775808us fails, but a product that is too large saturates: 106751992d is just
  // over the limit and gives kInt64Max.
  const struct {
    const char* text;
    std::optional<int64_t> expected_us;
  } cases[] = {
      {"1h30m", 5400000000},
      {"1.5s", 1500000},
      {"-1.5h", -5400000000},
      {".5s", 500000},
      {"10.s", 10000000},
      {"10.ms", 10000},
      {"1d", 86400000000},
      {"2m", 120000000},
      {"3ms", 3000},
      {"4us", 4},
      {"1000ns", 0},
      {"1ms500us", 1500},
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"inf", kInt64Max},
      {"+inf", kInt64Max},
      {"-inf", kMin},
      {"9223372036854775807us", kInt64Max},
      {"1.0000000000000000000000001s", 1000000},
      {"106751992d", kInt64Max},
      {"9223372036854775808us", std::nullopt},
      {"5", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {"1 s", std::nullopt},
      {"1x", std::nullopt},
      {"s", std::nullopt},
      {".s", std::nullopt},
      {"1s2", std::nullopt},
      {" 1s", std::nullopt},
      {"infs", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<TimeDelta> parsed = TimeDelta::FromString(c.text);
    // Stops at a mismatch, so that in the block below the expected optional is known to hold a
    // value before it is dereferenced.
    ASSERT_EQ(parsed.has_value(), c.expected_us.has_value()) << c.text;
    if (parsed) {
      EXPECT_EQ(parsed->InMicroseconds(), *c.expected_us) << c.text;
    }
  }
}

TEST(TimeDeltaTest, StreamsSeconds) {
  const struct {
    TimeDelta delta;
    const char* text;
  } cases[] = {
      {Milliseconds(1500), "1.5 s"}, {TimeDelta(), "0 s"},
      {Seconds(-2), "-2 s"},         {TimeDelta::Max(), "inf s"},
      {TimeDelta::Min(), "-inf s"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    out << c.delta;
    EXPECT_EQ(out.str(), c.text);
  }
}

// Two counts are reserved: 0 stands for the null time and all bits set for Max(). Others are in
// units of 100 ns, ten to the microsecond, so a count of 9 truncates to 0 and also becomes null.
TEST(TimeTest, FileTimeReservesNullAndInfinity) {
  EXPECT_TRUE(Time::FromFileTime(FileTimeFromCount(0)).is_null());
  EXPECT_TRUE(Time::FromFileTime(FileTimeFromCount(~uint64_t{0})).is_max());
  EXPECT_EQ(Time::FromFileTime(FileTimeFromCount(10)).since_origin(),
            Microseconds(1));
  EXPECT_TRUE(Time::FromFileTime(FileTimeFromCount(9)).is_null());

  EXPECT_EQ(CountFromFileTime(Time().ToFileTime()), 0u);
  EXPECT_EQ(CountFromFileTime(Time::Max().ToFileTime()), ~uint64_t{0});
  EXPECT_EQ(CountFromFileTime((Time() + Microseconds(1)).ToFileTime()), 10u);
}

TEST(TimeTest, FileTimeAgreesWithSystemCalendar) {
  // The members are year, month, day of week, day, then the time of day, so the 3 is Wednesday and
  // 21 is the date. Windows converts them independently of the Time code, which gives a second
  // source for the expected count.
  const SYSTEMTIME st = {2015, 10, 3, 21, 7, 28, 0, 123};
  FILETIME ft;
  ASSERT_TRUE(::SystemTimeToFileTime(&st, &ft));
  EXPECT_EQ(Time::FromFileTime(ft), ReferenceTime());
  EXPECT_EQ(CountFromFileTime(ReferenceTime().ToFileTime()),
            CountFromFileTime(ft));
}

TEST(TimeTest, ExplodesToUtcCalendarFields) {
  Time::Exploded exploded;
  ReferenceTime().UTCExplode(&exploded);
  EXPECT_EQ(exploded.year, 2015);
  EXPECT_EQ(exploded.month, 10);
  // Days of the week count from Sunday as 0, so Wednesday is 3; the epoch below fell on a
  // Thursday, 4.
  EXPECT_EQ(exploded.day_of_week, 3);
  EXPECT_EQ(exploded.day_of_month, 21);
  EXPECT_EQ(exploded.hour, 7);
  EXPECT_EQ(exploded.minute, 28);
  EXPECT_EQ(exploded.second, 0);
  EXPECT_EQ(exploded.millisecond, 123);

  Time::Exploded epoch;
  Time::UnixEpoch().UTCExplode(&epoch);
  EXPECT_EQ(epoch.year, 1970);
  EXPECT_EQ(epoch.day_of_week, 4);
}

TEST(TimeTest, ExplodeOfImpossibleFileTimeIsAllZero) {
  // A file time is ten times the microsecond count and must fit in an int64_t. 922337203685477581
  // * 10 ends in 5810 and passes the limit, which ends in 5807; one microsecond less still fits
  // and lands in the year 30828.
  const Time times[] = {
      Time() - Microseconds(1),
      Time::Min(),
      Time::Max(),
      Time::FromDeltaSinceWindowsEpoch(Microseconds(922337203685477581)),
  };
  for (const Time& time : times) {
    Time::Exploded exploded;
    // Fills the struct with a nonzero pattern first, so a field that UTCExplode() leaves unwritten
    // makes the comparison with zero fail.
    std::memset(&exploded, 0x5A, sizeof(exploded));
    time.UTCExplode(&exploded);
    const Time::Exploded zero = {};
    EXPECT_EQ(std::memcmp(&exploded, &zero, sizeof(zero)), 0);
  }
  Time::Exploded last;
  Time::FromDeltaSinceWindowsEpoch(Microseconds(922337203685477580))
      .UTCExplode(&last);
  EXPECT_EQ(last.year, 30828);
}

TEST(TimeTest, FromExplodedRoundTripsAndRejectsBadFields) {
  Time::Exploded exploded;
  ReferenceTime().UTCExplode(&exploded);
  Time time;
  ASSERT_TRUE(Time::FromUTCExploded(exploded, &time));
  EXPECT_EQ(time, ReferenceTime());

  // The values 65536, -1 and 70000 do not fit a 16-bit SYSTEMTIME member. The other rows fit but
  // name no real date or time, such as month 13, hour 24 or 31 November, so the system call has to
  // refuse them.
  const Time::Exploded bad[] = {
      {2015, 13, 0, 1, 0, 0, 0, 0},    {2015, 0, 0, 1, 0, 0, 0, 0},
      {2015, 11, 0, 31, 0, 0, 0, 0},   {2015, 10, 0, 21, 24, 0, 0, 0},
      {65536, 1, 0, 1, 0, 0, 0, 0},    {2015, -1, 0, 1, 0, 0, 0, 0},
      {2015, 1, 0, 1, 0, 0, 0, 70000}, {2015, 2, 0, 30, 0, 0, 0, 0},
  };
  for (const Time::Exploded& fields : bad) {
    // Starts from a valid time, so that the null check below proves the failed call reset its
    // output.
    Time result = ReferenceTime();
    EXPECT_FALSE(Time::FromUTCExploded(fields, &result))
        << fields.year << "-" << fields.month << "-" << fields.day_of_month;
    EXPECT_TRUE(result.is_null());
  }
}

TEST(TimeTest, FromExplodedRejectsLeapDayOfCommonYear) {
  SKIP_UNDER_WINE("SystemTimeToFileTime accepts 29 February of a common year");
  Time result = ReferenceTime();
  EXPECT_FALSE(Time::FromUTCExploded({2015, 2, 0, 29, 0, 0, 0, 0}, &result));
  EXPECT_TRUE(result.is_null());
  EXPECT_TRUE(Time::FromUTCExploded({2016, 2, 0, 29, 0, 0, 0, 0}, &result));
}

TEST(TimeTest, LocalExplodeRoundTrips) {
  // Whole milliseconds: the calendar fields hold no finer part.
  const Time times[] = {ReferenceTime(),
                        Time::UnixEpoch() + Days(180) + Hours(13)};
  for (const Time& time : times) {
    Time::Exploded local;
    time.LocalExplode(&local);
    // A failed explode leaves every field zero, so a nonzero year shows that the conversion took
    // place.
    EXPECT_NE(local.year, 0);
    Time back;
    ASSERT_TRUE(Time::FromLocalExploded(local, &back));
    EXPECT_EQ(back, time);
  }
}

TEST(TimeTest, StreamsUtcText) {
  const struct {
    Time time;
    const char* text;
  } cases[] = {
      {Time(), "1601-01-01 00:00:00.000000 UTC"},
      {Time::UnixEpoch() + Microseconds(1250001),
       "1970-01-01 00:00:01.250001 UTC"},
      {ReferenceTime(), "2015-10-21 07:28:00.123000 UTC"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    out << c.time;
    EXPECT_EQ(out.str(), c.text);
  }
}

TEST(TimeTest, FromStringUsesTimeStringParser) {
  Time time;
  // GMT is spelled out in both texts, so the UTC and the local variant must agree whatever the
  // machine's zone.
  ASSERT_TRUE(Time::FromUTCString("Wed, 21 Oct 2015 07:28:00.123 GMT", &time));
  EXPECT_EQ(time, ReferenceTime());
  ASSERT_TRUE(Time::FromString("21 Oct 2015 07:28:00.123 GMT", &time));
  EXPECT_EQ(time, ReferenceTime());

  // Unlike FromUTCExploded(), which resets its output to null on failure, a failed string parse
  // leaves the caller's value as it was.
  Time untouched = ReferenceTime();
  EXPECT_FALSE(Time::FromUTCString("", &untouched));
  EXPECT_FALSE(Time::FromUTCString(nullptr, &untouched));
  EXPECT_FALSE(Time::FromUTCString("no date here", &untouched));
  EXPECT_EQ(untouched, ReferenceTime());
}

TEST(TimeTest, NowFollowsSystemClock) {
  FILETIME ft;
  ::GetSystemTimePreciseAsFileTime(&ft);
  const Time system = Time::FromFileTime(ft);
  const Time now = Time::Now();
  const Time from_system = Time::NowFromSystemTime();
  // Now() extrapolates from an earlier pair of readings, so it is only held to within a second of
  // the system clock. NowFromSystemTime() reads the system clock afresh after `system` was taken,
  // and so must not come before it.
  EXPECT_LT(Magnitude(now - system), Seconds(1));
  EXPECT_LE(system, from_system);
  EXPECT_LT(Magnitude(from_system - now), Seconds(1));
  EXPECT_LE(from_system, Time::Now() + Milliseconds(20));
  EXPECT_LT(Magnitude(DefaultClock::GetInstance()->Now() - Time::Now()),
            Seconds(1));
}

TEST(TimeTicksTest, NeverGoesBackwards) {
  TimeTicks previous = TimeTicks::Now();
  EXPECT_FALSE(previous.is_null());
  for (int i = 0; i < 100000; ++i) {
    const TimeTicks now = DefaultTickClock::GetInstance()->NowTicks();
    // Equal readings are allowed, since a coarse clock can return the same value many times in a
    // row.
    ASSERT_GE(now, previous);
    previous = now;
  }
}

TEST(TimeTicksTest, ElapsedTimerMeasuresSleep) {
  const ElapsedTimer timer;
  ::Sleep(30);
  // The bound is below the 30 ms requested, because the sleep and the tick source may both round
  // to a coarse timer step.
  EXPECT_GE(timer.Elapsed(), Milliseconds(20));
  EXPECT_LE(timer.start_time(), TimeTicks::Now());
}

TEST(TimeTicksTest, SnapsToNextTickOfPhase) {
  // Builds tick values from small numbers, so that the table can be checked by hand.
  const auto ticks = [](int64_t us) { return TimeTicks() + Microseconds(us); };
  // The result is the first time at or after `now` that lies a whole number of intervals from the
  // phase. The phase may be later than now: from 21 with interval 4, stepping back twice gives 13.
  // From 6, one step gives 10, which equals now and is returned unchanged.
  const struct {
    int64_t now;
    int64_t phase;
    int64_t interval;
    int64_t expected;
  } cases[] = {
      {10, 0, 4, 12},  {12, 0, 4, 12}, {10, 13, 4, 13},
      {10, 21, 4, 13}, {10, 6, 4, 10}, {1000, 3, 1000, 1003},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ticks(c.now).SnappedToNextTick(ticks(c.phase),
                                             Microseconds(c.interval)),
              ticks(c.expected))
        << c.now << " " << c.phase << " " << c.interval;
  }
}

TEST(TimeTicksTest, PerformanceCounterConversionIsExact) {
  // 9223372036854 is the largest count that can be multiplied by 10^6 in 63 bits, so it and its
  // successor exercise both branches of the conversion.
  const int64_t counts[] = {
      0, 1, 9223372036854, 9223372036855, 1000000000000000, kInt64Max};
  const int64_t frequencies[] = {10000000, 3579545, 2400000000};
  for (int64_t frequency : frequencies) {
    for (int64_t count : counts) {
      // The 128-bit product cannot overflow, so this is the exact quotient, truncated once.
      const __int128 exact = static_cast<__int128>(count) * 1000000 / frequency;
      EXPECT_EQ(time_internal::QPCValueToMicroseconds(count, frequency),
                static_cast<int64_t>(exact))
          << count << " at " << frequency;
    }
  }
}

// Points at the next reading to hand out. It is global because the clock takes a plain function
// pointer, which cannot carry state of its own.
const uint32_t* g_fake_milliseconds = nullptr;
// Advances on each call without a bound check, so the array must hold at least as many readings as
// the clock will take.
uint32_t NextFakeMilliseconds() {
  return *g_fake_milliseconds++;
}

TEST(TimeTicksTest, RolloverClockKeepsCountingPastWrap) {
  // A wrap is noticed when the top byte falls. 0xFFFFFFF0 followed by 0x00000010 adds the first
  // 2^32 ms, and 0x80000000 followed by 0x00000001 adds the second, although no reading came close
  // to the wrap.
  static const uint32_t readings[] = {0x00000005, 0x7FFFFFFF, 0xFFFFFF00,
                                      0xFFFFFFF0, 0x00000010, 0x00000020,
                                      0x80000000, 0x00000001};
  g_fake_milliseconds = readings;
  time_internal::RolloverClock clock(&NextFakeMilliseconds);

  const int64_t kWrap = int64_t{1} << 32;
  const int64_t expected_ms[] = {
      0x5,          0x7FFFFFFF,   0xFFFFFF00,         0xFFFFFFF0,
      kWrap + 0x10, kWrap + 0x20, kWrap + 0x80000000, 2 * kWrap + 1};
  for (int64_t expected : expected_ms) {
    EXPECT_EQ(clock.Now().since_origin().InMicroseconds(), expected * 1000);
  }
}

// The counter starts at zero only if nothing else in the process holds a request. With two users
// the period must stay at 8 after the first release and drop to 0 after the second.
TEST(TimeTicksTest, FinerTimerResolutionFollowsUserCount) {
  EXPECT_EQ(time_internal::GetRequestedTimerPeriod(), 0u);
  EXPECT_TRUE(TimeTicks::SetHighResolutionTimerUsage(true));
  EXPECT_EQ(time_internal::GetRequestedTimerPeriod(), 8u);
  EXPECT_TRUE(TimeTicks::SetHighResolutionTimerUsage(true));
  EXPECT_TRUE(TimeTicks::SetHighResolutionTimerUsage(false));
  EXPECT_EQ(time_internal::GetRequestedTimerPeriod(), 8u);
  EXPECT_TRUE(TimeTicks::SetHighResolutionTimerUsage(false));
  EXPECT_EQ(time_internal::GetRequestedTimerPeriod(), 0u);
}

TEST(TimeTicksTest, ForcedSwitchSelectsPerformanceCounter) {
  // The tick source is fixed at the first reading, which this process may already have made, so a
  // new process has to carry the switch. The DISABLED_ prefix keeps gtest from running the target
  // test in an ordinary pass, where the switch would be absent.
  EXPECT_EQ(RunTestInChild(L"TimeTicksChildTest.DISABLED_IsHighResolution",
                         L"--force-high-res-timeticks=enabled"),
            kChildTestPassed);
}

TEST(TimeTicksTest, OtherSwitchValueFollowsProcessor) {
  // With the switch present, a value other than "enabled" also rules out the random choice, so the
  // outcome depends on the processor alone.
  EXPECT_EQ(RunTestInChild(L"TimeTicksChildTest.DISABLED_FollowsProcessor",
                         L"--force-high-res-timeticks=disabled"),
            kChildTestPassed);
}

TEST(TimeTicksChildTest, DISABLED_IsHighResolution) {
  // Has to come before the first use of TimeTicks, because the switch is consulted only while the
  // tick source is being selected.
  CommandLine::Init(0, nullptr);
  EXPECT_EQ(
      CommandLine::Current()->GetSwitchValueASCII("force-high-res-timeticks"),
      "enabled");
  EXPECT_TRUE(TimeTicks::IsHighResolution());
  ExitFromChildTest();
}

TEST(TimeTicksChildTest, DISABLED_FollowsProcessor) {
  CommandLine::Init(0, nullptr);
  EXPECT_TRUE(CommandLine::Current()->HasSwitch("force-high-res-timeticks"));
  EXPECT_EQ(TimeTicks::IsHighResolution(),
            CPU().has_non_stop_time_stamp_counter());
  ExitFromChildTest();
}

TEST(ThreadTicksTest, SupportFollowsInvariantTimeStampCounter) {
  EXPECT_EQ(ThreadTicks::IsSupported(),
            CPU().has_non_stop_time_stamp_counter());
}

TEST(ThreadTicksTest, CountsThreadCpuTime) {
  if (!ThreadTicks::IsSupported())
    GTEST_SKIP() << "the processor has no invariant time-stamp counter";
  // The counter rate is known only once 50 ms have passed.
  while (TscTicksPerSecond() == 0)
    ::Sleep(10);

  SKIP_UNDER_WINE("QueryThreadCycleTime fails with ERROR_CALL_NOT_IMPLEMENTED");
  const ThreadTicks begin = ThreadTicks::Now();
  volatile uint64_t sink = 0;
  // Keeps the thread busy for 50 ms of elapsed time. Only 10 ms of processor time is demanded,
  // since other threads may take the processor meanwhile.
  const TimeTicks end = TimeTicks::Now() + Milliseconds(50);
  while (TimeTicks::Now() < end)
    sink = sink + 1;
  const ThreadTicks after = ThreadTicks::Now();
  EXPECT_GT(after - begin, Milliseconds(10));

  // Sleeping uses no processor time.
  ::Sleep(50);
  // If sleeping were counted, the difference would be about 50 ms and exceed this bound.
  EXPECT_LT(ThreadTicks::Now() - after, Milliseconds(30));
}

// Needs a new process because a rate, once measured, is cached and would hide the initial zero.
TEST(ThreadTicksTest, TscRateIsUnknownDuringFirst50ms) {
  EXPECT_EQ(
      RunTestInChild(L"ThreadTicksChildTest.DISABLED_TscRateNeeds50ms", L""),
      kChildTestPassed);
}

TEST(ThreadTicksChildTest, DISABLED_TscRateNeeds50ms) {
  // The first call records the starting readings and the second follows far sooner than 50 ms, so
  // neither can give a rate yet. The sleep then carries the third call past the limit.
  EXPECT_EQ(TscTicksPerSecond(), 0);
  EXPECT_EQ(TscTicksPerSecond(), 0);
  ::Sleep(60);
  EXPECT_GT(TscTicksPerSecond(), 0);
  ExitFromChildTest();
}

}  // namespace
}  // namespace base
