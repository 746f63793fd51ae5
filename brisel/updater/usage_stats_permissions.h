// Whether the updater may send usage statistics, crash reports and its
// remote event log: the applications it serves record their users' consent
// in "usagestats" under their registry keys. Nothing is cached.
#ifndef BRISEL_UPDATER_USAGE_STATS_PERMISSIONS_H_
#define BRISEL_UPDATER_USAGE_STATS_PERMISSIONS_H_

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "base/functional/callback.h"
#include "brisel/updater/updater_scope.h"

namespace updater {

// ClientState, and in the system scope then ClientStateMedium.
std::vector<std::wstring> GetUsageStatsKeyPrefixes(UpdaterScope scope);

// Whether "usagestats" reads 1 under one of the prefixes for the app.
bool AppAllowsUsageStats(HKEY root,
                         const std::vector<std::wstring>& key_prefixes,
                         const std::string& app_id);

// Whether an application other than the updater's own allows usage
// statistics.
bool AnyAppUsageStatsAllowed(UpdaterScope scope);

// Whether the remote event log may be sent: only when the permission
// provider is the one registered application besides the updater's own and
// it allows usage statistics.
bool IsRemoteEventLoggingAllowed(
    UpdaterScope scope,
    const std::vector<std::string>& registered_app_ids,
    const std::optional<std::string>& event_logging_permission_provider);

// Runs `callback` with false at once.
void RunCallbackWithFalse(base::OnceCallback<void(bool)> callback);

}  // namespace updater

#endif  // BRISEL_UPDATER_USAGE_STATS_PERMISSIONS_H_
