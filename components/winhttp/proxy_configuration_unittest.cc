/*
 * Checks the proxy decision from the policy's text to the option set on a request. The list parser
 * is tested alone, first with a table and then with reproducible random edits. The fixture's tests
 * resolve URLs through a real WinHTTP session, with fixed proxies or with PAC scripts fetched from
 * the test server. The last tests cover the text form of a record, its log line and its effect on
 * a request handle. Expectations that Wine does not meet come after a skip, behind the calls they
 * depend on.
 */
#include "components/winhttp/proxy_configuration.h"

#include <windows.h>
#include <winhttp.h>

#include <stdint.h>

#include <algorithm>
#include <iterator>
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

// The destructor is protected, so a configuration has to live on the heap behind a counted
// reference.
base::SharedRef<ProxyConfiguration> MakeConfiguration(
    const WinHttpProxyInfo& info) {
  return base::SharedRef<ProxyConfiguration>(new ProxyConfiguration(info));
}

class ProxyConfigurationTest : public testing::Test {
 protected:
  // The session itself has no proxy, so any proxy in an answer comes from the configuration under
  // test. A failed assertion here keeps the test body from running.
  void SetUp() override {
    session_ = OpenWinHttpSession(L"ProxyConfigurationTest",
                                  WINHTTP_ACCESS_TYPE_NO_PROXY, L"", L"");
    ASSERT_TRUE(session_);
  }

  // The configuration is a temporary that dies when this returns. The answer may outlive it
  // because its strings are separate allocations, not pointers into the policy.
  std::optional<ScopedWinHttpProxyInfo> Resolve(const WinHttpProxyInfo& info,
                                                const char* url) {
    return MakeConfiguration(info)->GetProxyForUrl(session_.get(),
                                                   url::Url(url));
  }

  ScopedHInternet session_;
};

// The first three fields are the policy; the last two are what access_type() and proxy() should
// then give.
struct AccessTypeCase {
  bool auto_detect;
  const wchar_t* pac_url;
  const wchar_t* proxy;
  int access_type;
  const wchar_t* session_proxy;
};

// The rows cover the precedence: auto-detection first, then a list with at least one entry that
// names no scheme, then no proxy. The last row shows that proxy() still returns the fixed list
// when auto-detection decides the access type.
TEST_F(ProxyConfigurationTest, AccessTypeFollowsThePolicy) {
  const AccessTypeCase cases[] = {
      {false, L"", L"", WINHTTP_ACCESS_TYPE_NO_PROXY, L""},
      {false, L"http://pac/x.pac", L"", WINHTTP_ACCESS_TYPE_NO_PROXY, L""},
      {false, L"", L"proxy:3128", WINHTTP_ACCESS_TYPE_NAMED_PROXY,
       L"proxy:3128"},
      {false, L"", L"http://proxy:3128", WINHTTP_ACCESS_TYPE_NAMED_PROXY,
       L"proxy:3128"},
      // Only http URLs go through it: the session has no proxy.
      {false, L"", L"http=proxy:3128", WINHTTP_ACCESS_TYPE_NO_PROXY, L""},
      {false, L"", L"https=a:1;b:2", WINHTTP_ACCESS_TYPE_NAMED_PROXY, L"b:2"},
      {true, L"", L"", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, L""},
      {true, L"http://pac/x.pac", L"proxy:3128",
       WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, L"proxy:3128"},
  };
  for (const AccessTypeCase& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.auto_detect << " " << c.pac_url << " " << c.proxy);
    base::SharedRef<ProxyConfiguration> configuration =
        MakeConfiguration({c.auto_detect, c.pac_url, c.proxy, L"<local>"});
    EXPECT_EQ(configuration->access_type(), c.access_type);
    EXPECT_EQ(configuration->proxy(), c.session_proxy);
    // The bypass list is passed through unchanged, even in rows where the session has no proxy.
    EXPECT_EQ(configuration->proxy_bypass(), L"<local>");
  }
}

