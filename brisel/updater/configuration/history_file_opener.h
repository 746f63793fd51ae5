// Opens the event history file of this process for the updater's own
// callers, with the scope for the read grant of the system scope where the
// history's opener takes it. A bridge while the history's opener changes
// shape; callers move to it directly once it has settled.
#ifndef BRISEL_UPDATER_CONFIGURATION_HISTORY_FILE_OPENER_H_
#define BRISEL_UPDATER_CONFIGURATION_HISTORY_FILE_OPENER_H_

#include <stdint.h>

#include "brisel/updater/event_history.h"
#include "brisel/updater/updater_scope.h"

namespace updater {

template <typename Path>
void OpenHistoryFileForScope(const Path& path,
                             uint64_t max_size,
                             UpdaterScope scope) {
  if constexpr (requires { OpenHistoryFile(path, max_size, scope); }) {
    OpenHistoryFile(path, max_size, scope);
  } else {
    OpenHistoryFile(path, max_size);
  }
}

}  // namespace updater

#endif  // BRISEL_UPDATER_CONFIGURATION_HISTORY_FILE_OPENER_H_
