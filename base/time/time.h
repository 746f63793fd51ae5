// The system's notion of time. Time is a wall-clock instant (microseconds
// since 1601-01-01 00:00 UTC, the Windows file-time epoch), TimeDelta an
// interval, TimeTicks the monotonic clock of every timeout, delay and
// measurement, ThreadTicks the CPU time of the calling thread. Arithmetic
// saturates at the 64-bit limits and infinite values stay infinite.
#ifndef BASE_TIME_TIME_H_
#define BASE_TIME_TIME_H_

#include <cstdint>
#include <iosfwd>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>

struct _FILETIME;

namespace logging {
class LogStream;
}  // namespace logging

namespace base {

class TimeDelta;

namespace time_internal {

inline constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
inline constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Terminates the process: adding opposite infinities, and the like.
[[noreturn]] void TimeArithmeticFailed();

constexpr bool IsInfinite(int64_t value) {
  return value == kMax || value == kMin;
}

// Saturating sum of two counts. Infinities stay infinite; meeting the
// opposite infinity is a programming error.
constexpr int64_t SaturatedAdd(int64_t value, int64_t delta) {
  if (IsInfinite(delta)) {
    if (IsInfinite(value) && value != delta)
      TimeArithmeticFailed();
    return delta;
  }
  if (IsInfinite(value))
    return value;
  int64_t result;
  if (__builtin_add_overflow(value, delta, &result))
    return delta < 0 ? kMin : kMax;
  return result;
}

constexpr int64_t SaturatedSub(int64_t value, int64_t delta) {
  if (IsInfinite(delta)) {
    if (value == delta)
      TimeArithmeticFailed();
    return delta == kMax ? kMin : kMax;
  }
  if (IsInfinite(value))
    return value;
  int64_t result;
  if (__builtin_sub_overflow(value, delta, &result))
    return delta < 0 ? kMax : kMin;
  return result;
}

constexpr int64_t SaturatedMul(int64_t a, int64_t b) {
  int64_t result;
  if (__builtin_mul_overflow(a, b, &result))
    return ((a < 0) != (b < 0)) ? kMin : kMax;
  return result;
}

// A double to a count, saturating; NaN is a programming error.
constexpr int64_t SaturatedFromDouble(double value) {
  if (value != value)
    TimeArithmeticFailed();
  if (value >= 9223372036854775807.0)
    return kMax;
  if (value <= -9223372036854775808.0)
    return kMin;
  return static_cast<int64_t>(value);
}

}  // namespace time_internal

class TimeDelta {
 public:
  constexpr TimeDelta() = default;

  static constexpr TimeDelta FromMicroseconds(int64_t us) {
    return TimeDelta(us);
  }
  static constexpr TimeDelta Max() { return TimeDelta(time_internal::kMax); }
  static constexpr TimeDelta Min() { return TimeDelta(time_internal::kMin); }

  // Parses an optional sign, then "0", "inf" or one or more terms of a
  // number and a unit ("ns", "us", "ms", "s", "m", "h", "d"): "1h30m",
  // "1.5s", "-inf". Empty when the text does not parse.
  static std::optional<TimeDelta> FromString(std::string_view text);

  constexpr bool is_zero() const { return delta_ == 0; }
  constexpr bool is_positive() const { return delta_ > 0; }
  constexpr bool is_negative() const { return delta_ < 0; }
  constexpr bool is_max() const { return delta_ == time_internal::kMax; }
  constexpr bool is_min() const { return delta_ == time_internal::kMin; }
  constexpr bool is_inf() const { return is_max() || is_min(); }

  // Conversions truncate toward zero; the infinities map to the limits of
  // the result type.
  constexpr int64_t InMicroseconds() const { return delta_; }
  int InDays() const;
  int InHours() const;
  int InMinutes() const;
  int64_t InSeconds() const;
  double InSecondsF() const;
  int64_t InMilliseconds() const;
  int64_t InMillisecondsRoundedUp() const;
  double InMillisecondsF() const;
  double InMicrosecondsF() const;

  constexpr TimeDelta operator+(TimeDelta other) const {
    return TimeDelta(time_internal::SaturatedAdd(delta_, other.delta_));
  }
  constexpr TimeDelta operator-(TimeDelta other) const {
    return TimeDelta(time_internal::SaturatedSub(delta_, other.delta_));
  }
  constexpr TimeDelta& operator+=(TimeDelta other) {
    return *this = *this + other;
  }
  constexpr TimeDelta& operator-=(TimeDelta other) {
    return *this = *this - other;
  }
  constexpr TimeDelta operator-() const {
    if (is_max())
      return Min();
    if (is_min())
      return Max();
    return TimeDelta(-delta_);
  }
  constexpr TimeDelta operator*(int64_t factor) const {
    if (is_inf() && factor != 0)
      return factor < 0 ? -*this : *this;
    return TimeDelta(time_internal::SaturatedMul(delta_, factor));
  }
  constexpr TimeDelta& operator*=(int64_t factor) {
    return *this = *this * factor;
  }
  // Dividing by 0 saturates by the sign of this interval (0 / 0 is fatal);
  // an infinite interval stays infinite.
  TimeDelta operator/(int64_t divisor) const;
  TimeDelta& operator/=(int64_t divisor) { return *this = *this / divisor; }

