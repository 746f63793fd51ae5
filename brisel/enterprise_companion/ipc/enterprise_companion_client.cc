/*
 * Finds the companion's named server and hands back a mojo remote bound to it.
 * ConnectAndLaunchServer fixes the deadline on the caller's sequence and posts ConnectWithRetries
 * to the thread pool, which reposts itself with a rising `tries` until it has an endpoint or gives
 * up. Either outcome goes through a single once-callback tied to the calling sequence, where
 * OnEndpoint turns the endpoint into a connection and a remote. The retry state travels only in
 * the task's bound arguments.
 */
#include "brisel/enterprise_companion/ipc/enterprise_companion_client.h"

#include <optional>
#include <utility>

#include "base/command_line.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/process/launch.h"
#include "base/task/bind_post_task.h"
#include "base/task/current_task_runner.h"
#include "base/task/thread_pool.h"
#include "brisel/enterprise_companion/installer_paths_win.h"
#include "mojo/public/cpp/bindings/serialization.h"
#include "mojo/public/cpp/platform/named_platform_channel.h"

namespace enterprise_companion {
namespace {

constexpr base::TimeDelta kRetryStep = base::Milliseconds(30);

// Starting a process and opening a named channel can both block, so the first attempt and the
// reposted ones all need a pool thread where blocking is allowed.
base::TaskAttributes AttemptAttributes() {
  return base::TaskAttributes().MayBlock().WithPriority(
      base::TaskPriority::kUserBlocking);
}

// Starts the companion, not elevated and without waiting; false when it is
// not installed or did not start.
bool LaunchCompanion(bool usage_stats_enabled, const std::string& cohort_id) {
  const std::optional<base::FilePath> executable = FindExistingInstall();
  if (!executable) {
    return false;
  }
  base::CommandLine command_line(*executable);
  if (usage_stats_enabled) {
    command_line.AppendSwitch(kEnableUsageStatsSwitch);
  }
  if (!cohort_id.empty()) {
    command_line.AppendSwitchUTF8(kCohortIdSwitch, cohort_id);
  }
  // The handle closes with the Process; the companion is not watched.
  return base::LaunchProcessWithOptions(command_line,
                                        base::ProcessLaunchOptions())
      .IsValid();
}

// Runs on the calling sequence, because a remote has to be used on the sequence that bound it. The
// remote object is non-null even on failure, so a caller tells failure by the null connection, not
// by the remote pointer.
void OnEndpoint(ConnectCallback callback,
                mojo::PlatformChannelEndpoint endpoint) {
  auto remote = std::make_unique<CompanionRemote>();
  if (!endpoint.is_valid()) {
    std::move(callback).Run(nullptr, std::move(remote));
    return;
  }
  auto connection = std::make_unique<mojo::PeerConnection>();
  const mojo::MojoHandle pipe = connection->Connect(std::move(endpoint));
  if (!pipe) {
    std::move(callback).Run(nullptr, std::move(remote));
    return;
  }
  remote->Bind(mojo::PendingRemoteEndpoint(pipe, 0));
  std::move(callback).Run(std::move(connection), std::move(remote));
}

}  // namespace

std::wstring GetCompanionServerName() {
  return L"QuorviaEnterpriseCompanionService";
}

void ConnectAndLaunchServer(const base::Clock* clock,
                            base::TimeDelta timeout,
                            bool usage_stats_enabled,
                            const std::string& cohort_id,
                            ConnectCallback callback,
                            const std::wstring& server_name) {
  const base::Location here("ConnectAndLaunchServer", __FILE__, __LINE__);
  // The attempts finish on a pool thread; this wrapper carries their endpoint back to the caller's
  // sequence before OnEndpoint runs. It must therefore be made here, while the caller's sequence
  // is still the current one.
  base::OnceCallback<void(mojo::PlatformChannelEndpoint)> on_endpoint =
      base::BindPostTask(base::CurrentSequencedTaskRunner(),
                         base::BindOnce(&OnEndpoint, std::move(callback)),
                         here);
  base::PostTaskOnPool(
      here, AttemptAttributes(),
      // Time arithmetic saturates at the ends of its range.
      base::BindOnce(&ConnectWithRetries, server_name, clock, 0,
                     clock->Now() + timeout, usage_stats_enabled, cohort_id,
                     std::move(on_endpoint)));
}

void ConnectWithRetries(
    const std::wstring& server_name,
    const base::Clock* clock,
    int tries,
    base::Time deadline,
    bool usage_stats_enabled,
    const std::string& cohort_id,
    base::OnceCallback<void(mojo::PlatformChannelEndpoint)> callback) {
  // The comparison is strict, so an attempt at exactly the deadline still runs. The deadline was
  // fixed before the first post, so time spent queued counts against it.
  if (clock->Now() > deadline) {
    VLOG(1) << "Failed to connect to EnterpriseCompanionService remote. "
               "Connection timed out.";
    std::move(callback).Run(mojo::PlatformChannelEndpoint());
    return;
  }
  // Attempt 0 only connects, which lets a running companion answer without a second start. Testing
  // for exactly 1 limits the run to one launch; later attempts just wait for the server. A failed
  // launch ends the run at once instead of using up the deadline.
  if (tries == 1 && !LaunchCompanion(usage_stats_enabled, cohort_id)) {
    VLOG(1) << "Failed to connect to EnterpriseCompanionService remote. "
               "The service could not be launched.";
    std::move(callback).Run(mojo::PlatformChannelEndpoint());
    return;
  }
  mojo::NamedChannelOptions options;
  options.server_name = server_name;
  options.verify_server = true;
  mojo::PlatformChannelEndpoint endpoint = mojo::ConnectToNamedServer(options);
  if (endpoint.is_valid()) {
    std::move(callback).Run(std::move(endpoint));
    return;
  }
  // With `tries` still at its old value the delays are 0, 30, 60 and 90 ms, so attempt 1 follows
  // attempt 0 at once and attempt 4 comes at least 180 ms after the first. The wait holds no pool
  // thread.
  base::PostDelayedTaskOnPool(
      base::Location("ConnectWithRetries", __FILE__, __LINE__),
      AttemptAttributes(),
      base::BindOnce(&ConnectWithRetries, server_name, clock, tries + 1,
                     deadline, usage_stats_enabled, cohort_id,
                     std::move(callback)),
      kRetryStep * tries);
}

}  // namespace enterprise_companion
