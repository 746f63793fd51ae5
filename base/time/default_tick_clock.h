// The process-wide tick clock: TimeTicks::Now.
#ifndef BASE_TIME_DEFAULT_TICK_CLOCK_H_
#define BASE_TIME_DEFAULT_TICK_CLOCK_H_

#include "base/time/tick_clock.h"

namespace base {

class DefaultTickClock : public TickClock {
 public:
  // Created on first use and never destroyed, so threads that outlive the
  // exit callbacks may still read it.
  static const DefaultTickClock* GetInstance();

  TimeTicks NowTicks() const override;
};

}  // namespace base

#endif  // BASE_TIME_DEFAULT_TICK_CLOCK_H_
