// The once-a-day throttle of the maker's log messages that carry a
// throttle key.
#ifndef BASE_DAILY_LOG_THROTTLE_H_
#define BASE_DAILY_LOG_THROTTLE_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <unordered_map>

#include "base/synchronization/lock.h"

namespace logging {

// Lets a throttled maker message through at most once a day per file, line
// and key. Holds at most 300 keys; a new key beyond them evicts the one
// emitted longest ago.
class DailyLogThrottle {
 public:
  static constexpr size_t kMaxKeys = 300;
  static constexpr int64_t kSecondsPerDay = 86400;

  static DailyLogThrottle* GetInstance();

  DailyLogThrottle() = default;
  DailyLogThrottle(const DailyLogThrottle&) = delete;
  DailyLogThrottle& operator=(const DailyLogThrottle&) = delete;

  bool ShouldEmit(const char* file, int line, std::string_view throttle_key);
  // `now` in seconds since 1970.
  bool ShouldEmitAt(const std::string& key, int64_t now);
  size_t KeyCountForTesting();

 private:
  base::Lock lock_;
  std::unordered_map<std::string, int64_t> last_emitted_;
};

}  // namespace logging

#endif  // BASE_DAILY_LOG_THROTTLE_H_
