// Pieces of the Windows clocks that are exposed so tests can drive them with
// their own inputs; the process-wide clocks are built from the same pieces.
#ifndef BASE_TIME_TIME_WIN_INTERNAL_H_
#define BASE_TIME_TIME_WIN_INTERNAL_H_

#include <atomic>
#include <cstdint>

#include "base/time/time.h"

namespace base::time_internal {

// A performance-counter reading in microseconds, exact for any count.
int64_t QPCValueToMicroseconds(int64_t count, int64_t ticks_per_second);

// Extends a 32-bit millisecond count that wraps every 2^32 ms to 64 bits,
// without a lock. State word: bits 0-7 the top byte of the last count seen,
// bits 16-31 the number of rollovers seen.
class RolloverClock {
 public:
  using MillisecondSource = uint32_t (*)();

  explicit constexpr RolloverClock(MillisecondSource source)
      : source_(source) {}
  RolloverClock(const RolloverClock&) = delete;
  RolloverClock& operator=(const RolloverClock&) = delete;

  TimeTicks Now();

 private:
  const MillisecondSource source_;
  std::atomic<uint32_t> state_{0};
};

// The timer period currently requested from the system, in milliseconds;
// 0 when none is.
uint32_t GetRequestedTimerPeriod();

}  // namespace base::time_internal

#endif  // BASE_TIME_TIME_WIN_INTERNAL_H_
