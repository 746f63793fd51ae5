/*
 * Asks Windows once for the process's system call disable policy and returns the stored answer
 * from then on.
 */
#include "base/win/system_call_policy.h"

#include <windows.h>

namespace base::win {

bool IsSystemCallDisablePolicyOff() {
  static const bool policy_off = [] {
    PROCESS_MITIGATION_SYSTEM_CALL_DISABLE_POLICY policy = {};
    if (!::GetProcessMitigationPolicy(::GetCurrentProcess(),
                                      ProcessSystemCallDisablePolicy, &policy,
                                      sizeof(policy))) {
      // A failed query counts as the policy being off.
      return true;
    }
    return (policy.Flags & 1) == 0;  // DisallowWin32kSystemCalls
  }();
  return policy_off;
}

}  // namespace base::win
