/*
 * Compares the redacted text with the expected text, row by row. Together the rows cover empty
 * input, lines without a colon, names in mixed case, a last line without CRLF and a longer name
 * that must not match.
 */
#include "components/winhttp/net_util.h"

#include "gtest/gtest.h"

namespace winhttp {
namespace {

TEST(RedactCredentialHeadersTest, HidesCookieAndAuthorisationValuesOnly) {
  struct Case {
    const wchar_t* raw;
    const wchar_t* logged;
  } kCases[] = {
      {L"", L""},
      {L"POST /u HTTP/1.1\r\nHost: h\r\n\r\n",
       L"POST /u HTTP/1.1\r\nHost: h\r\n\r\n"},
      {L"Cookie: sid=secret\r\nX-A: 1\r\n", L"Cookie: <redacted>\r\nX-A: 1\r\n"},
      {L"set-COOKIE: a=b; HttpOnly\r\n", L"set-COOKIE: <redacted>\r\n"},
      {L"Authorization: Bearer t\r\nProxy-Authorization: Basic x",
       L"Authorization: <redacted>\r\nProxy-Authorization: <redacted>"},
      // A header whose name only contains a credential name stays.
      {L"X-Cookie-Hint: 1\r\n", L"X-Cookie-Hint: 1\r\n"},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(RedactCredentialHeaders(c.raw), c.logged) << c.raw;
}

}  // namespace
}  // namespace winhttp
