// What the policy service needs of the persisted data, which lives above
// it: the expiry bookkeeping of target version prefixes, the preferences
// that hold the feature flags listing prefixes to ignore, and the cohorts
// (the enterprise companion is started with its own).
#ifndef BRISEL_UPDATER_POLICY_POLICY_PERSISTED_DATA_H_
#define BRISEL_UPDATER_POLICY_POLICY_PERSISTED_DATA_H_

#include <optional>
#include <string>

namespace prefs {
class PrefService;
}  // namespace prefs

namespace updater {

class PolicyPersistedData {
 public:
  // Counted by the implementation.
  virtual void AddRef() const = 0;
  virtual void Release() const = 0;

  // Whether `prefix` has been in force for `app_id` for the expiry period;
  // records its first sighting, forgets it when no prefix is given.
  virtual bool CheckTargetVersionPrefixExpiry(
      const std::string& app_id,
      const std::optional<std::string>& prefix) = 0;

  // The preferences the data lives in; may be null.
  virtual prefs::PrefService* GetPrefService() const = 0;

  // The registered cohort of `app_id`; empty when there is none.
  virtual std::string GetCohort(const std::string& app_id) const = 0;

 protected:
  virtual ~PolicyPersistedData() = default;
};

}  // namespace updater

#endif  // BRISEL_UPDATER_POLICY_POLICY_PERSISTED_DATA_H_
