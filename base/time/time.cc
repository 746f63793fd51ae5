/*
 * Converts TimeDelta to other units, divides and parses it, snaps TimeTicks to a grid of ticks,
 * and prints deltas and times. A delta is a count of microseconds in which Max and Min stand for
 * the infinities, so the unit conversions test for these before they divide. Parsing eats
 * number-and-unit terms off the front of the text and adds them up. Division without a meaningful
 * result ends in TimeArithmeticFailed, which crashes.
 */
#include "base/time/time.h"

#include <cinttypes>
#include <cstdio>
#include <limits>

#include "base/check.h"
#include "base/immediate_crash.h"
#include "base/log_stream.h"

namespace base {

namespace time_internal {

void TimeArithmeticFailed() {
  base::ImmediateCrash();
}

}  // namespace time_internal

namespace {

constexpr int64_t kMicrosecondsPerMillisecond = 1000;
constexpr int64_t kMicrosecondsPerSecond = 1000000;
constexpr int64_t kMicrosecondsPerMinute = 60 * kMicrosecondsPerSecond;
constexpr int64_t kMicrosecondsPerHour = 60 * kMicrosecondsPerMinute;
constexpr int64_t kMicrosecondsPerDay = 24 * kMicrosecondsPerHour;

// Infinite deltas become the largest or smallest value of T. Finite ones are cut toward zero:
// 1,999,999 us is 1 second and -1,999,999 us is -1 second.
template <typename T>
T TruncatedUnits(TimeDelta delta, int64_t unit_us) {
  if (delta.is_max())
    return std::numeric_limits<T>::max();
  if (delta.is_min())
    return std::numeric_limits<T>::min();
  return static_cast<T>(delta.InMicroseconds() / unit_us);
}

// Keeps the fraction, so 1,500 us is 1.5 ms, and maps Max and Min to the floating-point
// infinities.
double FloatingUnits(TimeDelta delta, double unit_us) {
  if (delta.is_max())
    return std::numeric_limits<double>::infinity();
  if (delta.is_min())
    return -std::numeric_limits<double>::infinity();
  return static_cast<double>(delta.InMicroseconds()) / unit_us;
}

double ToDouble(TimeDelta delta) {
  return FloatingUnits(delta, 1.0);
}

// One term of an interval text: a number and its unit.
struct IntervalTerm {
  int64_t int_part = 0;
  int64_t frac_part = 0;
  int64_t frac_scale = 1;
  TimeDelta unit;
};

// Takes one digit off the front of the text; on anything else, or at the end, the text stays as it
// was.
bool ConsumeDigit(std::string_view& text, int* digit) {
  if (text.empty() || text[0] < '0' || text[0] > '9')
    return false;
  *digit = text[0] - '0';
  text.remove_prefix(1);
  return true;
}

// Reads digits, an optional fraction and a unit. "5.s" and ".5s" both pass, while "." or a number
// without a unit fails. On failure the text may already be partly consumed, so the caller has to
// give up.
bool ConsumeIntervalTerm(std::string_view& text, IntervalTerm* term) {
  int digit;
  bool any_digit = false;
  while (ConsumeDigit(text, &digit)) {
    // A whole part that does not fit in 64 bits makes the term invalid instead of wrapping.
    if (__builtin_mul_overflow(term->int_part, int64_t{10}, &term->int_part) ||
        __builtin_add_overflow(term->int_part, int64_t{digit},
                               &term->int_part)) {
      return false;
    }
    any_digit = true;
  }
  if (!text.empty() && text[0] == '.') {
    text.remove_prefix(1);
    while (ConsumeDigit(text, &digit)) {
      // Digits past the precision of the scale are read and dropped.
      if (term->frac_scale < 922337203685477581) {
        // For "1.25s" this ends with frac_part 25 and frac_scale 100. The bound lets the scale
        // grow to 10^18 at most, so neither product overflows.
        term->frac_part = term->frac_part * 10 + digit;
        term->frac_scale *= 10;
      }
      any_digit = true;
    }
  }
  if (!any_digit)
    return false;

  // The first matching prefix wins, so "ms" must stand before "m"; otherwise "5ms" would be read
  // as 5 minutes followed by a stray "s". Nanoseconds are below the resolution and have unit 0, so
  // such a term is accepted but adds nothing.
  static constexpr struct {
    std::string_view name;
    int64_t unit_us;
  } kUnits[] = {{"ns", 0},
                {"us", 1},
                {"ms", kMicrosecondsPerMillisecond},
                {"s", kMicrosecondsPerSecond},
                {"m", kMicrosecondsPerMinute},
                {"h", kMicrosecondsPerHour},
                {"d", kMicrosecondsPerDay}};
  for (const auto& unit : kUnits) {
    if (text.starts_with(unit.name)) {
      text.remove_prefix(unit.name.size());
      term->unit = TimeDelta::FromMicroseconds(unit.unit_us);
      return true;
    }
  }
  return false;
}

}  // namespace

int TimeDelta::InDays() const {
  return TruncatedUnits<int>(*this, kMicrosecondsPerDay);
}

int TimeDelta::InHours() const {
  return TruncatedUnits<int>(*this, kMicrosecondsPerHour);
}

int TimeDelta::InMinutes() const {
  return TruncatedUnits<int>(*this, kMicrosecondsPerMinute);
}

int64_t TimeDelta::InSeconds() const {
  return TruncatedUnits<int64_t>(*this, kMicrosecondsPerSecond);
}

double TimeDelta::InSecondsF() const {
  return FloatingUnits(*this, kMicrosecondsPerSecond);
}

int64_t TimeDelta::InMilliseconds() const {
  return TruncatedUnits<int64_t>(*this, kMicrosecondsPerMillisecond);
}

int64_t TimeDelta::InMillisecondsRoundedUp() const {
  if (is_inf())
    return InMilliseconds();
  const int64_t result = delta_ / kMicrosecondsPerMillisecond;
  // Division cuts toward zero, so only a positive remainder needs the extra step: 1,500 us gives
  // 2, while -1,500 us gives -1, which is already the upper neighbour.
  return delta_ > result * kMicrosecondsPerMillisecond ? result + 1 : result;
}

double TimeDelta::InMillisecondsF() const {
  return FloatingUnits(*this, kMicrosecondsPerMillisecond);
}

double TimeDelta::InMicrosecondsF() const {
  return FloatingUnits(*this, 1.0);
}

TimeDelta TimeDelta::operator/(int64_t divisor) const {
  if (divisor == 0) {
    // Zero divided by zero has no answer and crashes; any other delta over zero becomes the
    // infinity of its own sign.
    if (delta_ == 0)
      time_internal::TimeArithmeticFailed();
    return delta_ > 0 ? Max() : Min();
  }
  // An infinity keeps its size under division, and a negative divisor only flips its sign.
  if (is_inf())
    return divisor < 0 ? -*this : *this;
  return TimeDelta(delta_ / divisor);
}

double TimeDelta::Divide(TimeDelta divisor) const {
  // Zero over zero and infinity over infinity are undefined and crash. Other pairs follow
  // floating-point rules: a finite delta over an infinite one is 0, and a non-zero one over zero
  // is infinite.
  if ((is_zero() && divisor.is_zero()) || (is_inf() && divisor.is_inf()))
    time_internal::TimeArithmeticFailed();
  return ToDouble(*this) / ToDouble(divisor);
}

// static
std::optional<TimeDelta> TimeDelta::FromString(std::string_view text) {
  int sign = 1;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    sign = text[0] == '-' ? -1 : 1;
    text.remove_prefix(1);
  }
  if (text.empty())
    return std::nullopt;
  // Zero is the one number allowed without a unit; this and "inf" are compared after the sign is
  // removed, so "-inf" gives Min.
  if (text == "0")
    return TimeDelta();
  if (text == "inf")
    return sign < 0 ? Min() : Max();