  // The ratio of two intervals. 0 / 0 and infinity / infinity are fatal; a
  // finite non-zero interval over 0 gives an infinity of the matching sign.
  double Divide(TimeDelta divisor) const;
  double operator/(TimeDelta divisor) const { return Divide(divisor); }

  constexpr auto operator<=>(const TimeDelta&) const = default;

 private:
  constexpr explicit TimeDelta(int64_t delta_us) : delta_(delta_us) {}

  int64_t delta_ = 0;
};

constexpr TimeDelta operator*(int64_t factor, TimeDelta delta) {
  return delta * factor;
}

// Writes the interval in seconds as a double followed by " s" (into a log
// line; into a standard stream for tests, stream_operators.cc).
logging::LogStream& operator<<(logging::LogStream& out, TimeDelta delta);
std::ostream& operator<<(std::ostream& out, TimeDelta delta);

namespace time_internal {

template <typename T>
constexpr TimeDelta FromUnits(T value, int64_t unit_us) {
  static_assert(std::is_arithmetic_v<T>);
  if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_unsigned_v<T>) {
      if (value > static_cast<uint64_t>(kMax))
        return TimeDelta::Max();
    }
    return TimeDelta::FromMicroseconds(
        SaturatedMul(static_cast<int64_t>(value), unit_us));
  } else {
    return TimeDelta::FromMicroseconds(
        SaturatedFromDouble(static_cast<double>(value) * unit_us));
  }
}

}  // namespace time_internal

template <typename T>
constexpr TimeDelta Days(T n) {
  return time_internal::FromUnits(n, int64_t{86400000000});
}
template <typename T>
constexpr TimeDelta Hours(T n) {
  return time_internal::FromUnits(n, int64_t{3600000000});
}
template <typename T>
constexpr TimeDelta Minutes(T n) {
  return time_internal::FromUnits(n, int64_t{60000000});
}
template <typename T>
constexpr TimeDelta Seconds(T n) {
  return time_internal::FromUnits(n, int64_t{1000000});
}
template <typename T>
constexpr TimeDelta Milliseconds(T n) {
  return time_internal::FromUnits(n, int64_t{1000});
}
template <typename T>
constexpr TimeDelta Microseconds(T n) {
  return time_internal::FromUnits(n, int64_t{1});
}

namespace time_internal {

// The common part of the three instant types: one microsecond count.
template <class TimeClass>
class TimeBase {
 public:
  constexpr bool is_null() const { return us_ == 0; }
  constexpr bool is_max() const { return us_ == kMax; }
  constexpr bool is_min() const { return us_ == kMin; }
  constexpr bool is_inf() const { return is_max() || is_min(); }

  static constexpr TimeClass Max() { return TimeClass(kMax); }
  static constexpr TimeClass Min() { return TimeClass(kMin); }

  // The count from the type's origin.
  constexpr TimeDelta since_origin() const {
    return TimeDelta::FromMicroseconds(us_);
  }

  constexpr TimeClass operator+(TimeDelta delta) const {
    return TimeClass(SaturatedAdd(us_, delta.InMicroseconds()));
  }
  constexpr TimeClass operator-(TimeDelta delta) const {
    return TimeClass(SaturatedSub(us_, delta.InMicroseconds()));
  }
  constexpr TimeClass& operator+=(TimeDelta delta) {
    return static_cast<TimeClass&>(*this = (*this + delta));
  }
  constexpr TimeClass& operator-=(TimeDelta delta) {
    return static_cast<TimeClass&>(*this = (*this - delta));
  }
  constexpr TimeDelta operator-(TimeClass other) const {
    return TimeDelta::FromMicroseconds(SaturatedSub(us_, other.us_));
  }

  constexpr auto operator<=>(const TimeBase&) const = default;

 protected:
  constexpr explicit TimeBase(int64_t us) : us_(us) {}

  int64_t us_;
};

}  // namespace time_internal

template <class TimeClass>
constexpr TimeClass operator+(TimeDelta delta, TimeClass t) requires
    std::is_base_of_v<time_internal::TimeBase<TimeClass>, TimeClass> {
  return t + delta;
}

