/*
 * Turns a proxy policy into per-request answers that WinHTTP can use. The constructor splits the
 * policy's proxy list once into session, http and https lists, and later calls only read them. A
 * lookup goes from GetProxyForUrl to the virtual DoGetProxyForUrl, which either asks WinHTTP to
 * resolve the URL or copies a fixed list. The answer travels as a ScopedWinHttpProxyInfo until
 * ApplyProxyToRequest consumes it. Strings of both origins are GlobalAlloc memory, so one release
 * path fits them all.
 */
#include "components/winhttp/proxy_configuration.h"

#include <cwchar>
#include <ios>
#include <utility>

#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"
#include "url/url.h"

namespace winhttp {
namespace {

// A GlobalAlloc copy with its terminator, the form WINHTTP_PROXY_INFO
// strings take; null when the allocation fails.
wchar_t* GlobalAllocCopy(const std::wstring& text) {
  // The extra element is the terminator: L"p:80" has four characters and takes 5 * 2 = 10 bytes
  // with the two-byte wchar_t of Windows.
  const size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  auto* copy = static_cast<wchar_t*>(::GlobalAlloc(GPTR, bytes));
  if (!copy) {
    PLOG(ERROR) << "GlobalAlloc failed to allocate " << bytes << " bytes";
    return nullptr;
  }
  std::wmemcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY has no case here and reads "unknown".
const char* AccessTypeName(DWORD access_type) {
  switch (access_type) {
    case WINHTTP_ACCESS_TYPE_NAMED_PROXY:
      return "named proxy";
    case WINHTTP_ACCESS_TYPE_NO_PROXY:
      return "no proxy";
    case WINHTTP_ACCESS_TYPE_DEFAULT_PROXY:
      return "default proxy";
    default:
      return "unknown";
  }
}

bool IsListSeparator(wchar_t c) {
  return c == L';' || c == L' ' || c == L'\t' || c == L'\r' || c == L'\n';
}

// Folds A to Z only, so the result does not depend on the locale; other characters must match
// exactly. The length check also keeps b[i] in range.
bool EqualsAsciiIgnoringCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    wchar_t x = a[i];
    wchar_t y = b[i];
    if (x >= L'A' && x <= L'Z') {
      x = static_cast<wchar_t>(x - L'A' + L'a');
    }
    if (y >= L'A' && y <= L'Z') {
      y = static_cast<wchar_t>(y - L'A' + L'a');
    }
    if (x != y) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Collects named and unnamed entries side by side and picks one set only at the end, because a
// matching entry may come late: for "http", L"g:2;http=h:1" first collects g:2 and still returns
// h:1.
std::wstring ProxyListForScheme(std::wstring_view list,
                                std::wstring_view url_scheme) {
  constexpr std::wstring_view kHttpPrefix = L"http://";
  std::wstring specific;
  std::wstring general;
  bool scheme_named = false;
  size_t position = 0;
  while (position < list.size()) {
    if (IsListSeparator(list[position])) {
      ++position;
      continue;
    }
    size_t end = position;
    while (end < list.size() && !IsListSeparator(list[end])) {
      ++end;
    }
    std::wstring_view entry = list.substr(position, end - position);
    // Moved on before the entry is judged, so that every `continue` below makes progress.
    position = end;

    std::wstring* target = &general;
    const size_t equals = entry.find(L'=');
    if (equals != std::wstring_view::npos) {
      const std::wstring_view scheme = entry.substr(0, equals);
      entry.remove_prefix(equals + 1);
      // "=host" names no scheme and serves none, "a=b=c" is no entry.
      if (url_scheme.empty() || !EqualsAsciiIgnoringCase(scheme, url_scheme) ||
          entry.find(L'=') != std::wstring_view::npos) {
        continue;
      }
      // Set before the entry is known to hold a host: L"http=;g:2" therefore gives http URLs
      // nothing instead of falling back to g:2.
      scheme_named = true;
      target = &specific;
    }
    if (EqualsAsciiIgnoringCase(entry.substr(0, kHttpPrefix.size()),
                                kHttpPrefix)) {
      entry.remove_prefix(kHttpPrefix.size());
    }
    if (entry.empty()) {
      continue;
    }
    if (!target->empty()) {
      target->push_back(L';');
    }
    target->append(entry);
  }
  return scheme_named ? specific : general;
}

ScopedWinHttpProxyInfo::ScopedWinHttpProxyInfo() = default;

ScopedWinHttpProxyInfo::ScopedWinHttpProxyInfo(const WINHTTP_PROXY_INFO& info)
    : info_(info) {}

// The source is left zeroed, so its destructor frees nothing.
ScopedWinHttpProxyInfo::ScopedWinHttpProxyInfo(
    ScopedWinHttpProxyInfo&& other) noexcept
    : info_(std::exchange(other.info_, {})) {}

ScopedWinHttpProxyInfo& ScopedWinHttpProxyInfo::operator=(
    ScopedWinHttpProxyInfo&& other) noexcept {
  // Without this check a self-move would free the strings and leave the object empty.
  if (this != &other) {
    reset();
    info_ = std::exchange(other.info_, {});
  }
  return *this;
}

ScopedWinHttpProxyInfo::~ScopedWinHttpProxyInfo() {
  reset();
}

void ScopedWinHttpProxyInfo::reset() {
  if (info_.lpszProxy) {
    ::GlobalFree(info_.lpszProxy);
  }
  if (info_.lpszProxyBypass) {
    ::GlobalFree(info_.lpszProxyBypass);
  }
  // Cleared pointers make a repeated reset harmless, such as the destructor's after an explicit
  // one.
  info_ = {};
}

ProxyConfiguration::ProxyConfiguration() = default;

// L"https=a:1;b:2" gives b:2 for the session, b:2 for http and a:1 for https.
ProxyConfiguration::ProxyConfiguration(const WinHttpProxyInfo& proxy_info)
    : proxy_info_(proxy_info),
      session_proxy_(ProxyListForScheme(proxy_info.proxy, L"")),
      http_proxy_(ProxyListForScheme(proxy_info.proxy, L"http")),
      https_proxy_(ProxyListForScheme(proxy_info.proxy, L"https")) {}

ProxyConfiguration::~ProxyConfiguration() = default;

// Auto-detection outranks a fixed list. A PAC URL alone does not show here, since the script is
// consulted per URL in DoGetProxyForUrl.
int ProxyConfiguration::access_type() const {
  if (proxy_info_.auto_detect) {
    return WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY;
  }
  if (!session_proxy_.empty()) {
    return WINHTTP_ACCESS_TYPE_NAMED_PROXY;
  }
  return WINHTTP_ACCESS_TYPE_NO_PROXY;
}

std::optional<ScopedWinHttpProxyInfo> ProxyConfiguration::GetProxyForUrl(
    HINTERNET session,
    const url::Url& url) const {
  return DoGetProxyForUrl(session, url);
}

// The fixed list is used only when neither auto-detection nor a PAC URL is set; it is no fallback
// for a failed resolution.
std::optional<ScopedWinHttpProxyInfo> ProxyConfiguration::DoGetProxyForUrl(
    HINTERNET session,
    const url::Url& url) const {
  WINHTTP_AUTOPROXY_OPTIONS options = {};
  WINHTTP_PROXY_INFO result = {};
  bool resolve = false;
  if (proxy_info_.auto_detect) {
    VLOG(1) << "DoGetProxyForUrl"
            << ": proxy auto-detect.";
    options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags =
        WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    resolve = true;
  }
  if (!proxy_info_.pac_url.empty()) {
    VLOG(1) << "DoGetProxyForUrl"
            << ": proxy PAC=" << base::ConvertWideToUTF8(proxy_info_.pac_url);
    // Added to the flags rather than assigned, so auto-detection stays requested when both are
    // configured. The URL pointer borrows from proxy_info_, which outlives the call.
    options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = proxy_info_.pac_url.c_str();
    resolve = true;
  }

  if (resolve) {
    const std::wstring wide_url = base::ConvertUTF8ToWide(url.UrlSpec());
    bool resolved =
        ::WinHttpGetProxyForUrl(session, wide_url.c_str(), &options, &result);
    // The first attempt holds back the user's logon credentials; they are offered only after this
    // specific failure. The error must be read before another API call can replace it.
    if (!resolved && ::GetLastError() == ERROR_WINHTTP_LOGIN_FAILURE) {
      options.fAutoLogonIfChallenged = TRUE;
      resolved =
          ::WinHttpGetProxyForUrl(session, wide_url.c_str(), &options, &result);
    }
    if (!resolved) {
      VLOG(1) << "Failed to auto-detect proxy info.";
      // An empty record makes the null check below report no answer and leaves nothing to free.
      result = {};
    }
  } else {
    result.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    const std::wstring& proxy =
        url.SchemeIs("https") ? https_proxy_ : http_proxy_;
    if (!proxy.empty()) {
      result.lpszProxy = GlobalAllocCopy(proxy);
    }
    if (!proxy_info_.proxy_bypass.empty()) {
      result.lpszProxyBypass = GlobalAllocCopy(proxy_info_.proxy_bypass);
    }
  }

  // Ownership is taken before the check, so a bypass string without a proxy is freed on the early
  // return. `result` still holds the same pointers, valid while `owned` lives.
  ScopedWinHttpProxyInfo owned(result);
  if (!result.lpszProxy) {
    return std::nullopt;
  }
  return owned;
}

AutoProxyConfiguration::AutoProxyConfiguration() = default;

AutoProxyConfiguration::~AutoProxyConfiguration() = default;

int AutoProxyConfiguration::access_type() const {
  return WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY;
}

std::optional<ScopedWinHttpProxyInfo> AutoProxyConfiguration::DoGetProxyForUrl(
    HINTERNET session,
    const url::Url& url) const {
  VLOG(1) << "Auto-proxy: winhttp uses the user settings for proxy.";
  // With no answer, ApplyProxyToRequest leaves the request as it is and the session's own setting
  // holds.
  return std::nullopt;
}

void ApplyProxyToRequest(HINTERNET request,
                         std::optional<ScopedWinHttpProxyInfo> proxy_info) {
  if (!proxy_info) {
    return;
  }
  if (proxy_info->get().lpszProxy) {
    VLOG(1) << "Setting proxy: " << ProxyInfoToString(proxy_info->get());
  }
  // A shallow copy, because the option call wants a non-const buffer; the strings still belong to
  // `proxy_info`.
  WINHTTP_PROXY_INFO info = proxy_info->get();
  if (!::WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &info, sizeof(info))) {
    // Win32 error 5 becomes 0x80070005, for example, while 0 maps to S_OK and logs nothing.
    const HRESULT hr = HRESULT_FROM_WIN32(::GetLastError());
    if (FAILED(hr)) {
      PLOG(ERROR) << "Failed to set WINHTTP_OPTION_PROXY: 0x" << std::hex
                  << static_cast<uint32_t>(hr);
    }
  }
  proxy_info->reset();
}

std::string ProxyInfoToString(const WINHTTP_PROXY_INFO& info) {
  std::string text = "access type=";
  text += AccessTypeName(info.dwAccessType);
  text += ", proxy=";
  text += info.lpszProxy ? base::ConvertWideToUTF8(info.lpszProxy) : "null";
  text += ", bypass=";
  text += info.lpszProxyBypass ? base::ConvertWideToUTF8(info.lpszProxyBypass)
                               : "null";
  return text;
}

}  // namespace winhttp
