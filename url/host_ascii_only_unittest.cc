// The URL type as a program linked with url_ascii_hosts has it: hosts that
// are ASCII as written, or once unescaped, normalise as everywhere else;
// hosts beyond ASCII make the URL invalid, with an error line naming them.
#include <string>

#include "base/logging.h"
#include "base/test/scoped_log_capture.h"
#include "gtest/gtest.h"
#include "url/host_normalization.h"
#include "url/url.h"

namespace url {
namespace {

using base::test::ScopedLogCapture;

TEST(AsciiHostsTest, AsciiHostsNormaliseAsWithIdna) {
  const struct {
    const char* text;
    const char* spec;
  } cases[] = {
      {"https://Update.Example.COM:8443/api/v1/update",
       "https://update.example.com:8443/api/v1/update"},
      {"https://xn--bcher-kva.example/", "https://xn--bcher-kva.example/"},
      {"http://ex%41mple.com/ping", "http://example.com/ping"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/"},
      {"http://localhost:4567/update", "http://localhost:4567/update"},
  };
  for (const auto& c : cases) {
    ScopedLogCapture capture;
    const Url url(c.text);
    EXPECT_TRUE(url.IsValid()) << c.text;
    EXPECT_EQ(url.UrlSpec(), c.spec);
    EXPECT_TRUE(capture.lines.empty()) << c.text;
  }
}

TEST(AsciiHostsTest, HostsBeyondAsciiMakeTheUrlInvalidAndSaySo) {
  const struct {
    const char* text;
    const char* line;
  } cases[] = {
      {"https://B\xC3\xBC"
       "cher.example/update",
       "The host \"b\xC3\xBC"
       "cher.example\" needs IDNA, which this program "
       "does not have: its URL is invalid."},
      {"https://b%C3%BCcher.example/",
       "The host \"b\xC3\xBC"
       "cher.example\" needs IDNA, which this program "
       "does not have: its URL is invalid."},
  };
  for (const auto& c : cases) {
    ScopedLogCapture capture;
    const Url url(c.text);
    EXPECT_FALSE(url.IsValid()) << c.text;
    ASSERT_EQ(capture.lines.size(), 1u) << c.text;
    EXPECT_EQ(capture.lines[0].first, logging::LOGGING_ERROR);
    EXPECT_EQ(capture.lines[0].second, c.line);
  }
}

TEST(AsciiHostsTest, HostToAsciiConvertsNothing) {
  ScopedLogCapture capture;
  InlineCanonicalOutput<char16_t, 16> output;
  EXPECT_FALSE(HostToAscii(u"\u00FC.example", &output));
  EXPECT_EQ(output.length(), 0);
}

}  // namespace
}  // namespace url
