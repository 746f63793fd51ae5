#include "components/winhttp/proxy_configuration.h"

#include <windows.h>
#include <winhttp.h>

#include <optional>
#include <string>

#include "base/logging.h"
#include "base/memory/ref_counted.h"
#include "base/strings/utf_string_conversions.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/wine.h"
#include "components/winhttp/scoped_hinternet.h"
#include "components/winhttp/test/test_server.h"
#include "gtest/gtest.h"
#include "url/url.h"

namespace winhttp {
namespace {

base::SharedRef<ProxyConfiguration> MakeConfiguration(
    const WinHttpProxyInfo& info) {
  return base::SharedRef<ProxyConfiguration>(new ProxyConfiguration(info));
}

class ProxyConfigurationTest : public testing::Test {
 protected:
  void SetUp() override {
    session_ = OpenWinHttpSession(L"ProxyConfigurationTest",
                                  WINHTTP_ACCESS_TYPE_NO_PROXY, L"", L"");
    ASSERT_TRUE(session_);
  }

  std::optional<ScopedWinHttpProxyInfo> Resolve(const WinHttpProxyInfo& info,
                                                const char* url) {
    return MakeConfiguration(info)->GetProxyForUrl(session_.get(),
                                                   url::Url(url));
  }

  ScopedHInternet session_;
};

struct AccessTypeCase {
  bool auto_detect;
  const wchar_t* pac_url;
  const wchar_t* proxy;
  int access_type;
};

TEST_F(ProxyConfigurationTest, AccessTypeFollowsThePolicy) {
  const AccessTypeCase cases[] = {
      {false, L"", L"", WINHTTP_ACCESS_TYPE_NO_PROXY},
      {false, L"http://pac/x.pac", L"", WINHTTP_ACCESS_TYPE_NO_PROXY},
      {false, L"", L"proxy:3128", WINHTTP_ACCESS_TYPE_NAMED_PROXY},
      {true, L"", L"", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY},
      {true, L"http://pac/x.pac", L"proxy:3128",
       WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY},
  };
  for (const AccessTypeCase& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.auto_detect << " " << c.pac_url << " " << c.proxy);
    base::SharedRef<ProxyConfiguration> configuration =
        MakeConfiguration({c.auto_detect, c.pac_url, c.proxy, L"<local>"});
    EXPECT_EQ(configuration->access_type(), c.access_type);
    EXPECT_EQ(configuration->proxy(), c.proxy);
    EXPECT_EQ(configuration->proxy_bypass(), L"<local>");
  }
}

TEST_F(ProxyConfigurationTest, EmptyPolicyGivesNoProxyForAnyUrl) {
  base::SharedRef<ProxyConfiguration> configuration(new ProxyConfiguration());
  EXPECT_EQ(configuration->access_type(), WINHTTP_ACCESS_TYPE_NO_PROXY);
  EXPECT_FALSE(configuration->GetProxyForUrl(session_.get(),
                                             url::Url("http://a.example/")));
}

TEST_F(ProxyConfigurationTest, FixedProxyWithoutBypassHasNullBypass) {
  std::optional<ScopedWinHttpProxyInfo> info =
      Resolve({false, L"", L"proxy.example:3128", L""}, "http://a.example/");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->get().dwAccessType,
            static_cast<DWORD>(WINHTTP_ACCESS_TYPE_NAMED_PROXY));
  ASSERT_TRUE(info->get().lpszProxy);
  EXPECT_STREQ(info->get().lpszProxy, L"proxy.example:3128");
  EXPECT_EQ(info->get().lpszProxyBypass, nullptr);
}

TEST_F(ProxyConfigurationTest, FixedProxyKeepsItsBypassList) {
  std::optional<ScopedWinHttpProxyInfo> info = Resolve(
      {false, L"", L"proxy.example:3128", L"*.corp;<local>"}, "http://a/");
  ASSERT_TRUE(info);
  ASSERT_TRUE(info->get().lpszProxyBypass);
  EXPECT_STREQ(info->get().lpszProxyBypass, L"*.corp;<local>");
}

TEST_F(ProxyConfigurationTest, BypassListAloneGivesNoAnswer) {
  EXPECT_FALSE(Resolve({false, L"", L"", L"*.corp"}, "http://a.example/"));
}

