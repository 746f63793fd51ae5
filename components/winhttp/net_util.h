// Small helpers shared by the WinHTTP session, proxy and fetcher code.
#ifndef COMPONENTS_WINHTTP_NET_UTIL_H_
#define COMPONENTS_WINHTTP_NET_UTIL_H_

#include <windows.h>

#include <string>
#include <string_view>

namespace winhttp {

// The calling thread's last error as an HRESULT; E_FAIL when it is 0, so a
// failed call never reads as success.
HRESULT HResultFromLastError();

// `raw_headers` (CRLF-separated header lines) with the values of the headers
// that carry credentials (cookies, authorisation) replaced, so verbose logs
// never show them.
std::wstring RedactCredentialHeaders(std::wstring_view raw_headers);

}  // namespace winhttp

#endif  // COMPONENTS_WINHTTP_NET_UTIL_H_
