// Small helpers shared by the WinHTTP session, proxy and fetcher code.
#ifndef COMPONENTS_WINHTTP_NET_UTIL_H_
#define COMPONENTS_WINHTTP_NET_UTIL_H_

#include <windows.h>

namespace winhttp {

// The calling thread's last error as an HRESULT; E_FAIL when it is 0, so a
// failed call never reads as success.
HRESULT HResultFromLastError();

}  // namespace winhttp

#endif  // COMPONENTS_WINHTTP_NET_UTIL_H_
