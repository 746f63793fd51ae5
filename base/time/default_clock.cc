/*
 * Hands out one shared clock object whose reads forward to Time::Now.
 */
#include "base/time/default_clock.h"

namespace base {

// static
DefaultClock* DefaultClock::GetInstance() {
  static DefaultClock* const instance = new DefaultClock();
  return instance;
}

Time DefaultClock::Now() const {
  return Time::Now();
}

}  // namespace base
