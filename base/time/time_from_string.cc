// Reading a time from text, apart from the rest of Time: the clock and the
// conversions link no date parser.
#include "base/time/time.h"

#include "base/time/time_string_parser.h"

namespace base {

// static
bool Time::FromString(const char* time_string, bool is_local, Time* parsed) {
  if (!time_string || time_string[0] == '\0')
    return false;
  int64_t us_since_unix_epoch = 0;
  if (!ParseTimeString(time_string, /*default_to_utc=*/!is_local,
                       &us_since_unix_epoch)) {
    return false;
  }
  *parsed = Time(time_internal::SaturatedAdd(us_since_unix_epoch,
                                             kTimeTToMicrosecondsOffset));
  return true;
}

}  // namespace base
