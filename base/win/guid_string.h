// The registry form of a GUID.
#ifndef BASE_WIN_GUID_STRING_H_
#define BASE_WIN_GUID_STRING_H_

#include <windows.h>

#include <string>

namespace base::win {

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hexadecimal.
std::wstring GuidToString(const GUID& guid);

}  // namespace base::win

#endif  // BASE_WIN_GUID_STRING_H_