class Time : public time_internal::TimeBase<Time> {
 public:
  static constexpr int64_t kMicrosecondsPerSecond = 1000000;
  // Microseconds from 1601-01-01 to 1970-01-01.
  static constexpr int64_t kTimeTToMicrosecondsOffset = 11644473600000000;

  // Calendar fields, in the order of the Windows SYSTEMTIME record.
  struct Exploded {
    int year;          // Four digits.
    int month;         // 1 to 12.
    int day_of_week;   // 0 is Sunday.
    int day_of_month;  // 1 to 31.
    int hour;          // 0 to 23.
    int minute;
    int second;
    int millisecond;
  };

  // The null time.
  constexpr Time() : TimeBase(0) {}

  static constexpr Time UnixEpoch() { return Time(kTimeTToMicrosecondsOffset); }
  static constexpr Time FromDeltaSinceWindowsEpoch(TimeDelta delta) {
    return Time(delta.InMicroseconds());
  }
  constexpr TimeDelta ToDeltaSinceWindowsEpoch() const {
    return TimeDelta::FromMicroseconds(us_);
  }

  // The wall clock, with sub-millisecond resolution.
  static Time Now();
  // The system clock read directly; also re-bases Now.
  static Time NowFromSystemTime();

  // 0 is the null time and all bits set the infinite future.
  static Time FromFileTime(_FILETIME ft);
  _FILETIME ToFileTime() const;

  // False, with `time` set to the null time, when a field is out of range or
  // the calendar conversion fails.
  [[nodiscard]] static bool FromExploded(bool is_local,
                                         const Exploded& exploded,
                                         Time* time);
  [[nodiscard]] static bool FromUTCExploded(const Exploded& exploded,
                                            Time* time) {
    return FromExploded(false, exploded, time);
  }
  [[nodiscard]] static bool FromLocalExploded(const Exploded& exploded,
                                              Time* time) {
    return FromExploded(true, exploded, time);
  }
  // All fields 0 when the time cannot be a file time or conversion fails.
  void Explode(bool is_local, Exploded* exploded) const;
  void UTCExplode(Exploded* exploded) const { Explode(false, exploded); }
  void LocalExplode(Exploded* exploded) const { Explode(true, exploded); }

  // Parses a free-form date and time ("Wed, 21 Oct 2015 07:28:00 GMT"); a
  // text without a zone is read as local time or as UTC.
  [[nodiscard]] static bool FromString(const char* time_string,
                                       bool is_local,
                                       Time* parsed_time);
  [[nodiscard]] static bool FromString(const char* time_string,
                                       Time* parsed_time) {
    return FromString(time_string, true, parsed_time);
  }
  [[nodiscard]] static bool FromUTCString(const char* time_string,
                                          Time* parsed_time) {
    return FromString(time_string, false, parsed_time);
  }

 private:
  friend class time_internal::TimeBase<Time>;
  constexpr explicit Time(int64_t us) : TimeBase(us) {}
};

// Writes "YYYY-MM-DD hh:mm:ss.uuuuuu UTC".
logging::LogStream& operator<<(logging::LogStream& out, Time time);
std::ostream& operator<<(std::ostream& out, Time time);

class TimeTicks : public time_internal::TimeBase<TimeTicks> {
 public:
  // The null value.
  constexpr TimeTicks() : TimeBase(0) {}

  // The monotonic clock; the tick source is chosen at its first reading.
  static TimeTicks Now();
  // True when the tick source is the performance counter.
  static bool IsHighResolution();
  // Counts users of the finer (8 ms) system timer resolution; always true.
  static bool SetHighResolutionTimerUsage(bool activate);

  // The first instant at or after this one that lies a whole number of
  // `tick_interval`s from `tick_phase`.
  TimeTicks SnappedToNextTick(TimeTicks tick_phase,
                              TimeDelta tick_interval) const;

 private:
  friend class time_internal::TimeBase<TimeTicks>;
  constexpr explicit TimeTicks(int64_t us) : TimeBase(us) {}
};

class ThreadTicks : public time_internal::TimeBase<ThreadTicks> {
 public:
  constexpr ThreadTicks() : TimeBase(0) {}

  // True when the processor has an invariant time-stamp counter.
  static bool IsSupported();
  // CPU time of the calling thread; 0 while the counter rate is unknown.
  static ThreadTicks Now();

 private:
  friend class time_internal::TimeBase<ThreadTicks>;
  constexpr explicit ThreadTicks(int64_t us) : TimeBase(us) {}
};

// The measured time-stamp-counter rate in ticks per second; 0 until at
// least 50 ms have passed since the first call.
double TscTicksPerSecond();

}  // namespace base

#endif  // BASE_TIME_TIME_H_
