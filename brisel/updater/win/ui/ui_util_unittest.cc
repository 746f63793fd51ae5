/*
 * Runs the window and appearance helpers against real dialogs, icons, registry keys and system
 * settings instead of fakes. Because the dark mode and high contrast tests change settings of the
 * current user's session, they record the old state first and put it back after the check. Output
 * arguments start with a sentinel, which shows that a failing call resets them.
 */
#include "brisel/updater/win/ui/ui_util.h"

#include <windows.h>

#include <optional>
#include <string>

#include "base/logging.h"
#include "base/test/scoped_log_capture.h"
#include "brisel/updater/win/ui/ui.h"
#include "gtest/gtest.h"

namespace updater::ui {
namespace {

constexpr int kHelloDialog = 100;
constexpr int kTestIcon = 101;
constexpr wchar_t kPersonalize[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";

class PlainDialog : public DialogImpl {
 public:
  bool ProcessWindowMessage(HWND,
                            UINT message,
                            WPARAM,
                            LPARAM,
                            LRESULT& result,
                            DWORD) override {
    // Only WM_INITDIALOG is reported as handled; the TRUE result lets the system choose the
    // control that gets the first focus.
    if (message != WM_INITDIALOG)
      return false;
    result = TRUE;
    return true;
  }
};

TEST(GetDialogItemTextTest, ReadsTextAndRefusesEmptyOrMissingControls) {
  PlainDialog dialog;
  HWND window = CreateDialogFromResource(&dialog, kHelloDialog, nullptr);
  ASSERT_NE(window, nullptr);
  // The sentinel is put back before each call, so an empty string afterwards proves that the
  // function cleared it even though it returned false.
  std::wstring text = L"sentinel";
  EXPECT_TRUE(GetDialogItemText(window, 1001, &text));
  EXPECT_EQ(text, L"Hello");
  text = L"sentinel";
  EXPECT_FALSE(GetDialogItemText(window, 1002, &text));
  EXPECT_EQ(text, L"");
  text = L"sentinel";
  EXPECT_FALSE(GetDialogItemText(window, 4242, &text));
  EXPECT_EQ(text, L"");
  ::DestroyWindow(window);
}

TEST(SetWindowIconTest, SetsTheBigIconAndHandsItOver) {
  HWND window = ::CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 10, 10,
                                  nullptr, nullptr, nullptr, nullptr);
  HICON icon = nullptr;
  ASSERT_EQ(SetWindowIcon(window, kTestIcon, &icon), S_OK);
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(
      reinterpret_cast<HICON>(::SendMessageW(window, WM_GETICON, ICON_BIG, 0)),
      icon);
  // GetIconInfo makes new bitmaps that the test has to delete. A monochrome icon has no color
  // bitmap, and its mask stacks two images, which doubles the height but not the width, so the
  // width can be read from either bitmap.
  ICONINFO info = {};
  ASSERT_TRUE(::GetIconInfo(icon, &info));
  BITMAP bitmap = {};
  ::GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof(bitmap),
               &bitmap);
  EXPECT_EQ(bitmap.bmWidth, ::GetSystemMetrics(SM_CXICON));
  if (info.hbmColor)
    ::DeleteObject(info.hbmColor);
  ::DeleteObject(info.hbmMask);
  ::DestroyWindow(window);
  ::DestroyIcon(icon);
}

TEST(SetWindowIconTest, AMissingIconFailsWithAnErrorAndALogLine) {
  HWND window = ::CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 10, 10,
                                  nullptr, nullptr, nullptr, nullptr);
  const logging::LogSeverity old_level = logging::GetMinLogLevel();
  // VLOG(1) logs at severity -1, so the minimum has to drop that far for the line to be captured.
  // The old level returns right after the call, before an assertion can leave the test early.
  logging::SetMinLogLevel(-1);
  base::test::ScopedLogCapture log;
  // A non-null start value, so the null check below proves that the failing call overwrote it.
  HICON icon = reinterpret_cast<HICON>(1);
  const HRESULT hr = SetWindowIcon(window, 4242, &icon);
  logging::SetMinLogLevel(old_level);
  EXPECT_TRUE(FAILED(hr));
  EXPECT_EQ(icon, nullptr);
  EXPECT_EQ(::SendMessageW(window, WM_GETICON, ICON_BIG, 0), 0);
  ASSERT_FALSE(log.lines.empty());
  EXPECT_EQ(log.lines.back().second,
            "SetWindowIcon - LoadImage failed " + std::to_string(hr));
  ::DestroyWindow(window);
}

