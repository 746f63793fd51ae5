// The policy source of Windows group policy: the values of the machine's
// policy key, read once when the source is made. On a domain-joined or
// MDM-registered machine the key is read while the machine's group-policy
// critical section is held (waiting for it at most 30 seconds), so that a
// policy refresh in progress is not read half-applied.
#ifndef BRISEL_UPDATER_POLICY_GROUP_POLICY_MANAGER_H_
#define BRISEL_UPDATER_POLICY_GROUP_POLICY_MANAGER_H_

#include <windows.h>

#include <optional>
#include <span>
#include <string>

#include "base/memory/ref_counted.h"
#include "base/values.h"
#include "brisel/updater/policy/policy_manager.h"
#include "brisel/updater/updater_scope.h"

namespace updater {

inline constexpr char kGroupPolicySource[] = "Group Policy";
// Under HKEY_LOCAL_MACHINE.
inline constexpr wchar_t kGroupPolicyKey[] =
    L"Software\\Policies\\Brackenfold\\QuorviaUpdater\\";

class GroupPolicyManager : public PolicyManager {
 public:
  // Without an override the source is active on a managed machine.
  explicit GroupPolicyManager(std::optional<bool> override_is_managed_device);
  GroupPolicyManager(base::Value::Dict policies,
                     UpdaterScope scope,
                     bool is_managed_device);

  std::string source() const override;
  bool HasActiveDevicePolicies() const override;

 private:
  ~GroupPolicyManager() override;

  const bool is_managed_device_;
};

// The dictionary of the policy key's values; `take_policy_section` holds
// the machine's group-policy critical section while reading.
base::Value::Dict LoadGroupPolicies(bool take_policy_section);

namespace internal {

// The dictionary value of one registry value: a REG_DWORD as a signed
// integer, a REG_SZ up to its first NUL; none for any other type and for a
// REG_DWORD shorter than four bytes.
std::optional<base::Value> GroupPolicyValue(DWORD type,
                                            std::span<const uint8_t> data);

}  // namespace internal

}  // namespace updater

#endif  // BRISEL_UPDATER_POLICY_GROUP_POLICY_MANAGER_H_
