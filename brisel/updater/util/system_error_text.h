// Readable text for a Windows error code or an HRESULT, for logs and for
// the messages shown to users.
#ifndef BRISEL_UPDATER_UTIL_SYSTEM_ERROR_TEXT_H_
#define BRISEL_UPDATER_UTIL_SYSTEM_ERROR_TEXT_H_

#include <windows.h>

#include <string>

namespace updater {

// The system's message on one line; WinHTTP's own messages for its codes
// when winhttp.dll is loaded; "0x..." when there is none.
std::wstring GetTextForSystemError(DWORD error);

}  // namespace updater

#endif  // BRISEL_UPDATER_UTIL_SYSTEM_ERROR_TEXT_H_