// Proxy lists as an administrator may write them, in the one form every
// WinHTTP reads alike, for each kind of URL.
TEST(ProxyListForSchemeTest, GivesTheEntriesOfTheSchemeInPlainForm) {
  // Each row gives one list and the three answers expected for http URLs, https URLs and the
  // session. In L" ;a:1;; \tb:2 " the runs of separators yield no entries, and the two that remain
  // are joined by a single ';'.
  const struct {
    const wchar_t* list;
    const wchar_t* http;
    const wchar_t* https;
    const wchar_t* session;
  } cases[] = {
      {L"", L"", L"", L""},
      {L"proxy:3128", L"proxy:3128", L"proxy:3128", L"proxy:3128"},
      {L"http://proxy:3128", L"proxy:3128", L"proxy:3128", L"proxy:3128"},
      {L"HTTP://proxy:3128", L"proxy:3128", L"proxy:3128", L"proxy:3128"},
      {L"proxy", L"proxy", L"proxy", L"proxy"},
      {L"http=proxy:3128", L"proxy:3128", L"", L""},
      {L"HTTP=http://proxy:3128", L"proxy:3128", L"", L""},
      {L"https=proxy:3128", L"", L"proxy:3128", L""},
      {L"http=a:1;https=b:2", L"a:1", L"b:2", L""},
      {L"http=a:1 https=b:2", L"a:1", L"b:2", L""},
      {L"a:1;b:2", L"a:1;b:2", L"a:1;b:2", L"a:1;b:2"},
      {L" ;a:1;; \tb:2 ", L"a:1;b:2", L"a:1;b:2", L"a:1;b:2"},
      // A scheme with entries of its own takes only those.
      {L"https=s:1;g:2", L"g:2", L"s:1", L"g:2"},
      {L"g:2;http=h:1", L"h:1", L"g:2", L"g:2"},
      // Other schemes serve neither kind of URL.
      {L"ftp=f:21;socks=s:1080", L"", L"", L""},
      // Entries with nothing in them serve none.
      {L"http=;g:2", L"", L"g:2", L"g:2"},
      {L"=x:1;http://", L"", L"", L""},
      // Kept as written: WinHTTP speaks to its proxies in HTTP only.
      {L"https://s:1", L"https://s:1", L"https://s:1", L"https://s:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "\"" << c.list << "\"");
    EXPECT_EQ(ProxyListForScheme(c.list, L"http"), c.http);
    EXPECT_EQ(ProxyListForScheme(c.list, L"https"), c.https);
    EXPECT_EQ(ProxyListForScheme(c.list, L""), c.session);
  }
}

// A policy's proxy list comes from outside: any list, cut or changed
// anywhere, gives entries that each come whole from it, without a scheme.
TEST(ProxyListForSchemeTest, MutatedListsGiveOnlyPlainEntriesOfTheirOwn) {
  // The seed mixes what the parser treats specially: named and unnamed entries, each kind of
  // separator used by the alphabet, a lone "=", an empty entry and a bare prefix.
  const std::wstring seed =
      L"http=http://a.example:1; https=b.example:2\tc:3;ftp=d:4;=;;http://";
  const wchar_t alphabet[] = L"=;: \t/hHpPs\x00\xe9a";
  uint32_t state = 12345;
  // A small linear congruential generator with a fixed start, so a failing list comes up again on
  // every run. Unsigned overflow wraps by definition. The first call returns 21468, which gives
  // the first list 1 + 21468 % 4 = 1 edit.
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return (state >> 16) & 0x7fff;
  };
  for (int i = 0; i < 3000; ++i) {
    // Every round starts again from the seed, so edits do not pile up and the lists stay close to
    // realistic ones.
    std::wstring list = seed;
    const int edits = 1 + next() % 4;
    for (int e = 0; e < edits; ++e) {
      // The range includes the position just past the end, so an insertion can append. Erasing and
      // overwriting have no character there and leave the list unchanged.
      const size_t at = next() % (list.size() + 1);
      // The size less one leaves out the literal's closing terminator; the null written inside the
      // literal can still be drawn, which std::wstring holds like any other character.
      const wchar_t c = alphabet[next() % (std::size(alphabet) - 1)];
      switch (next() % 3) {
        case 0:
          list.insert(list.begin() + at, c);
          break;
        case 1:
          if (at < list.size()) {
            list.erase(at, 1);
          }
          break;
        default:
          if (at < list.size()) {
            list[at] = c;
          }
          break;
      }
    }
    for (const wchar_t* scheme : {L"http", L"https", L""}) {
      const std::wstring result = ProxyListForScheme(list, scheme);
      // Parsing only drops characters, and each ';' it writes stands for at least one separator of
      // the input, so the result cannot grow.
      ASSERT_LE(result.size(), list.size());
      size_t start = 0;
      // With `<=`, a trailing ';' would show up as an empty last entry and fail below. For
      // L"a:1;b:2", of length 7, the entries span 0 to 3 and 4 to 7, and then start = 8 ends the
      // loop. An empty result is a valid answer and is skipped.
      while (start <= result.size() && !result.empty()) {
        const size_t end = std::min(result.find(L';', start), result.size());
        const std::wstring entry = result.substr(start, end - start);
        ASSERT_FALSE(entry.empty()) << list;
        ASSERT_EQ(entry.find(L'='), std::wstring::npos) << list;
        ASSERT_EQ(entry.find_first_of(L" \t"), std::wstring::npos) << list;
        // Finding the entry in the input shows that it was not pieced together from separate
        // parts.
        ASSERT_NE(list.find(entry), std::wstring::npos) << list;
        start = end + 1;
      }
    }
  }
}

