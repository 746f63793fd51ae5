/*
 * Pins the file name SafeDownloadFileName derives from a URL: a table of exact results, then a
 * test of the length limit. In the table, a last path segment that is empty or just dots becomes
 * "download".
 */
#include "components/update_client/download_file_name.h"

#include <string>

#include "gtest/gtest.h"
#include "url/url.h"

namespace update_client {
namespace {

TEST(SafeDownloadFileNameTest, KeepsOnlyASafeSingleName) {
  struct Case {
    // Device names get an underscore whatever their case or extension, while COM10 and console
    // pass unchanged. In the row with %5c the escape stays as text, so the name holds no real
    // backslash.
    const char* url;
    const wchar_t* name;
  } cases[] = {
      {"https://h/a/b/app_1.2.crx3", L"app_1.2.crx3"},
      {"https://h/a/b/app.crx?x=1#y", L"app.crx"},
      {"https://h/a/", L"download"},
      {"https://h/", L"download"},
      {"https://h", L"download"},
      {"https://h/a/..", L"download"},
      {"https://h/a/.", L"download"},
      {"https://h/a/...", L"download"},
      {"https://h/a/x.crx.", L"x.crx"},
      {"https://h/a/x.crx%20", L"x.crx%20"},
      {"https://h/a/%2e%2e", L"download"},
      {"https://h/a/..%5c..%5cevil.exe", L"..%5c..%5cevil.exe"},
      {"https://h/a/CON", L"_CON"},
      {"https://h/a/con.crx", L"_con.crx"},
      {"https://h/a/Lpt1.txt", L"_Lpt1.txt"},
      {"https://h/a/nul", L"_nul"},
      {"https://h/a/COM10", L"COM10"},
      {"https://h/a/console", L"console"},
      {"https://h/a/a:b", L"ab"},
      {"https://h/a/x.crx;type=a", L"x.crx"},
      {"not a url", L"download"},
  };
  // The URL is streamed to name the failing row.
  for (const Case& c : cases) {
    EXPECT_EQ(SafeDownloadFileName(url::Url(c.url)), c.name) << c.url;
  }
}

TEST(SafeDownloadFileNameTest, LongNamesAreCut) {
  const std::string long_name(300, 'a');
  EXPECT_EQ(SafeDownloadFileName(url::Url("https://h/" + long_name)),
            std::wstring(128, L'a'));
}

}  // namespace
}  // namespace update_client
