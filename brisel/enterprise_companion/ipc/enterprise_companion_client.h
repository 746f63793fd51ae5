// Reaching the enterprise companion's named mojo server: connect with
// server verification, start the companion on the second attempt when it
// does not answer, and try again at growing intervals until a deadline.
#ifndef BRISEL_ENTERPRISE_COMPANION_IPC_ENTERPRISE_COMPANION_CLIENT_H_
#define BRISEL_ENTERPRISE_COMPANION_IPC_ENTERPRISE_COMPANION_CLIENT_H_

#include <memory>
#include <string>

#include "base/functional/callback.h"
#include "base/time/clock.h"
#include "base/time/time.h"
#include "brisel/enterprise_companion/ipc/enterprise_companion_mojom.h"
#include "mojo/public/cpp/bindings/remote.h"
#include "mojo/public/cpp/platform/platform_channel_endpoint.h"
#include "mojo/public/cpp/system/invitation.h"

namespace enterprise_companion {

inline constexpr char kEnableUsageStatsSwitch[] = "enable-usage-stats";
inline constexpr char kCohortIdSwitch[] = "cohort-id";

using CompanionRemote = mojo::Remote<mojom::EnterpriseCompanion>;

// A connection and the remote bound over it; with no connection the remote
// is unbound.
using ConnectCallback =
    base::OnceCallback<void(std::unique_ptr<mojo::PeerConnection>,
                            std::unique_ptr<CompanionRemote>)>;

// "QuorviaEnterpriseCompanionService".
std::wstring GetCompanionServerName();

// Connects within `timeout` of `clock`'s now (which must outlive the
// attempts), starting the companion when needed with its usage-statistics
// consent and cohort; `callback` runs once on the calling sequence.
void ConnectAndLaunchServer(
    const base::Clock* clock,
    base::TimeDelta timeout,
    bool usage_stats_enabled,
    const std::string& cohort_id,
    ConnectCallback callback,
    const std::wstring& server_name = GetCompanionServerName());

// One attempt, on the thread pool; `callback` gets a valid endpoint, or an
// empty one once the deadline passed or the companion could not be
// started. Later attempts are posted after 30 ms times `tries`.
void ConnectWithRetries(
    const std::wstring& server_name,
    const base::Clock* clock,
    int tries,
    base::Time deadline,
    bool usage_stats_enabled,
    const std::string& cohort_id,
    base::OnceCallback<void(mojo::PlatformChannelEndpoint)> callback);

}  // namespace enterprise_companion

#endif  // BRISEL_ENTERPRISE_COMPANION_IPC_ENTERPRISE_COMPANION_CLIENT_H_
