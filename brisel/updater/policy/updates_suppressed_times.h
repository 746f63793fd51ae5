// The daily window in which automatic updates are held back: it opens at
// start_hour_:start_minute_ local time and lasts duration_minute_ minutes.
// The members are stored as policy gave them, without range checks.
#ifndef BRISEL_UPDATER_POLICY_UPDATES_SUPPRESSED_TIMES_H_
#define BRISEL_UPDATER_POLICY_UPDATES_SUPPRESSED_TIMES_H_

#include <stdint.h>

#include <string>

namespace updater {

struct UpdatesSuppressedTimes {
  // -1 marks a member that is not set.
  static constexpr int32_t kUnset = -1;

  bool operator==(const UpdatesSuppressedTimes&) const = default;

  bool IsValid() const;
  // Whether `hour`:`minute` falls inside the window, which may run past
  // midnight.
  bool Contains(int32_t hour, int32_t minute) const;
  // "start hour, start minute, duration".
  std::string ToString() const;

  int32_t start_hour_ = kUnset;
  int32_t start_minute_ = kUnset;
  int32_t duration_minute_ = kUnset;
};

}  // namespace updater

#endif  // BRISEL_UPDATER_POLICY_UPDATES_SUPPRESSED_TIMES_H_
