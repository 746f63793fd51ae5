// The current time of one scheduling step: the clock is read on the first
// request and the same value is returned afterwards, so every decision of
// the step sees one time.
#ifndef BASE_TASK_SEQUENCE_MANAGER_CACHED_NOW_H_
#define BASE_TASK_SEQUENCE_MANAGER_CACHED_NOW_H_

#include <optional>

#include "base/time/tick_clock.h"
#include "base/time/time.h"

namespace base::sequence_manager {

class CachedNow {
 public:
  explicit CachedNow(const TickClock* tick_clock) : tick_clock_(tick_clock) {}
  // Already read: `Now` returns `now` without a clock.
  explicit CachedNow(TimeTicks now) : now_(now) {}
  CachedNow(const CachedNow&) = delete;
  CachedNow& operator=(const CachedNow&) = delete;
  CachedNow(CachedNow&& other) = default;

  TimeTicks Now() {
    if (!now_) {
      now_ = tick_clock_->NowTicks();
    }
    return *now_;
  }

  bool has_value() const { return now_.has_value(); }

 private:
  std::optional<TimeTicks> now_;
  const TickClock* tick_clock_ = nullptr;
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_CACHED_NOW_H_