// With nothing configured the lookup takes the fixed-list branch, finds an empty list and returns
// without asking WinHTTP to resolve anything.
TEST_F(ProxyConfigurationTest, EmptyPolicyGivesNoProxyForAnyUrl) {
  base::SharedRef<ProxyConfiguration> configuration(new ProxyConfiguration());
  EXPECT_EQ(configuration->access_type(), WINHTTP_ACCESS_TYPE_NO_PROXY);
  EXPECT_FALSE(configuration->GetProxyForUrl(session_.get(),
                                             url::Url("http://a.example/")));
}

// An empty bypass list must become a null pointer, not an empty string.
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

// The bypass string is copied before the missing proxy is noticed, so this also runs the path
// where the unused copy is released.
TEST_F(ProxyConfigurationTest, BypassListAloneGivesNoAnswer) {
  EXPECT_FALSE(Resolve({false, L"", L"", L"*.corp"}, "http://a.example/"));
}

// The empty strings come from the base class's default constructor, as this class passes no policy
// on.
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
  // The expected proxy is part of the script's URL, so getting it back shows that the script was
  // fetched and evaluated.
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
  // Placed after Resolve, so the lookup itself still runs under Wine and only the expectations are
  // skipped.
  SKIP_UNDER_WINE(
      "WinHttpGetProxyForUrl gives up when auto-detection fails, without "
      "trying the PAC URL");
  ASSERT_TRUE(info);
  ASSERT_TRUE(info->get().lpszProxy);
  EXPECT_STREQ(info->get().lpszProxy, L"proxy.example:8081");
}

// A script that cannot be fetched makes the lookup fail, and the caller sees the same empty
// optional as for a policy without a proxy.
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
    // The casts are needed because the record's members are non-const pointers; ProxyInfoToString
    // only reads them. This record must not go into a ScopedWinHttpProxyInfo, which would pass
    // string literals to GlobalFree.
    WINHTTP_PROXY_INFO info = {c.access_type, const_cast<wchar_t*>(c.proxy),
                               const_cast<wchar_t*>(c.bypass)};
    EXPECT_EQ(ProxyInfoToString(info), c.text);
  }
}

TEST_F(ProxyConfigurationTest, ApplyingAProxyLogsIt) {
  // Neither this call nor opening the request contacts the host, so a.example need not exist. The
  // request is declared after the connection and is therefore closed before it.
  ScopedHInternet connection(
      ::WinHttpConnect(session_.get(), L"a.example", 80, 0));
  ASSERT_TRUE(connection);
  ScopedHInternet request(::WinHttpOpenRequest(
      connection.get(), L"GET", L"/", nullptr, WINHTTP_NO_REFERER,
      WINHTTP_DEFAULT_ACCEPT_TYPES, 0));
  ASSERT_TRUE(request);

  const logging::LogSeverity previous_level = logging::GetMinLogLevel();
  // Lowered so that VLOG(1) messages are emitted and reach the capture; the previous level is put
  // back after the block.
  logging::SetMinLogLevel(-1);
  {
    base::test::ScopedLogCapture capture;
    // Resolving a fixed proxy logs nothing itself, so the single line expected below comes from
    // applying it.
    ApplyProxyToRequest(
        request.get(),
        Resolve({false, L"", L"proxy.example:3128", L""}, "http://a/"));
    // Without an answer the call must neither log nor touch the proxy just set, which the query
    // further down would reveal.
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
  // WinHTTP hands the queried strings to the caller to free. Owning them before the checks
  // releases them even when an assertion returns early.
  ScopedWinHttpProxyInfo owned(applied);
  EXPECT_EQ(applied.dwAccessType,
            static_cast<DWORD>(WINHTTP_ACCESS_TYPE_NAMED_PROXY));
  ASSERT_TRUE(applied.lpszProxy);
  EXPECT_STREQ(applied.lpszProxy, L"proxy.example:3128");
}

}  // namespace
}  // namespace winhttp