TEST_F(ProxyConfigurationTest, AutoProxyLeavesEverythingToWindows) {
  base::SharedRef<ProxyConfiguration> configuration(
      new AutoProxyConfiguration());
  EXPECT_EQ(configuration->access_type(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY);
  EXPECT_EQ(configuration->proxy(), L"");
  EXPECT_EQ(configuration->proxy_bypass(), L"");
  EXPECT_FALSE(configuration->GetProxyForUrl(session_.get(),
                                             url::Url("http://a.example/")));
}

TEST_F(ProxyConfigurationTest, PacScriptChoosesTheProxy) {
  const test::TestServer* server = test::TestServer::Get();
  ASSERT_TRUE(server);
  const std::wstring pac_url =
      base::ConvertUTF8ToWide(server->HttpUrl("/pac?proxy=proxy.example:8080"));
  std::optional<ScopedWinHttpProxyInfo> info =
      Resolve({false, pac_url, L"", L""}, "http://updates.example/check");
  ASSERT_TRUE(info);
  ASSERT_TRUE(info->get().lpszProxy);
  EXPECT_STREQ(info->get().lpszProxy, L"proxy.example:8080");
}

TEST_F(ProxyConfigurationTest, AutoDetectFallsBackToThePacScript) {
  // No WPAD service answers here, so the PAC URL decides.
  const test::TestServer* server = test::TestServer::Get();
  ASSERT_TRUE(server);
  const std::wstring pac_url =
      base::ConvertUTF8ToWide(server->HttpUrl("/pac?proxy=proxy.example:8081"));
  std::optional<ScopedWinHttpProxyInfo> info =
      Resolve({true, pac_url, L"", L""}, "http://updates.example/check");
  SKIP_UNDER_WINE(
      "WinHttpGetProxyForUrl gives up when auto-detection fails, without "
      "trying the PAC URL");
  ASSERT_TRUE(info);
  ASSERT_TRUE(info->get().lpszProxy);
  EXPECT_STREQ(info->get().lpszProxy, L"proxy.example:8081");
}

TEST_F(ProxyConfigurationTest, MissingPacScriptGivesNoAnswer) {
  const test::TestServer* server = test::TestServer::Get();
  ASSERT_TRUE(server);
  const std::wstring pac_url =
      base::ConvertUTF8ToWide(server->HttpUrl("/respond?status=404"));
  EXPECT_FALSE(Resolve({false, pac_url, L"", L""}, "http://updates.example/"));
}

struct ProxyTextCase {
  DWORD access_type;
  const wchar_t* proxy;
  const wchar_t* bypass;
  const char* text;
};

TEST(ProxyInfoToStringTest, NamesAccessTypeAndNullStrings) {
  const ProxyTextCase cases[] = {
      {WINHTTP_ACCESS_TYPE_NAMED_PROXY, L"p:1", nullptr,
       "access type=named proxy, proxy=p:1, bypass=null"},
      {WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, L"<local>",
       "access type=no proxy, proxy=null, bypass=<local>"},
      {WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, nullptr, nullptr,
       "access type=default proxy, proxy=null, bypass=null"},
      {WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, L"p:1", nullptr,
       "access type=unknown, proxy=p:1, bypass=null"},
  };
  for (const ProxyTextCase& c : cases) {
    WINHTTP_PROXY_INFO info = {c.access_type, const_cast<wchar_t*>(c.proxy),
                               const_cast<wchar_t*>(c.bypass)};
    EXPECT_EQ(ProxyInfoToString(info), c.text);
  }
}

TEST_F(ProxyConfigurationTest, ApplyingAProxyLogsIt) {
  ScopedHInternet connection(
      ::WinHttpConnect(session_.get(), L"a.example", 80, 0));
  ASSERT_TRUE(connection);
  ScopedHInternet request(::WinHttpOpenRequest(
      connection.get(), L"GET", L"/", nullptr, WINHTTP_NO_REFERER,
      WINHTTP_DEFAULT_ACCEPT_TYPES, 0));
  ASSERT_TRUE(request);

  const logging::LogSeverity previous_level = logging::GetMinLogLevel();
  logging::SetMinLogLevel(-1);
  {
    base::test::ScopedLogCapture capture;
    ApplyProxyToRequest(
        request.get(),
        Resolve({false, L"", L"proxy.example:3128", L""}, "http://a/"));
    ApplyProxyToRequest(request.get(), std::nullopt);
    ASSERT_EQ(capture.lines.size(), 1u);
    EXPECT_EQ(capture.lines[0].second,
              "Setting proxy: access type=named proxy, "
              "proxy=proxy.example:3128, bypass=null");
  }
  logging::SetMinLogLevel(previous_level);

  SKIP_UNDER_WINE("WINHTTP_OPTION_PROXY on a request is accepted and ignored");
  WINHTTP_PROXY_INFO applied = {};
  DWORD size = sizeof(applied);
  ASSERT_TRUE(::WinHttpQueryOption(request.get(), WINHTTP_OPTION_PROXY,
                                   &applied, &size));
  ScopedWinHttpProxyInfo owned(applied);
  EXPECT_EQ(applied.dwAccessType,
            static_cast<DWORD>(WINHTTP_ACCESS_TYPE_NAMED_PROXY));
  ASSERT_TRUE(applied.lpszProxy);
  EXPECT_STREQ(applied.lpszProxy, L"proxy.example:3128");
}

}  // namespace
}  // namespace winhttp
