// The process mitigation that disallows the windowing system calls.
#ifndef BASE_WIN_SYSTEM_CALL_POLICY_H_
#define BASE_WIN_SYSTEM_CALL_POLICY_H_

namespace base::win {

// False when the process runs under the mitigation that disallows the
// windowing system calls (user32 and gdi32 then fail); computed once.
bool IsSystemCallDisablePolicyOff();

}  // namespace base::win

#endif  // BASE_WIN_SYSTEM_CALL_POLICY_H_
