/*
 * Owns WinHTTP handles and opens asynchronous sessions with response decompression requested.
 * ScopedHInternet closes its handle exactly once, and moving it empties the source.
 * SharedSessionHandle keeps a session together with the settings it was opened with, so it can
 * compare a proxy with its own and open a sibling session that differs only in its proxy. Both
 * ways of opening go through OpenWinHttpSession.
 */
#include "components/winhttp/scoped_hinternet.h"

#include <utility>

#include "base/check.h"
#include "base/logging.h"

namespace winhttp {

ScopedHInternet::ScopedHInternet(HINTERNET handle) : handle_(handle) {}

ScopedHInternet::ScopedHInternet(ScopedHInternet&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

ScopedHInternet& ScopedHInternet::operator=(ScopedHInternet&& other) noexcept {
  if (this != &other) {
    reset(other.release());
  }
  return *this;
}

ScopedHInternet::~ScopedHInternet() {
  reset();
}

void ScopedHInternet::reset(HINTERNET handle) {
  // Storing the handle already held would close it and leave the object with a dead handle. Null
  // may be passed repeatedly.
  CHECK(handle == nullptr || handle != handle_);
  // The member is replaced before the old handle is closed, so the object never holds a closed
  // one.
  HINTERNET old = std::exchange(handle_, handle);
  if (old) {
    ::WinHttpCloseHandle(old);
  }
}

HINTERNET ScopedHInternet::release() {
  return std::exchange(handle_, nullptr);
}

// static
base::SharedRef<SharedSessionHandle> SharedSessionHandle::Open(
    WinHttpSessionSettings settings) {
  ScopedHInternet session =
      OpenWinHttpSession(settings.user_agent, settings.access_type,
                         settings.proxy, settings.proxy_bypass);
  if (!session) {
    return nullptr;
  }
  return base::SharedRef<SharedSessionHandle>(
      new SharedSessionHandle(std::move(session), std::move(settings)));
}

SharedSessionHandle::SharedSessionHandle(ScopedHInternet session,
                                         WinHttpSessionSettings settings)
    : session_(std::move(session)), settings_(std::move(settings)) {}

SharedSessionHandle::~SharedSessionHandle() = default;

bool SharedSessionHandle::HasNamedProxy() const {
  return settings_.access_type == WINHTTP_ACCESS_TYPE_NAMED_PROXY &&
         !settings_.proxy.empty();
}

// A null `proxy` never matches, while a null `proxy_bypass` counts as an empty list.
bool SharedSessionHandle::HasNamedProxy(const wchar_t* proxy,
                                        const wchar_t* proxy_bypass) const {
  return HasNamedProxy() && proxy && settings_.proxy == proxy &&
         settings_.proxy_bypass == (proxy_bypass ? proxy_bypass : L"");
}

// Keeps the user agent but uses the given proxy; the caller owns the new session and the shared
// one is unchanged.
ScopedHInternet SharedSessionHandle::OpenWithNamedProxy(
    const std::wstring& proxy,
    const std::wstring& proxy_bypass) const {
  return OpenWinHttpSession(settings_.user_agent,
                            WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy,
                            proxy_bypass);
}

ScopedHInternet OpenWinHttpSession(const std::wstring& user_agent,
                                   uint32_t access_type,
                                   const std::wstring& proxy,
                                   const std::wstring& proxy_bypass) {
  // Empty strings are replaced by WinHTTP's constants for "none", since an empty name would be
  // taken as a proxy name.
  ScopedHInternet session(::WinHttpOpen(
      user_agent.c_str(), access_type,
      proxy.empty() ? WINHTTP_NO_PROXY_NAME : proxy.c_str(),
      proxy_bypass.empty() ? WINHTTP_NO_PROXY_BYPASS : proxy_bypass.c_str(),
      WINHTTP_FLAG_ASYNC));
  // Returns the empty handle at once, with no later API call to overwrite the error of
  // WinHttpOpen.
  if (!session) {
    return session;
  }
  DWORD decompression = WINHTTP_DECOMPRESSION_FLAG_ALL;
  // A failure is only logged: the session remains usable without automatic decompression.
  if (!::WinHttpSetOption(session.get(), WINHTTP_OPTION_DECOMPRESSION,
                          &decompression, sizeof(decompression))) {
    VLOG(1) << "Failed to configure WINHTTP_DECOMPRESSION_FLAG_ALL";
  }
  return session;
}

}  // namespace winhttp
