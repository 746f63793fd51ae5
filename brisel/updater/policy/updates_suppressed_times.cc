/*
 * Tests a time of day against a daily window by counting the minutes since it opened and comparing
 * them with its duration. Contains does not call IsValid, so unset members take part as -1.
 */
#include "brisel/updater/policy/updates_suppressed_times.h"

#include <stdio.h>

namespace updater {

bool UpdatesSuppressedTimes::IsValid() const {
  return start_hour_ != kUnset && start_minute_ != kUnset &&
         duration_minute_ != kUnset;
}

bool UpdatesSuppressedTimes::Contains(int32_t hour, int32_t minute) const {
  // Wrapping arithmetic: members come from policy unchecked, and signed
  // overflow must not be undefined.
  const uint32_t hours = static_cast<uint32_t>(hour) -
                         static_cast<uint32_t>(start_hour_);
  const uint32_t minutes = static_cast<uint32_t>(minute) -
                           static_cast<uint32_t>(start_minute_);
  int32_t elapsed = static_cast<int32_t>(hours * 60u + minutes);
  // A negative count is taken to mean that the window opened the day before: for a 23:00 start and
  // 0:30 it is -1350, and 1440 more gives 90 minutes.
  if (elapsed < 0) {
    elapsed = static_cast<int32_t>(static_cast<uint32_t>(elapsed) + 1440u);
  }
  return elapsed < duration_minute_;
}

std::string UpdatesSuppressedTimes::ToString() const {
  char text[48];
  snprintf(text, sizeof(text), "%d, %d, %d", static_cast<int>(start_hour_),
           static_cast<int>(start_minute_),
           static_cast<int>(duration_minute_));
  return text;
}

}  // namespace updater
