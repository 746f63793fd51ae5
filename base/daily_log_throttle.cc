/*
 * Decides whether a keyed log message may go out by remembering when each key was last let
 * through. `ShouldEmit` builds the key and reads the clock, then `ShouldEmitAt` looks up, adds or
 * refreshes the entry under `lock_`. A refused message leaves the stored time alone, so repeats
 * don't extend the wait.
 */
#include "base/daily_log_throttle.h"

#include "base/strings/string_number_conversions.h"
#include "base/time/time.h"

namespace logging {

// static
DailyLogThrottle* DailyLogThrottle::GetInstance() {
  static DailyLogThrottle* const instance = new DailyLogThrottle();
  return instance;
}

bool DailyLogThrottle::ShouldEmit(const char* file,
                                  int line,
                                  std::string_view throttle_key) {
  std::string key(file ? file : "");
  key += '.';
  key += base::NumberToString(line);
  key += '.';
  key += throttle_key;
  return ShouldEmitAt(
      key, (base::Time::Now() - base::Time::UnixEpoch()).InSeconds());
}

bool DailyLogThrottle::ShouldEmitAt(const std::string& key, int64_t now) {
  base::AutoLock lock(lock_);
  auto it = last_emitted_.find(key);
  if (it == last_emitted_.end()) {
    // Only a new key can evict, after a scan of the whole map for the smallest time.
    if (last_emitted_.size() >= kMaxKeys) {
      auto oldest = last_emitted_.begin();
      for (auto entry = last_emitted_.begin(); entry != last_emitted_.end();
           ++entry) {
        if (entry->second < oldest->second)
          oldest = entry;
      }
      last_emitted_.erase(oldest);
    }
    last_emitted_.emplace(key, now);
    return true;
  }
  // 86399 seconds after the last emission is still refused; 86400 passes.
  if (now - it->second > kSecondsPerDay - 1) {
    it->second = now;
    return true;
  }
  return false;
}

size_t DailyLogThrottle::KeyCountForTesting() {
  base::AutoLock lock(lock_);
  return last_emitted_.size();
}

}  // namespace logging
