// The built-in policy values: a check every 270 minutes, installs and
// updates enabled for every application, no rollback to a target version.
// It has no opinion on anything else.
#ifndef BRISEL_UPDATER_POLICY_DEFAULT_VALUES_POLICY_MANAGER_H_
#define BRISEL_UPDATER_POLICY_DEFAULT_VALUES_POLICY_MANAGER_H_

#include "base/memory/ref_counted.h"
#include "brisel/updater/policy/policy_manager_interface.h"

namespace updater {

inline constexpr char kDefaultValuesPolicySource[] = "Default";

base::SharedRef<PolicyManagerInterface> CreateDefaultValuesPolicyManager();

}  // namespace updater

#endif  // BRISEL_UPDATER_POLICY_DEFAULT_VALUES_POLICY_MANAGER_H_
