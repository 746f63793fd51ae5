// The log of a scope: "updater.log" in its install directory, moved aside to
// "updater.log.old" once it reaches 1 MiB, with process, thread and time in
// every line's header, and the log's ETW provider.
#ifndef BRISEL_UPDATER_UTIL_UPDATER_LOGGING_H_
#define BRISEL_UPDATER_UTIL_UPDATER_LOGGING_H_

#include <stdint.h>

#include "brisel/updater/updater_scope.h"

namespace updater {

inline constexpr int64_t kLogRotateAtSize = 1024 * 1024;

// Without a log path the earlier settings stay.
void InitUpdaterLogging(UpdaterScope scope);

}  // namespace updater

#endif  // BRISEL_UPDATER_UTIL_UPDATER_LOGGING_H_
