// The process-wide wall clock: Time::Now.
#ifndef BASE_TIME_DEFAULT_CLOCK_H_
#define BASE_TIME_DEFAULT_CLOCK_H_

#include "base/time/clock.h"

namespace base {

class DefaultClock : public Clock {
 public:
  // Created on first use and never destroyed.
  static DefaultClock* GetInstance();

  Time Now() const override;
};

}  // namespace base

#endif  // BASE_TIME_DEFAULT_CLOCK_H_
