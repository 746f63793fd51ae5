/*
 * Runs a policy fetch as a chain of asynchronous steps: read the usage-stats consent on the pool,
 * connect to the companion or launch it, ask it to fetch, then turn its status into a result code
 * and, on success, a new policy source. Each step binds a reference to the fetcher, which keeps it
 * alive while the chain runs. Results pass through RunCallback, and `callback_` marks a fetch as
 * pending. The caller's time limit is wrapped around that callback, so the answer can come before
 * the chain is done.
 */
#include "brisel/enterprise_companion/ipc/companion_policy_fetcher.h"

#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/task/thread_pool.h"
#include "base/time/default_clock.h"
#include "brisel/enterprise_companion/device_management_storage/dm_storage.h"
#include "brisel/updater/app_ids.h"
#include "brisel/updater/policy/dm_policy_manager.h"
#include "brisel/updater/updater_scope.h"
#include "brisel/updater/usage_stats_permissions.h"

namespace updater {
namespace {

// The companion's status spaces and codes this system relies on.
constexpr int32_t kStatusSpaceSuccess = 0;
constexpr int32_t kStatusSpaceDeviceManagement = 3;
// A code has meaning only within its space: 0 in the device-management space is "not enrolled",
// not success.
constexpr int32_t kStatusCodeNotEnrolled = 0;
constexpr int32_t kStatusCodeNotEnrolledOther = 10;

base::TaskAttributes BlockingAttributes() {
  return base::TaskAttributes().MayBlock().WithPriority(
      base::TaskPriority::kUserBlocking);
}

}  // namespace

CompanionPolicyFetcher::CompanionPolicyFetcher(
    base::SharedRef<PolicyPersistedData> persisted_data,
    std::optional<bool> override_is_managed_device,
    base::TimeDelta timeout,
    std::wstring server_name)
    : persisted_data_(std::move(persisted_data)),
      override_is_managed_device_(override_is_managed_device),
      timeout_(timeout),
      server_name_(std::move(server_name)) {}

// The remote goes first, then the connection ends.
CompanionPolicyFetcher::~CompanionPolicyFetcher() {
  remote_.reset();
  connection_.reset();
}

void CompanionPolicyFetcher::FetchPolicies(int reason, Callback callback) {
  VLOG(1) << "FetchPolicies";
  CHECK(!callback_) << "a policy fetch is already pending";
  // The limit starts here, ahead of the consent read and the connection, so it covers the whole
  // chain.
  callback_ = MakeTimedCallback(std::move(callback), timeout_);
  const std::string cohort_id =
      persisted_data_ ? persisted_data_->GetCohort(kEnterpriseCompanionAppId)
                      : std::string();
  // The consent read may block, so it runs on the pool; the cohort was read beforehand and travels
  // by value.
  base::PostTaskAndReplyWithResultOnPool(
      base::Location("FetchPolicies", __FILE__, __LINE__), BlockingAttributes(),
      base::BindOnce([] { return AnyAppUsageStatsAllowed(GetUpdaterScope()); }),
      base::BindOnce(&CompanionPolicyFetcher::OnUsageStatsAllowed,
                     base::SharedRef<CompanionPolicyFetcher>(this), reason,
                     cohort_id));
}

void CompanionPolicyFetcher::OnUsageStatsAllowed(int reason,
                                                 const std::string& cohort_id,
                                                 bool usage_stats_enabled) {
  // The connection gets the full `timeout_` again, counted from this later moment. With one
  // second, the wrapper's limit falls due before the attempts' own deadline.
  enterprise_companion::ConnectAndLaunchServer(
      base::DefaultClock::GetInstance(), timeout_, usage_stats_enabled,
      cohort_id,
      base::BindOnce(&CompanionPolicyFetcher::OnConnected,
                     base::SharedRef<CompanionPolicyFetcher>(this), reason),
      server_name_);
}

void CompanionPolicyFetcher::OnConnected(
    int reason,
    std::unique_ptr<mojo::PeerConnection> connection,
    std::unique_ptr<enterprise_companion::CompanionRemote> remote) {
  VLOG(1) << "OnConnected";
  if (!connection || !remote || !remote->is_bound()) {
    VLOG(1) << "Failed to establish IPC connection with the companion app "
               "for policy fetch.";
    RunCallback(kErrorPolicyFetchNoConnection, nullptr);
    return;
  }
  // Both must outlive this method: as locals they would be destroyed on return, and the pending
  // reply would be lost with the pipe.
  remote_ = std::move(remote);
  connection_ = std::move(connection);
  (*remote_)->FetchPolicies(
      reason, base::BindOnce(&CompanionPolicyFetcher::OnPoliciesFetched,
                             base::SharedRef<CompanionPolicyFetcher>(this)));
}

void CompanionPolicyFetcher::OnPoliciesFetched(
    std::optional<enterprise_companion::mojom::CompanionFetchStatus> status) {
  if (!status) {
    VLOG(1) << "Received null status from out-of-process fetcher.";
    RunCallback(kErrorPolicyFetchNoAnswer, nullptr);
    return;
  }
  VLOG(1) << "Policy fetch status: " << status->code
          << ", space: " << status->space
          << ", description: " << status->description;
  // The space alone decides success, so 0/7 counts as well as 0/0. Building the source reads the
  // cache and goes to the pool; it may yield null, which is still reported with result 0.
  if (status->space == kStatusSpaceSuccess) {
    base::PostTaskAndReplyWithResultOnPool(
        base::Location("OnPoliciesFetched", __FILE__, __LINE__),
        BlockingAttributes(),
        base::BindOnce(&CreateDMPolicyManager, override_is_managed_device_),
        base::BindOnce(
            [](base::SharedRef<CompanionPolicyFetcher> fetcher,
               base::SharedRef<PolicyManagerInterface> source) {
              fetcher->RunCallback(0, std::move(source));
            },
            base::SharedRef<CompanionPolicyFetcher>(this)));
    return;
  }
  // Not being enrolled is an error only where enrollment is mandatory: 3/10 then gives the
  // mandatory error, otherwise 0 with no source. 3/1 falls through to the general failure.
  if (status->space == kStatusSpaceDeviceManagement &&
      (status->code == kStatusCodeNotEnrolled ||
       status->code == kStatusCodeNotEnrolledOther)) {
    const base::SharedRef<device_management_storage::DMStorage> storage =
        device_management_storage::GetDefaultDMStorage();
    RunCallback(storage && storage->IsEnrollmentMandatory()
                    ? kErrorPolicyFetchEnrollmentMandatory
                    : 0,
                nullptr);
    return;
  }
  RunCallback(kErrorPolicyFetchFailed, nullptr);
}

void CompanionPolicyFetcher::RunCallback(
    int result,
    base::SharedRef<PolicyManagerInterface> source) {
  // After the time-out answered, the wrapper drops this run.
  if (callback_) {
    // Running the moved callback leaves `callback_` empty, so a second result is ignored and the
    // pending check in FetchPolicies passes again.
    std::move(callback_).Run(result, std::move(source));
  }
}

PolicyFetcherFactory MakeCompanionPolicyFetcherFactory() {
  return base::BindRepeating(
      [](base::SharedRef<PolicyPersistedData> persisted_data,
         std::optional<bool> override_is_managed_device,
         base::TimeDelta timeout) -> base::SharedRef<PolicyFetcher> {
        return base::MakeSharedRef<CompanionPolicyFetcher>(
            std::move(persisted_data), override_is_managed_device, timeout);
      });
}

}  // namespace updater