// Saves the user's "Personalize" key and puts it back.
class DarkModeTest : public testing::Test {
 protected:
  // Records whether the key exists apart from its value, since a missing key and a key without the
  // value are different states to restore.
  void SetUp() override {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, kPersonalize, 0, KEY_READ, &key) ==
        ERROR_SUCCESS) {
      existed_ = true;
      DWORD value = 0, size = sizeof(value), type = 0;
      if (::RegQueryValueExW(key, L"AppsUseLightTheme", nullptr, &type,
                             reinterpret_cast<BYTE*>(&value),
                             &size) == ERROR_SUCCESS &&
          type == REG_DWORD) {
        saved_ = value;
      }
      ::RegCloseKey(key);
    }
  }
  // Removes whatever the last case wrote, then recreates the key only if it was there before and
  // writes the value only if one was saved.
  void TearDown() override {
    ::RegDeleteKeyW(HKEY_CURRENT_USER, kPersonalize);
    if (existed_) {
      HKEY key = nullptr;
      ::RegCreateKeyExW(HKEY_CURRENT_USER, kPersonalize, 0, nullptr, 0,
                        KEY_WRITE, nullptr, &key, nullptr);
      if (saved_)
        ::RegSetValueExW(key, L"AppsUseLightTheme", 0, REG_DWORD,
                         reinterpret_cast<const BYTE*>(&*saved_),
                         sizeof(DWORD));
      ::RegCloseKey(key);
    }
  }

  bool existed_ = false;
  // Optional, so that a saved 0, which means dark, stays distinct from no saved value.
  std::optional<DWORD> saved_;
};

TEST_F(DarkModeTest, OnlyAZeroDwordMeansDark) {
  // The data is sized in two-byte wchar_t units, so two units make the four bytes of a DWORD: two
  // NULs read as 0, and \1 with a NUL reads as 1. The explicit length 2 keeps the embedded NUL.
  // The REG_SZ case also has four bytes and is refused for its type alone. The REG_BINARY case has
  // two zero bytes, which turn the function's initial 1 into 0, so only the type and size checks
  // keep it from counting as dark.
  struct Case {
    bool key;
    DWORD type;
    std::wstring data;  // Raw bytes of the value; empty: no value.
    bool dark;
  } cases[] = {
      {false, 0, L"", false},
      {true, 0, L"", false},
      {true, REG_DWORD, std::wstring(2, L'\0'), true},
      {true, REG_DWORD, std::wstring(L"\1\0", 2), false},
      {true, REG_SZ, std::wstring(L"0\0", 2), false},
      {true, REG_BINARY, std::wstring(1, L'\0'), false},
  };
  // Deleting the key first keeps one case's value from leaking into the next.
  for (const Case& c : cases) {
    ::RegDeleteKeyW(HKEY_CURRENT_USER, kPersonalize);
    if (c.key) {
      HKEY key = nullptr;
      ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, kPersonalize, 0, nullptr,
                                  0, KEY_WRITE, nullptr, &key, nullptr),
                ERROR_SUCCESS);
      if (!c.data.empty()) {
        ::RegSetValueExW(key, L"AppsUseLightTheme", 0, c.type,
                         reinterpret_cast<const BYTE*>(c.data.data()),
                         static_cast<DWORD>(c.data.size() * sizeof(wchar_t)));
      }
      ::RegCloseKey(key);
    }
    EXPECT_EQ(IsDarkModeEnabled(), c.dark) << c.key << " " << c.type;
  }
}

TEST(HighContrastTest, FollowsTheSystemSetting) {
  HIGHCONTRASTW saved = {sizeof(saved)};
  ASSERT_TRUE(
      ::SystemParametersInfoW(SPI_GETHIGHCONTRAST, sizeof(saved), &saved, 0));
  // The last argument of the set call is 0, so the change is neither saved to the user's profile
  // nor broadcast to other windows.
  HIGHCONTRASTW on = {sizeof(on), HCF_HIGHCONTRASTON, nullptr};
  if (!::SystemParametersInfoW(SPI_SETHIGHCONTRAST, sizeof(on), &on, 0))
    GTEST_SKIP() << "SPI_SETHIGHCONTRAST is not implemented here";
  // Both readings are stored and checked only after the saved setting is back in place.
  const bool seen_on = IsHighContrastOn();
  HIGHCONTRASTW off = {sizeof(off), 0, nullptr};
  ::SystemParametersInfoW(SPI_SETHIGHCONTRAST, sizeof(off), &off, 0);
  const bool seen_off = IsHighContrastOn();
  saved.lpszDefaultScheme = nullptr;
  ::SystemParametersInfoW(SPI_SETHIGHCONTRAST, sizeof(saved), &saved, 0);
  EXPECT_TRUE(seen_on);
  EXPECT_FALSE(seen_off);
}

}  // namespace
}  // namespace updater::ui
