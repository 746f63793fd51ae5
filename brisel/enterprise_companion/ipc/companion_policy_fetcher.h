// The policy fetcher that asks the enterprise companion to fetch cloud
// policy over enterprise_companion.mojom.EnterpriseCompanion, starting the
// companion when it does not answer, and builds the new device-management
// source from the cache the companion refreshed.
#ifndef BRISEL_ENTERPRISE_COMPANION_IPC_COMPANION_POLICY_FETCHER_H_
#define BRISEL_ENTERPRISE_COMPANION_IPC_COMPANION_POLICY_FETCHER_H_

#include <memory>
#include <optional>

#include "base/memory/ref_counted.h"
#include "base/time/time.h"
#include "brisel/enterprise_companion/ipc/enterprise_companion_client.h"
#include "brisel/enterprise_companion/ipc/enterprise_companion_mojom.h"
#include "brisel/updater/policy/policy_fetcher.h"
#include "brisel/updater/policy/policy_persisted_data.h"
#include "mojo/public/cpp/system/invitation.h"

namespace updater {

class CompanionPolicyFetcher : public PolicyFetcher {
 public:
  // `server_name` is the companion's unless a test names its own.
  CompanionPolicyFetcher(base::SharedRef<PolicyPersistedData> persisted_data,
                         std::optional<bool> override_is_managed_device,
                         base::TimeDelta timeout,
                         std::wstring server_name =
                             enterprise_companion::GetCompanionServerName());

  void FetchPolicies(int reason, Callback callback) override;

 private:
  ~CompanionPolicyFetcher() override;

  void OnUsageStatsAllowed(int reason,
                           const std::string& cohort_id,
                           bool usage_stats_enabled);
  void OnConnected(
      int reason,
      std::unique_ptr<mojo::PeerConnection> connection,
      std::unique_ptr<enterprise_companion::CompanionRemote> remote);
  void OnPoliciesFetched(
      std::optional<enterprise_companion::mojom::CompanionFetchStatus> status);
  void RunCallback(int result, base::SharedRef<PolicyManagerInterface> source);

  std::unique_ptr<enterprise_companion::CompanionRemote> remote_;
  std::unique_ptr<mojo::PeerConnection> connection_;
  Callback callback_;
  const base::SharedRef<PolicyPersistedData> persisted_data_;
  const std::optional<bool> override_is_managed_device_;
  const base::TimeDelta timeout_;
  const std::wstring server_name_;
};

// Makes a CompanionPolicyFetcher for each refresh: what the modes hand to
// the configurator.
PolicyFetcherFactory MakeCompanionPolicyFetcherFactory();

}  // namespace updater

#endif  // BRISEL_ENTERPRISE_COMPANION_IPC_COMPANION_POLICY_FETCHER_H_
