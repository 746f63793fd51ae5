// The Windows clocks. TimeTicks comes from QueryPerformanceCounter, or, on
// processors whose time-stamp counter is not invariant (where the counter
// may be slow or drift), from timeGetTime extended past its 32-bit wrap. The
// choice is made once per process at the first reading.
#include <windows.h>

#include <mmsystem.h>
#include <x86intrin.h>

#include <atomic>
#include <cstring>

#include "base/check.h"
#include "base/command_line.h"
#include "base/cpu.h"
#include "base/notreached.h"
#include "base/rand_util.h"
#include "base/synchronization/lock.h"
#include "base/time/time.h"
#include "base/time/time_win_internal.h"

namespace base {

namespace {

constexpr int64_t kMicrosecondsPerSecond = Time::kMicrosecondsPerSecond;
// Beyond this many microseconds a time is no file time (×10 overflows).
constexpr int64_t kMaxFileTimeMicroseconds = 922337203685477580;
constexpr char kForceHighResTimeTicks[] = "force-high-res-timeticks";

// The high half is widened as unsigned before shifting. A count with the top bit set comes out
// negative, and all bits set comes out as -1, which FromFileTime() relies on.
int64_t FileTimeToCount(const FILETIME& ft) {
  return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) |
                              ft.dwLowDateTime);
}

// The inverse of FileTimeToCount(): -1 sets every bit of both halves.
FILETIME CountToFileTime(int64_t count) {
  const uint64_t bits = static_cast<uint64_t>(count);
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(bits);
  ft.dwHighDateTime = static_cast<DWORD>(bits >> 32);
  return ft;
}

TimeTicks TicksFromMicroseconds(int64_t us) {
  return TimeTicks() + Microseconds(us);
}

// --- Tick source -----------------------------------------------------------

using TickFunction = TimeTicks (*)();

// Declared early because the pointer below starts out with its address.
TimeTicks InitialNowFunction();

// Tick readings are made through this pointer. It starts at the selecting function and is
// exchanged once for the chosen clock, so later readings skip the selection.
std::atomic<TickFunction> g_tick_function{&InitialNowFunction};
// Zero until the clock is selected. QPCNow() divides by it, so it has to be stored before QPCNow
// can be reached through the pointer.
std::atomic<int64_t> g_qpc_ticks_per_second{0};

TimeTicks QPCNow() {
  LARGE_INTEGER now;
  ::QueryPerformanceCounter(&now);
  return TicksFromMicroseconds(time_internal::QPCValueToMicroseconds(
      now.QuadPart, g_qpc_ticks_per_second.load(std::memory_order_relaxed)));
}

uint32_t TimeGetTimeMilliseconds() {
  return ::timeGetTime();
}

time_internal::RolloverClock g_rollover_clock(&TimeGetTimeMilliseconds);

TimeTicks RolloverProtectedNow() {
  return g_rollover_clock.Now();
}

// Half of the processes use the performance counter even where it is not
// known to be reliable, so both clocks stay exercised in the field.
bool IsHighResolutionForced() {
  // Without a command line the answer is a plain no, with no random draw.
  if (!CommandLine::HasCurrent())
    return false;
  const CommandLine& command_line = *CommandLine::Current();
  // Once the switch is present its value alone decides: "enabled" forces the performance counter,
  // and anything else leaves the choice to the processor check.
  if (command_line.HasSwitch(kForceHighResTimeTicks)) {
    return command_line.GetSwitchValueASCII(kForceHighResTimeTicks) ==
           "enabled";
  }
  return RandomDouble() < 0.5;
}

void InitializeNowFunctionPointer() {
  LARGE_INTEGER ticks_per_sec = {};
  if (!::QueryPerformanceFrequency(&ticks_per_sec))
    NOTREACHED(base::NotFatalUntil::M138);
  CHECK(ticks_per_sec.QuadPart > 0, base::NotFatalUntil::M138);

  const CPU cpu;
  const TickFunction now_function =
      cpu.has_non_stop_time_stamp_counter() || IsHighResolutionForced()
          ? &QPCNow
          : &RolloverProtectedNow;

  g_qpc_ticks_per_second.store(ticks_per_sec.QuadPart,
                               std::memory_order_relaxed);
  // Two threads may select at once; the first exchange wins for both.
  TickFunction expected = &InitialNowFunction;
  // The exchange succeeds only while the pointer still holds the selecting function. Two racing
  // threads may draw different random numbers, and letting the later one overwrite the pointer
  // would switch clocks midway, so that ticks could jump backwards.
  g_tick_function.compare_exchange_strong(expected, now_function);
}

TimeTicks InitialNowFunction() {
  InitializeNowFunctionPointer();
  // Loads the pointer again instead of using this thread's own choice, so a thread that lost the
  // exchange reads the winner's clock.
  return g_tick_function.load()();
}

