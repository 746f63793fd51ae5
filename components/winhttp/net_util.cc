/*
 * Turns the thread's last error into a failing HRESULT and blanks credential values in header text
 * meant for logs; neither function keeps state.
 */
#include "components/winhttp/net_util.h"

#include <array>

#include "base/strings/string_util.h"

namespace winhttp {

HRESULT HResultFromLastError() {
  // Read first, since another API call could change it. Error 5 gives 0x80070005.
  const DWORD error = ::GetLastError();
  return error == ERROR_SUCCESS ? E_FAIL : HRESULT_FROM_WIN32(error);
}

std::wstring RedactCredentialHeaders(std::wstring_view raw_headers) {
  static constexpr std::array<std::wstring_view, 4> kCredentialHeaders = {
      L"cookie", L"set-cookie", L"authorization", L"proxy-authorization"};
  std::wstring result;
  result.reserve(raw_headers.size());
  while (!raw_headers.empty()) {
    const size_t end = raw_headers.find(L"\r\n");
    // A line keeps its CRLF, so lines that stay are copied unchanged; a last line without one runs
    // to the end.
    const size_t line_length =
        end == std::wstring_view::npos ? raw_headers.size() : end + 2;
    const std::wstring_view line = raw_headers.substr(0, line_length);
    raw_headers.remove_prefix(line_length);
    const size_t colon = line.find(L':');
    bool redact = false;
    if (colon != std::wstring_view::npos) {
      // Whole names are compared, in lower case.
      const std::wstring name = base::ToLowerAscii(line.substr(0, colon));
      for (std::wstring_view credential : kCredentialHeaders)
        redact |= name == credential;
    }
    if (!redact) {
      result.append(line);
      continue;
    }
    result.append(line.substr(0, colon + 1)).append(L" <redacted>");
    if (line.ends_with(L"\r\n"))
      result.append(L"\r\n");
  }
  return result;
}

}  // namespace winhttp
