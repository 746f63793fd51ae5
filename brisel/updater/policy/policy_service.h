// The one place where the updater asks for a policy. It owns the policy
// sources, orders them by precedence and answers each policy with a status
// naming the value in force, its source, a conflicting value and every
// source's value, and refreshes cloud policy through a policy fetcher.
// Built, queried and refreshed on its owner's sequence.
#ifndef BRISEL_UPDATER_POLICY_POLICY_SERVICE_H_
#define BRISEL_UPDATER_POLICY_POLICY_SERVICE_H_

#include <optional>
#include <string>
#include <vector>

#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "base/time/time.h"
#include "base/values.h"
#include "brisel/updater/event_history.h"
#include "brisel/updater/external_constants.h"
#include "brisel/updater/policy/policy_fetcher.h"
#include "brisel/updater/policy/policy_manager_interface.h"
#include "brisel/updater/policy/policy_persisted_data.h"
#include "brisel/updater/policy/policy_proxy_configuration.h"
#include "brisel/updater/policy/policy_status.h"

namespace updater {

class PolicyService : public base::ThreadSafeRefCounted<PolicyService> {
 public:
  // Each reference may be empty. Without external constants only the
  // default, the injected and the pulled sources exist. Without a fetcher
  // factory a cloud-managed device cannot refresh: its fetches fail with
  // kErrorPolicyFetchNoConnection.
  //
  // `skip_group_policy` and `pulled_source` come from the maker's flag
  // service, over TLS alone, so neither may overrule an administrator:
  // group policy is skipped only where its key holds no value, and the
  // pulled source, ranked just above the injected one, answers a policy
  // only where neither group policy nor cloud policy does.
  PolicyService(base::SharedRef<ExternalConstants> external_constants,
                base::SharedRef<PolicyPersistedData> persisted_data,
                base::SharedRef<PolicyManagerInterface> injected_source,
                bool skip_group_policy,
                PolicyFetcherFactory fetcher_factory = {},
                base::SharedRef<PolicyManagerInterface> pulled_source = {});
  PolicyService(const PolicyService&) = delete;
  PolicyService& operator=(const PolicyService&) = delete;

  // Refreshes cloud policy; `callback` gets 0 on success (also when the
  // device is not cloud-managed) or the fetcher's error, on this sequence.
  // A request while a fetch runs joins it and gets its result.
  void FetchPolicies(int reason, base::OnceCallback<void(int)> callback);

  PolicyStatus<bool> GetCloudPolicyOverridesPlatformPolicy() const;
  PolicyStatus<base::TimeDelta> GetLastCheckPeriod() const;
  // Whole minutes, saturated to 32 bits.
  PolicyStatus<int> GetLastCheckPeriodMinutes() const;
  PolicyStatus<UpdatesSuppressedTimes> GetUpdatesSuppressedTimes() const;
  // Only "cacheable" in any letter case counts.
  PolicyStatus<std::string> GetDownloadPreference() const;
  PolicyStatus<int> GetPackageCacheSizeLimit() const;
  PolicyStatus<int> GetPackageCacheExpires() const;
  PolicyStatus<int> GetInstallPolicy(const std::string& app_id) const;
  PolicyStatus<int> GetUpdatePolicy(const std::string& app_id) const;
  // Empty when the prefix has expired; records its first sighting. Empty
  // too when the maker's flag lists the prefix for the application, unless
  // group policy or cloud policy gives the application a prefix.
  PolicyStatus<std::string> GetTargetVersionPrefix(
      const std::string& app_id) const;
  PolicyStatus<bool> GetRollbackToTargetVersionAllowed(
      const std::string& app_id) const;
  PolicyStatus<std::string> GetZelDelay(const std::string& app_id) const;
  PolicyStatus<int> GetMajorVersionRollout(const std::string& app_id) const;
  PolicyStatus<int> GetMinorVersionRollout(const std::string& app_id) const;
  // Only the known modes, in any letter case, count.
  PolicyStatus<std::string> GetProxyMode() const;
  PolicyStatus<std::string> GetProxyPacUrl() const;
  PolicyStatus<std::string> GetProxyServer() const;
  PolicyStatus<std::string> GetTargetChannel(const std::string& app_id) const;
  PolicyStatus<std::vector<std::string>> GetForceInstallApps() const;

  // Every source's application ids, sorted, without duplicates.
  std::vector<std::string> GetAppsWithPolicy() const;

  // {"policiesByName": {...}, "policiesByAppId": {app: {...}}}, each row in
  // its dictionary form.
  base::Value::Dict GetAllPolicies() const;
  // The effective values as a text table for the log.
  std::string GetAllPoliciesAsString() const;

  bool AreUpdatesSuppressedNow(base::Time now) const;

  // The sources, highest precedence first.
  std::vector<std::string> GetSourceNamesForTesting() const;

 private:
  friend class base::ThreadSafeRefCounted<PolicyService>;
  virtual ~PolicyService();

  void ResetPolicyManagers();
  void InitializeManagersVector();

  void DoFetchPolicies(int reason,
                       base::OnceCallback<void(int)> callback,
                       bool is_cloud_managed);
  void FetchPoliciesDone(base::SharedRef<PolicyFetcher> fetcher,
                         LoadPolicyEvent end_event,
                         int result,
                         base::SharedRef<PolicyManagerInterface> dm_source);

  // `administrator_answered`, when given, tells whether the group-policy or
  // the cloud source answered.
  template <typename T, typename Query, typename Filter>
  PolicyStatus<T> QueryPolicy(Query query,
                              Filter filter,
                              bool* administrator_answered = nullptr) const;
  template <typename T, typename Query>
  PolicyStatus<T> QueryPolicy(Query query) const;
  bool IsAdministratorSource(const PolicyManagerInterface& source) const;

  // The sources, highest precedence first.
  std::vector<base::SharedRef<PolicyManagerInterface>> ordered_sources_;
  base::SharedRef<PolicyManagerInterface> dm_source_;
  base::SharedRef<PolicyManagerInterface> dict_source_;
  base::SharedRef<PolicyManagerInterface> group_policy_source_;
  base::SharedRef<PolicyManagerInterface> default_source_;
  const base::SharedRef<PolicyManagerInterface> injected_source_;
  const base::SharedRef<PolicyManagerInterface> pulled_source_;
  const bool skip_group_policy_;
  const base::SharedRef<ExternalConstants> external_constants_;
  // Empty while no fetch runs; joined requests are chained into it.
  base::OnceCallback<void(int)> pending_fetch_callback_;
  const base::SharedRef<PolicyPersistedData> persisted_data_;
  const PolicyFetcherFactory fetcher_factory_;
};

// Whether `times` (when valid) holds the local time of day of `now`.
bool AreUpdatesSuppressed(const UpdatesSuppressedTimes& times, base::Time now);

// Whether the machine is managed from the cloud: its device-management
// storage holds a valid token, or an enrollment token while the device is
// not deregistered. Blocks on the registry.
bool IsCloudManaged();

// The proxy settings policy imposes; none when policy leaves the system's
// own settings in force, or asks for settings that cannot be honoured.
std::optional<PolicyProxyConfiguration> GetProxyConfiguration(
    base::SharedRef<PolicyService> policy_service);

}  // namespace updater

#endif  // BRISEL_UPDATER_POLICY_POLICY_SERVICE_H_
