/*
 * Checks the message lookup against the real system tables: a wrapped code, codes with no message,
 * and a WinHTTP code.
 */
#include "brisel/updater/util/system_error_text.h"

#include <windows.h>

#include <string>

#include "gtest/gtest.h"

namespace updater {
namespace {

TEST(SystemErrorTextTest, Win32HResultsReadAsTheirCode) {
  const std::wstring text = GetTextForSystemError(ERROR_ACCESS_DENIED);
  EXPECT_FALSE(text.empty());
  EXPECT_NE(text, L"0x5");
  EXPECT_EQ(GetTextForSystemError(0x80070005), text);
  // One line.
  EXPECT_EQ(text.find_first_of(L"\r\n"), std::wstring::npos);
}

TEST(SystemErrorTextTest, CodesWithoutTextAreHexadecimal) {
  EXPECT_EQ(GetTextForSystemError(0x20001), L"0x20001");
  // The upper half is not 0x8007, so the code keeps all its bits.
  EXPECT_EQ(GetTextForSystemError(0xA0B0C0D0), L"0xa0b0c0d0");
}

TEST(SystemErrorTextTest, WinHttpCodesUseItsMessagesWhenLoaded) {
  // GetTextForSystemError does not load the module itself, so it must stay loaded during the call.
  HMODULE winhttp = ::LoadLibraryW(L"winhttp.dll");
  ASSERT_NE(winhttp, nullptr);
  // ERROR_WINHTTP_TIMEOUT.
  const std::wstring text = GetTextForSystemError(12002);
  ::FreeLibrary(winhttp);
  EXPECT_FALSE(text.empty());
}

}  // namespace
}  // namespace updater
