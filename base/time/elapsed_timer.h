// Measures the time since it was built, on the monotonic clock.
#ifndef BASE_TIME_ELAPSED_TIMER_H_
#define BASE_TIME_ELAPSED_TIMER_H_

#include "base/time/time.h"

namespace base {

class ElapsedTimer {
 public:
  ElapsedTimer() : start_(TimeTicks::Now()) {}
  ElapsedTimer(const ElapsedTimer&) = delete;
  ElapsedTimer& operator=(const ElapsedTimer&) = delete;

  TimeDelta Elapsed() const { return TimeTicks::Now() - start_; }
  TimeTicks start_time() const { return start_; }

 private:
  const TimeTicks start_;
};

}  // namespace base

#endif  // BASE_TIME_ELAPSED_TIMER_H_
