#include "brisel/updater/win/installer/splash_window.h"

#include <windows.h>

#include <string>

#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "base/test/scoped_thread_pool.h"
#include "base/win/owned_gdi_handle.h"
#include "brisel/updater/win/ui/png_bitmap.h"
#include "brisel/updater/win/ui/test/dib_pixels.h"
#include "brisel/updater/win/ui/test/root_screenshot.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

// The splash window of this process, if one is shown.
HWND FindSplash() {
  for (HWND window =
           ::FindWindowExW(nullptr, nullptr, kSplashClassName, nullptr);
       window;
       window = ::FindWindowExW(nullptr, window, kSplashClassName, nullptr)) {
    DWORD owner = 0;
    ::GetWindowThreadProcessId(window, &owner);
    if (owner == ::GetCurrentProcessId() && ::IsWindowVisible(window))
      return window;
  }
  return nullptr;
}

TEST(SplashWindowTest, ShowsTheBitmapAtItsSizeInTheMiddleUntilDismissed) {
  base::test::ScopedThreadPool pool;
  SplashWindow probe;
  ASSERT_TRUE(probe.has_bitmap());
  EXPECT_EQ(probe.bitmap_width(), 400);
  EXPECT_EQ(probe.bitmap_height(), 240);

  base::OnceClosure dismiss = CreateSplashScreen(FROM_HERE);
  // The window exists once the call returns.
  HWND splash = FindSplash();
  ASSERT_TRUE(splash);
  EXPECT_NE(::GetWindowThreadProcessId(splash, nullptr),
            ::GetCurrentThreadId());
  // This test program declares no DPI awareness, as the metainstaller: on
  // Windows it is told 96 DPI and the client area is the bitmap's size.
  // (Wine gap: Wine tells a DPI-unaware window the display's own DPI, 144
  // on the test display, so there the window is the bitmap scaled by it.)
  const UINT dpi = ::GetDpiForWindow(splash);
  const int width = ::MulDiv(400, dpi, 96);
  const int height = ::MulDiv(240, dpi, 96);
  RECT client = {};
  ASSERT_TRUE(::GetClientRect(splash, &client));
  EXPECT_EQ(client.right - client.left, width) << dpi;
  EXPECT_EQ(client.bottom - client.top, height) << dpi;
  RECT bounds = {};
  ASSERT_TRUE(::GetWindowRect(splash, &bounds));
  EXPECT_EQ(bounds.left, (::GetSystemMetrics(SM_CXSCREEN) - width) / 2);
  EXPECT_EQ(bounds.top, (::GetSystemMetrics(SM_CYSCREEN) - height) / 2);
  EXPECT_EQ(::GetWindowLongW(splash, GWL_STYLE) & (WS_POPUP | WS_CAPTION),
            static_cast<LONG>(WS_POPUP));
  EXPECT_TRUE(::GetWindowLongW(splash, GWL_EXSTYLE) & WS_EX_TOPMOST);
  EXPECT_TRUE(::SendMessageW(splash, WM_GETICON, ICON_BIG, 0));

  wchar_t module[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, module, MAX_PATH);
  test::SaveRootScreenshot(base::FilePath(module).DirName().value(),
                           L"vantrel-splash");

  // Dismissing returns once the splash thread has closed the window.
  std::move(dismiss).Run();
  EXPECT_FALSE(::IsWindow(splash));
  EXPECT_FALSE(FindSplash());
}

// The splash picture ships as a PNG picture; it decodes to the bitmap it
// stands for (test/splash_test.rc), byte for byte.
TEST(SplashWindowTest, ThePictureDecodesToTheBitmapItStandsFor) {
  constexpr int kSplashBitmapResourceId = 9005;
  HMODULE module = ::GetModuleHandleW(nullptr);
  base::win::OwnedBitmap bitmap(
      test::LoadBitmapResource(module, kSplashBitmapResourceId));
  base::win::OwnedBitmap decoded(ui::LoadPngBitmap(module, kSplashBitmapId));
  test::ExpectSameDib(bitmap.Get(), decoded.Get(), 400, 240);
}

TEST(SplashWindowTest, DismissingAGoneWindowDoesNothing) {
  base::test::ScopedThreadPool pool;
  base::OnceClosure dismiss = CreateSplashScreen(FROM_HERE);
  HWND splash = FindSplash();
  ASSERT_TRUE(splash);
  ::SendMessageW(splash, WM_CLOSE, 0, 0);
  ASSERT_FALSE(::IsWindow(splash));
  std::move(dismiss).Run();
}

}  // namespace
}  // namespace updater
