// COM helpers of the COM server and the update service: GUID text, and a
// log line naming the process behind the COM call being served.
#ifndef BRISEL_UPDATER_UTIL_COM_UTIL_H_
#define BRISEL_UPDATER_UTIL_COM_UTIL_H_

#include <windows.h>

#include <string>

namespace updater {

// Whether `text` (not empty) is a braced GUID; it is stored in `guid` when
// that is not null.
bool GuidFromString(const std::wstring& text, GUID* guid);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
std::wstring StringFromGuid(const GUID& guid);

// Logs at verbose level 2 the id and command line of the COM client calling
// `method` (or why they could not be found).
void OpenCallerProcess(const std::string& method);

}  // namespace updater

#endif  // BRISEL_UPDATER_UTIL_COM_UTIL_H_
