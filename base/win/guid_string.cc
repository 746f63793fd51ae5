/*
 * Formats a GUID as fixed-width text in a stack buffer.
 */
#include "base/win/guid_string.h"

#include <cwchar>
#include <iterator>

namespace base::win {

std::wstring GuidToString(const GUID& guid) {
  // 32 digits, 4 hyphens and 2 braces make 38 characters; the 39th is the terminator.
  wchar_t buffer[39] = {};
  ::swprintf(buffer, std::size(buffer),
             L"{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1,
             guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1],
             guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
             guid.Data4[6], guid.Data4[7]);
  return std::wstring(buffer);
}

}  // namespace base::win