  TimeDelta delta;
  while (!text.empty()) {
    IntervalTerm term;
    if (!ConsumeIntervalTerm(text, &term))
      return std::nullopt;
    // The leading sign applies to every term: "-1m30s" is -60 s and then -30 s, so -90 s. A sign
    // between terms is rejected, since a term must begin with a digit or a point.
    delta += term.unit * (sign * term.int_part);
    if (term.frac_part != 0) {
      // The fraction is scaled by the unit as a double: "1.5s" adds 1,000,000 * 5 / 10 = 500,000
      // us to the whole second.
      delta += TimeDelta::FromMicroseconds(time_internal::SaturatedFromDouble(
          static_cast<double>(term.unit.InMicroseconds()) *
          (sign * static_cast<double>(term.frac_part) /
           static_cast<double>(term.frac_scale))));
    }
  }
  return delta;
}

// Returns this time if it lies on a tick, else the next tick after it. With phase 10 and interval
// 10, time 25 gives -15 % 10 = -5, plus 10 is 5, so 30. With phase 30, time 5 gives 25 % 10 = 5,
// so 10.
TimeTicks TimeTicks::SnappedToNextTick(TimeTicks tick_phase,
                                       TimeDelta tick_interval) const {
  TimeDelta offset = tick_phase - *this;
  // A zero interval would divide by zero, and infinite values have no usable remainder, so the
  // offset then stays as it is.
  if (!offset.is_inf() && !tick_interval.is_zero() && !tick_interval.is_inf()) {
    offset = TimeDelta::FromMicroseconds(offset.InMicroseconds() %
                                         tick_interval.InMicroseconds());
  }
  if (offset.is_zero())
    return *this;
  // The remainder takes the sign of the offset, so a phase in the past leaves a step backward; one
  // interval turns it into a step forward.
  if (tick_phase < *this)
    offset += tick_interval;
  return *this + offset;
}

logging::LogStream& operator<<(logging::LogStream& out, TimeDelta delta) {
  return out << delta.InSecondsF() << " s";
}

logging::LogStream& operator<<(logging::LogStream& out, Time time) {
  Time::Exploded exploded;
  time.UTCExplode(&exploded);
  char text[64];
  // The six decimals come from the raw microsecond count: its remainder by one second is the part
  // below the printed seconds.
  std::snprintf(text, sizeof(text),
                "%04d-%02d-%02d %02d:%02d:%02d.%06" PRId64 " UTC",
                exploded.year, exploded.month, exploded.day_of_month,
                exploded.hour, exploded.minute, exploded.second,
                time.ToDeltaSinceWindowsEpoch().InMicroseconds() %
                    kMicrosecondsPerSecond);
  return out << text;
}

}  // namespace base