TimeTicks TimeTicksNowImpl() {
  return g_tick_function.load(std::memory_order_relaxed)();
}

// --- Wall clock --------------------------------------------------------------

// The pairing of a tick reading and a system-time reading from which Now()
// extrapolates. Written without a lock: concurrent resynchronisations store
// equally valid values.
std::atomic<int64_t> g_base_ticks_us{0};
// Zero also means that no pair has been taken yet, which makes TimeNowImpl() synchronise first.
std::atomic<int64_t> g_base_time_us{0};

int64_t CurrentWallclockMicroseconds() {
  FILETIME ft;
  ::GetSystemTimePreciseAsFileTime(&ft);
  // A file time counts units of 100 ns, so ten of them make a microsecond.
  return FileTimeToCount(ft) / 10;
}

void ResynchronizeClock() {
  g_base_ticks_us.store(TimeTicksNowImpl().since_origin().InMicroseconds(),
                        std::memory_order_relaxed);
  g_base_time_us.store(CurrentWallclockMicroseconds(),
                       std::memory_order_relaxed);
}

// Drift between the two clocks is bounded by resynchronising every minute.
constexpr TimeDelta kMaxTimeToAvoidDrift = Seconds(60);

// Adds the ticks elapsed since the stored pair to its system time. With a pair taken at tick 5 s,
// a call at tick 64 s returns the base time plus 59 s, while one at 65.5 s exceeds the minute and
// takes a new pair. A change to the system clock can therefore stay unseen for up to a minute.
Time TimeNowImpl() {
  if (g_base_time_us.load(std::memory_order_relaxed) == 0)
    ResynchronizeClock();
  while (true) {
    const TimeDelta elapsed =
        TimeTicksNowImpl() -
        TicksFromMicroseconds(g_base_ticks_us.load(std::memory_order_relaxed));
    if (elapsed > kMaxTimeToAvoidDrift) {
      ResynchronizeClock();
      // Starts over, because `elapsed` was computed from the base that has just been replaced.
      continue;
    }
    return Time::FromDeltaSinceWindowsEpoch(
        Microseconds(g_base_time_us.load(std::memory_order_relaxed)) + elapsed);
  }
}

// Taking a new pair also moves the base for later Now() calls, so they pick up a changed system
// clock at once.
Time TimeNowFromSystemTimeImpl() {
  ResynchronizeClock();
  return Time::FromDeltaSinceWindowsEpoch(
      Microseconds(g_base_time_us.load(std::memory_order_relaxed)));
}

// --- Timer resolution ------------------------------------------------------

constexpr UINT kFinerTimerPeriodMs = 8;

// `lock` guards both other fields. `requested_period` is the value last passed to
// timeBeginPeriod(), or 0 when no request is open.
struct TimerResolutionState {
  Lock lock;
  int32_t users = 0;
  UINT requested_period = 0;
};

TimerResolutionState& GetTimerResolutionState() {
  static TimerResolutionState state;
  return state;
}

// --- Thread CPU time -------------------------------------------------------

std::atomic<double> g_tsc_ticks_per_second{0.0};

}  // namespace

