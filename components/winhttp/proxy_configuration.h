// The proxy decision for WinHTTP requests. A `ProxyConfiguration` comes from
// the enterprise proxy policy (auto-detection, a PAC script or a fixed
// proxy); an `AutoProxyConfiguration` leaves everything to the user's
// Windows proxy settings. Per-URL answers are applied to each request before
// it is sent.
#ifndef COMPONENTS_WINHTTP_PROXY_CONFIGURATION_H_
#define COMPONENTS_WINHTTP_PROXY_CONFIGURATION_H_

#include <windows.h>
#include <winhttp.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/memory/ref_counted.h"

namespace url {
class Url;
}

namespace winhttp {

struct WinHttpProxyInfo {
  bool auto_detect = false;
  std::wstring pac_url;
  std::wstring proxy;
  std::wstring proxy_bypass;
};

// A WINHTTP_PROXY_INFO whose two strings (either may be null) were
// allocated with GlobalAlloc and are freed with GlobalFree.
class ScopedWinHttpProxyInfo {
 public:
  ScopedWinHttpProxyInfo();
  // Takes ownership of the strings of `info`.
  explicit ScopedWinHttpProxyInfo(const WINHTTP_PROXY_INFO& info);
  ScopedWinHttpProxyInfo(ScopedWinHttpProxyInfo&& other) noexcept;
  ScopedWinHttpProxyInfo& operator=(ScopedWinHttpProxyInfo&& other) noexcept;
  ScopedWinHttpProxyInfo(const ScopedWinHttpProxyInfo&) = delete;
  ScopedWinHttpProxyInfo& operator=(const ScopedWinHttpProxyInfo&) = delete;
  ~ScopedWinHttpProxyInfo();

  const WINHTTP_PROXY_INFO& get() const { return info_; }
  // Frees both strings and clears the record.
  void reset();

 private:
  WINHTTP_PROXY_INFO info_ = {};
};

class ProxyConfiguration
    : public base::ThreadSafeRefCounted<ProxyConfiguration> {
 public:
  ProxyConfiguration();
  explicit ProxyConfiguration(const WinHttpProxyInfo& proxy_info);
  ProxyConfiguration(const ProxyConfiguration&) = delete;
  ProxyConfiguration& operator=(const ProxyConfiguration&) = delete;

  // The session-wide WINHTTP_ACCESS_TYPE_* value: a fixed proxy list whose
  // every entry names a URL scheme leaves the session without a proxy.
  virtual int access_type() const;

  // The fixed proxy of the session: the entries of the list that name no
  // URL scheme, as ProxyListForScheme gives them.
  std::wstring proxy() const { return session_proxy_; }
  std::wstring proxy_bypass() const { return proxy_info_.proxy_bypass; }

  // The proxy for one request, when the configuration has one. May block
  // for a long time (WPAD, PAC download and evaluation): call it off the
  // fetcher's sequence.
  std::optional<ScopedWinHttpProxyInfo> GetProxyForUrl(
      HINTERNET session,
      const url::Url& url) const;

 protected:
  friend class base::ThreadSafeRefCounted<ProxyConfiguration>;
  virtual ~ProxyConfiguration();

 private:
  virtual std::optional<ScopedWinHttpProxyInfo> DoGetProxyForUrl(
      HINTERNET session,
      const url::Url& url) const;

  const WinHttpProxyInfo proxy_info_;
  const std::wstring session_proxy_;
  const std::wstring http_proxy_;
  const std::wstring https_proxy_;
};

class AutoProxyConfiguration final : public ProxyConfiguration {
 public:
  AutoProxyConfiguration();

  // Always WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY.
  int access_type() const override;

 private:
  ~AutoProxyConfiguration() override;

  // WinHTTP applies the user's settings itself: never an answer.
  std::optional<ScopedWinHttpProxyInfo> DoGetProxyForUrl(
      HINTERNET session,
      const url::Url& url) const override;
};

// The entries of the WinHTTP proxy list `list` that serve URLs of
// `url_scheme` ("http", "https"; empty: the entries that name no scheme),
// each as "<server>[:<port>]". The list's entries, separated by ';' or
// blanks, read "[<scheme>=][http://]<server>[:<port>]": one that names a
// scheme serves only URLs of that scheme, and a scheme named by any entry
// is served by those entries alone; one that names none serves the other
// schemes. The plain form is the one every WinHTTP reads alike (some take
// "http" in "http://host" or "http=host" for the proxy's host name).
std::wstring ProxyListForScheme(std::wstring_view list,
                                std::wstring_view url_scheme);

// Sets a resolved proxy on `request`; nothing without one. The record is
// consumed and its strings freed in every case; a failure is only logged.
void ApplyProxyToRequest(HINTERNET request,
                         std::optional<ScopedWinHttpProxyInfo> proxy_info);

// "access type=<name>, proxy=<proxy or null>, bypass=<bypass or null>".
std::string ProxyInfoToString(const WINHTTP_PROXY_INFO& info);

}  // namespace winhttp

#endif  // COMPONENTS_WINHTTP_PROXY_CONFIGURATION_H_
