// Queries of the Windows environment that do not change during a run.
#ifndef BASE_WIN_WIN_UTIL_H_
#define BASE_WIN_WIN_UTIL_H_

namespace base::win {

// False when the process runs under the mitigation that disallows the
// windowing system calls (user32 and gdi32 then fail); computed once.
bool IsSystemCallDisablePolicyOff();

}  // namespace base::win

#endif  // BASE_WIN_WIN_UTIL_H_
