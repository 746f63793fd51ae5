// Ownership of WinHTTP handles: `ScopedHInternet` closes one session,
// connection or request handle; `SharedSessionHandle` lets the fetcher
// factory and every fetcher share the one session, which closes when the
// last of them lets go. `OpenWinHttpSession` opens that session.
#ifndef COMPONENTS_WINHTTP_SCOPED_HINTERNET_H_
#define COMPONENTS_WINHTTP_SCOPED_HINTERNET_H_

#include <windows.h>
#include <winhttp.h>

#include <stdint.h>

#include <string>

#include "base/memory/ref_counted.h"

namespace winhttp {

class ScopedHInternet {
 public:
  ScopedHInternet() = default;
  explicit ScopedHInternet(HINTERNET handle);
  ScopedHInternet(ScopedHInternet&& other) noexcept;
  ScopedHInternet& operator=(ScopedHInternet&& other) noexcept;
  ScopedHInternet(const ScopedHInternet&) = delete;
  ScopedHInternet& operator=(const ScopedHInternet&) = delete;
  ~ScopedHInternet();

  HINTERNET get() const { return handle_; }
  bool is_valid() const { return handle_ != nullptr; }
  explicit operator bool() const { return is_valid(); }

  // Closes the held handle and takes `handle`; passing the handle already
  // held is a programming error.
  void reset(HINTERNET handle = nullptr);
  [[nodiscard]] HINTERNET release();

 private:
  HINTERNET handle_ = nullptr;
};

// What a session is opened with (see OpenWinHttpSession).
struct WinHttpSessionSettings {
  std::wstring user_agent;
  uint32_t access_type = WINHTTP_ACCESS_TYPE_NO_PROXY;
  std::wstring proxy;
  std::wstring proxy_bypass;
};

class SharedSessionHandle
    : public base::ThreadSafeRefCounted<SharedSessionHandle> {
 public:
  // Opens the session; null when WinHttpOpen fails.
  static base::SharedRef<SharedSessionHandle> Open(
      WinHttpSessionSettings settings);
  // `session` was opened with `settings`.
  SharedSessionHandle(ScopedHInternet session, WinHttpSessionSettings settings);
  SharedSessionHandle(const SharedSessionHandle&) = delete;
  SharedSessionHandle& operator=(const SharedSessionHandle&) = delete;

  HINTERNET handle() const { return session_.get(); }
  const WinHttpSessionSettings& settings() const { return settings_; }

  // Whether the session sends its requests through a fixed proxy.
  bool HasNamedProxy() const;
  // Whether that fixed proxy is `proxy` with the bypass list `proxy_bypass`
  // (null or empty: none).
  bool HasNamedProxy(const wchar_t* proxy, const wchar_t* proxy_bypass) const;
  // A session of its own for requests through `proxy`, otherwise opened as
  // this one; holds no handle when WinHttpOpen fails.
  ScopedHInternet OpenWithNamedProxy(const std::wstring& proxy,
                                     const std::wstring& proxy_bypass) const;

 private:
  friend class base::ThreadSafeRefCounted<SharedSessionHandle>;
  ~SharedSessionHandle();

  ScopedHInternet session_;
  const WinHttpSessionSettings settings_;
};

// An asynchronous session with gzip and deflate decoding; holds no handle
// when WinHttpOpen fails. Empty `proxy` or `proxy_bypass` pass as null.
ScopedHInternet OpenWinHttpSession(const std::wstring& user_agent,
                                   uint32_t access_type,
                                   const std::wstring& proxy,
                                   const std::wstring& proxy_bypass);

}  // namespace winhttp

#endif  // COMPONENTS_WINHTTP_SCOPED_HINTERNET_H_
