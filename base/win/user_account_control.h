// Whether User Account Control is on.
#ifndef BASE_WIN_USER_ACCOUNT_CONTROL_H_
#define BASE_WIN_USER_ACCOUNT_CONTROL_H_

#include <windows.h>

namespace base::win {

// Read each time: UAC is on unless "EnableLUA" is a DWORD 0.
bool IsUserAccountControlOn();

namespace internal {

// IsUserAccountControlOn reading the policy under `root`\`subkey`.
bool IsUserAccountControlOnAt(HKEY root, const wchar_t* subkey);

}  // namespace internal

}  // namespace base::win

#endif  // BASE_WIN_USER_ACCOUNT_CONTROL_H_