namespace time_internal {

int64_t QPCValueToMicroseconds(int64_t count, int64_t ticks_per_second) {
  // The largest count whose product with 10^6 fits in 63 bits.
  constexpr int64_t kQPCOverflowThreshold = 9223372036854;
  // One count more and the product would be 9223372036855000000, above the int64_t limit of
  // 9223372036854775807.
  if (count <= kQPCOverflowThreshold)
    return count * kMicrosecondsPerSecond / ticks_per_second;
  // Whole seconds convert without rounding, so truncating the remainder gives the same result as
  // one exact division. At 10 MHz, 10^15 + 25 ticks are 10^8 seconds and 25 ticks over: 10^14 us
  // plus 2 us.
  const int64_t whole_seconds = count / ticks_per_second;
  const int64_t leftover_ticks = count % ticks_per_second;
  return whole_seconds * kMicrosecondsPerSecond +
         leftover_ticks * kMicrosecondsPerSecond / ticks_per_second;
}

// `state_` packs the top byte of the last stored reading into bits 0 to 7 and the number of wraps
// into bits 16 to 31, so both change in one atomic step. A wrap shows only as a fall of the top
// byte, so the clock must be read at least once in each 2^32 ms, about 49 days.
TimeTicks RolloverClock::Now() {
  uint32_t now_ms;
  uint32_t rollovers;
  uint32_t state = state_.load(std::memory_order_acquire);
  while (true) {
    // Read after `state`, so that it is not older than the reading stored there. An older one
    // could have a smaller top byte and be counted as a wrap.
    now_ms = source_();
    const uint32_t top_byte = now_ms >> 24;
    const uint32_t last_top_byte = state & 0xFF;
    rollovers = state >> 16;
    // For example, a stored 0xFF followed by a new 0x00 counts one wrap.
    if (top_byte < last_top_byte)
      ++rollovers;
    // With the byte unchanged there is nothing to store, so the shared word is written only about
    // once in 2^24 ms, some 4.7 hours.
    if (top_byte == last_top_byte)
      break;
    const uint32_t new_state = (rollovers << 16) | (state & 0xFF00) | top_byte;
    if (state_.compare_exchange_weak(state, new_state,
                                     std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
      break;
    }
    // `state` now holds what another thread stored; read the clock again.
  }
  // The mask matches the 16 bits kept in `state_`: a count just raised from 0xFFFF is 0x10000 here
  // but is stored as 0, and both must give the same time.
  const int64_t total_ms = static_cast<int64_t>(now_ms) +
                           (static_cast<int64_t>(rollovers & 0xFFFF) << 32);
  return TicksFromMicroseconds(total_ms * 1000);
}

uint32_t GetRequestedTimerPeriod() {
  TimerResolutionState& state = GetTimerResolutionState();
  AutoLock lock(state.lock);
  return state.requested_period;
}

}  // namespace time_internal

// static
Time Time::Now() {
  return TimeNowImpl();
}

// static
Time Time::NowFromSystemTime() {
  return TimeNowFromSystemTimeImpl();
}

// static
Time Time::FromFileTime(FILETIME ft) {
  const int64_t count = FileTimeToCount(ft);
  if (count == 0)
    return Time();
  if (count == -1)  // All bits set.
    return Max();
  // Fractions of a microsecond are dropped, so a count below 10 gives the null time.
  return Time(count / 10);
}

FILETIME Time::ToFileTime() const {
  if (is_null())
    return CountToFileTime(0);
  if (is_max())
    return CountToFileTime(-1);
  // Saturates because a time near the end of the range would overflow when multiplied by ten.
  return CountToFileTime(time_internal::SaturatedMul(us_, 10));
}

// static
bool Time::FromExploded(bool is_local, const Exploded& exploded, Time* time) {
  *time = Time();
  const int fields[] = {exploded.year,        exploded.month,
                        exploded.day_of_week, exploded.day_of_month,
                        exploded.hour,        exploded.minute,
                        exploded.second,      exploded.millisecond};
  // Checked before the casts below, which would otherwise wrap: a month of 65537 would turn into 1
  // and be accepted. The output was reset above, so each failing return leaves a null time.
  for (int field : fields) {
    // Each field goes into a 16-bit SYSTEMTIME member.
    if (field < 0 || field > 0xFFFF)
      return false;
  }
  SYSTEMTIME st;
  st.wYear = static_cast<WORD>(exploded.year);
  st.wMonth = static_cast<WORD>(exploded.month);
  st.wDayOfWeek = static_cast<WORD>(exploded.day_of_week);
  st.wDay = static_cast<WORD>(exploded.day_of_month);
  st.wHour = static_cast<WORD>(exploded.hour);
  st.wMinute = static_cast<WORD>(exploded.minute);
  st.wSecond = static_cast<WORD>(exploded.second);
  st.wMilliseconds = static_cast<WORD>(exploded.millisecond);

  // The null argument selects the machine's current time zone. The shift to UTC has to come first,
  // because SystemTimeToFileTime() takes its input as UTC.
  if (is_local) {
    SYSTEMTIME utc;
    if (!::TzSpecificLocalTimeToSystemTime(nullptr, &st, &utc))
      return false;
    st = utc;
  }
  FILETIME ft;
  if (!::SystemTimeToFileTime(&st, &ft))
    return false;
  *time = Time(FileTimeToCount(ft) / 10);
  return true;
}

void Time::Explode(bool is_local, Exploded* exploded) const {
  // Cleared first, so that each early return below leaves all fields zero, which callers can
  // recognise by the year 0.
  std::memset(exploded, 0, sizeof(*exploded));
  // This bound also keeps the multiplication by ten below from overflowing.
  if (us_ < 0 || us_ > kMaxFileTimeMicroseconds)
    return;

  const FILETIME ft = CountToFileTime(us_ * 10);
  SYSTEMTIME st;
  if (!::FileTimeToSystemTime(&ft, &st))
    return;
  if (is_local) {
    // Applies the daylight-saving rule of that date, not of today.
    SYSTEMTIME local;
    if (!::SystemTimeToTzSpecificLocalTime(nullptr, &st, &local))
      return;
    st = local;
  }
  exploded->year = st.wYear;
  exploded->month = st.wMonth;
  exploded->day_of_week = st.wDayOfWeek;
  exploded->day_of_month = st.wDay;
  exploded->hour = st.wHour;
  exploded->minute = st.wMinute;
  exploded->second = st.wSecond;
  exploded->millisecond = st.wMilliseconds;
}

// static
TimeTicks TimeTicks::Now() {
  return TimeTicksNowImpl();
}

// static
bool TimeTicks::IsHighResolution() {
  // Selects the clock if no reading has been made yet, so the answer stays true for the rest of
  // the process.
  if (g_tick_function.load() == &InitialNowFunction)
    InitializeNowFunctionPointer();
  return g_tick_function.load() == &QPCNow;
}

// static
bool TimeTicks::SetHighResolutionTimerUsage(bool activate) {
  TimerResolutionState& state = GetTimerResolutionState();
  AutoLock lock(state.lock);
  state.users += activate ? 1 : -1;
  // Windows is called only when the wanted period changes, that is, for the first user and after
  // the last one leaves. Each call with true therefore needs one with false.
  const UINT wanted_period = state.users != 0 ? kFinerTimerPeriodMs : 0;
  if (wanted_period != state.requested_period) {
    // timeEndPeriod() has to be given the same value as the timeBeginPeriod() call it ends.
    if (state.requested_period != 0)
      ::timeEndPeriod(state.requested_period);
    state.requested_period = wanted_period;
    if (wanted_period != 0)
      ::timeBeginPeriod(wanted_period);
  }
  return true;
}

// static
bool ThreadTicks::IsSupported() {
  static const bool is_supported = CPU().has_non_stop_time_stamp_counter();
  return is_supported;
}

// static
ThreadTicks ThreadTicks::Now() {
  ULONG64 thread_cycles = 0;
  ::QueryThreadCycleTime(::GetCurrentThread(), &thread_cycles);

  const double tsc_ticks_per_second = TscTicksPerSecond();
  // During the first 50 ms after the rate was first asked for it is unknown, and the result is a
  // null ThreadTicks. After that, 1.5 * 10^9 cycles at 3 * 10^9 per second give 500000 us.
  if (tsc_ticks_per_second == 0)
    return ThreadTicks();
  const double thread_time_seconds = thread_cycles / tsc_ticks_per_second;
  return ThreadTicks(
      static_cast<int64_t>(thread_time_seconds * kMicrosecondsPerSecond));
}

// Measures the time-stamp counter against the performance counter, from the first call in the
// process to the current one. The first call thus normally returns 0, and a caller that needs a
// rate has to ask again at least 50 ms later.
double TscTicksPerSecond() {
  const double cached = g_tsc_ticks_per_second.load(std::memory_order_relaxed);
  if (cached != 0)
    return cached;

  // A higher priority makes it less likely that the thread is switched out
  // between the two readings below.
  const HANDLE thread = ::GetCurrentThread();
  const int previous_priority = ::GetThreadPriority(thread);
  ::SetThreadPriority(thread, THREAD_PRIORITY_HIGHEST);

  struct StartReadings {
    uint64_t tsc;
    int64_t perf_counter;
    int64_t perf_frequency;
  };
  // Initialised once, even when several threads arrive together, so later calls measure from the
  // same starting point.
  static const StartReadings start = [] {
    StartReadings readings;
    readings.tsc = __rdtsc();
    LARGE_INTEGER value;
    ::QueryPerformanceCounter(&value);
    readings.perf_counter = value.QuadPart;
    ::QueryPerformanceFrequency(&value);
    readings.perf_frequency = value.QuadPart;
    return readings;
  }();

  // Reads the two counters in the same order as at the start, so that the small gap between them
  // largely cancels out.
  const uint64_t tsc_now = __rdtsc();
  LARGE_INTEGER perf_counter_now;
  ::QueryPerformanceCounter(&perf_counter_now);
  ::SetThreadPriority(thread, previous_priority);

  const double elapsed_seconds =
      static_cast<double>(perf_counter_now.QuadPart - start.perf_counter) /
      static_cast<double>(start.perf_frequency);
  // Too short a stretch gives an imprecise rate; callers get 0 until then.
  constexpr double kMinimumEvaluationPeriodSeconds = 0.05;
  // The thread's priority has been restored by now, so returning here leaves it as it was.
  if (elapsed_seconds < kMinimumEvaluationPeriodSeconds)
    return 0;

  // For example, 150000000 counter ticks in 0.05 s give a rate of 3 * 10^9 per second.
  const double rate =
      static_cast<double>(tsc_now - start.tsc) / elapsed_seconds;
  // Once stored, the rate is returned by the check at the top and not measured again.
  g_tsc_ticks_per_second.store(rate, std::memory_order_relaxed);
  return rate;
}

}  // namespace base
