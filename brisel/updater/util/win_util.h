// Windows queries of the updater about the interactive user.
#ifndef BRISEL_UPDATER_UTIL_WIN_UTIL_H_
#define BRISEL_UPDATER_UTIL_WIN_UTIL_H_

#include <optional>

#include "base/win/scoped_handle.h"

namespace updater {

// An impersonation token of the user whose desktop shell ("EXPLORER.EXE")
// runs in the active console session, with query, duplicate, impersonate
// and assign-primary access; none when there is no such process or a step
// fails.
std::optional<base::win::ScopedHandle> GetLoggedOnUserToken();

}  // namespace updater

#endif  // BRISEL_UPDATER_UTIL_WIN_UTIL_H_
