/*
 * Turns application ids into the component descriptions an update check works on. GetComponents
 * makes one installer per id from the caller's install data and the effective policies, and the
 * installers report back through OnComponent. Their answers meet in one shared Collected, which
 * puts them in the order of the ids and runs the caller's callback with the last one. An
 * application whose updates are disabled still gets an installer, which is told so by a flag.
 */
#include "brisel/updater/app/get_components.h"

#include <memory>
#include <utility>

#include "base/functional/bind.h"
#include "base/logging.h"
#include "brisel/updater/app/installer.h"
#include "brisel/updater/configuration/persisted_data.h"
#include "brisel/updater/policy/policy_service.h"

namespace updater {
namespace {

// Update policy values.
constexpr int kPolicyDisabled = 0;
constexpr int kPolicyManualUpdatesOnly = 2;
constexpr int kPolicyAutomaticUpdatesOnly = 3;

// An unset policy becomes nullopt rather than a default, which leaves the fallback to the call
// site: an empty string, false, or no value at all.
template <typename T>
std::optional<T> Effective(const PolicyStatus<T>& status) {
  if (!status.effective_policy()) {
    return std::nullopt;
  }
  return status.effective_policy()->policy;
}

// A block from the caller wins over policy, and no policy means updates are allowed. With policy 2
// a background request is disabled and a foreground one is not; with 3 it is the reverse. Values
// other than 0, 2 and 3 disable nothing.
bool IsUpdateDisabled(const PolicyService& policy_service,
                      const std::string& app_id,
                      UpdateService::Priority priority,
                      bool update_blocked) {
  if (update_blocked) {
    return true;
  }
  const std::optional<int> policy =
      Effective(policy_service.GetUpdatePolicy(app_id));
  if (!policy) {
    return false;
  }
  const bool foreground = priority == UpdateService::Priority::kForeground;
  return *policy == kPolicyDisabled ||
         (foreground && *policy == kPolicyAutomaticUpdatesOnly) ||
         (!foreground && *policy == kPolicyManualUpdatesOnly);
}

std::string EntryOrEmpty(const std::map<std::string, std::string>& map,
                         const std::string& key) {
  const auto it = map.find(key);
  return it == map.end() ? std::string() : it->second;
}

// Collects the components as they come and hands them on in the order of
// the ids once all have come.
struct Collected {
  std::vector<std::string> ids;
  std::vector<update_client::CrxComponent> components;
  base::OnceCallback<void(
      const std::vector<std::optional<update_client::CrxComponent>>&)>
      callback;
};

// Counts answers without looking at their ids, so one installer that does not answer holds the
// callback back. No lock guards the shared state, so calls must not overlap.
void OnComponent(std::shared_ptr<Collected> collected,
                 const update_client::CrxComponent& component) {
  collected->components.push_back(component);
  if (collected->components.size() < collected->ids.size()) {
    return;
  }
  std::vector<std::optional<update_client::CrxComponent>> ordered;
  for (const std::string& id : collected->ids) {
    std::optional<update_client::CrxComponent> entry;
    for (const update_client::CrxComponent& candidate : collected->components) {
      // The first match wins: an id listed twice gets the same component in both places.
      if (candidate.app_id == id) {
        entry = candidate;
        break;
      }
    }
    ordered.push_back(std::move(entry));
  }
  std::move(collected->callback).Run(ordered);
}

}  // namespace

void GetComponents(
    base::SharedRef<PolicyService> policy_service,
    int32_t crx_format_requirement,
    std::optional<std::vector<uint8_t>> public_key_hash,
    base::SharedRef<PersistedData> persisted_data,
    const std::map<std::string, std::string>& client_install_data,
    const std::map<std::string, std::string>& install_data_index,
    const std::string& install_source,
    UpdateService::Priority priority,
    bool update_blocked,
    UpdateService::PolicySameVersionUpdate policy_same_version_update,
    const std::vector<std::string>& ids,
    base::OnceCallback<
        void(const std::vector<std::optional<update_client::CrxComponent>>&)>
        callback) {
  logging::LogStream policy_name;
  WritePolicySameVersionUpdateName(policy_name, policy_same_version_update);
  VLOG(1) << "GetComponents"
          << ". Same version update: " << policy_name.text();
  // Without ids no installer would be made and OnComponent would not run, so the answer has to
  // come from here.
  if (ids.empty()) {
    std::move(callback).Run({});
    return;
  }
  // Filled before the first MakeCrxComponent, because an installer that answers at once already
  // needs the ids and the callback. The bound callbacks share ownership and keep it alive after
  // this function returns.
  auto collected = std::make_shared<Collected>();
  collected->ids = ids;
  collected->callback = std::move(callback);
  for (const std::string& id : ids) {
    auto installer = base::MakeSharedRef<Installer>(
        id, EntryOrEmpty(client_install_data, id),
        EntryOrEmpty(install_data_index, id), install_source,
        Effective(policy_service->GetTargetChannel(id)).value_or(""),
        Effective(policy_service->GetTargetVersionPrefix(id)).value_or(""),
        Effective(policy_service->GetRollbackToTargetVersionAllowed(id))
            .value_or(false),
        Effective(policy_service->GetZelDelay(id)).value_or(""),
        Effective(policy_service->GetMajorVersionRollout(id)),
        Effective(policy_service->GetMinorVersionRollout(id)),
        IsUpdateDisabled(*policy_service, id, priority, update_blocked),
        policy_same_version_update, persisted_data, crx_format_requirement,
        public_key_hash);
    installer->MakeCrxComponent(base::BindOnce(&OnComponent, collected));
  }
}

}  // namespace updater
