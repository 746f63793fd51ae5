/*
 * Registers a real class from a filled record and creates a window from it, then checks that the
 * pinned user32 is the module already loaded in the process.
 */
#include "base/win/window_class.h"

#include <windows.h>

#include <string>

#include "base/native_library.h"
#include "gtest/gtest.h"

namespace base::win {
namespace {

LRESULT CALLBACK TestWindowProc(HWND window,
                                UINT message,
                                WPARAM wparam,
                                LPARAM lparam) {
  return ::DefWindowProcW(window, message, wparam, lparam);
}

TEST(WindowClassTest, WindowClassBelongsToTheModuleOfItsProcedure) {
  // The extra byte counts 4 and 8 differ, so swapped fields would be noticed.
  const WNDCLASSEXW window_class = FillWindowClass(
      L"BrackenfoldTestClass", &TestWindowProc, CS_HREDRAW, 4, 8);
  EXPECT_EQ(window_class.cbSize, 80u);
  // A null name gives the module of the test program, where TestWindowProc is compiled.
  EXPECT_EQ(window_class.hInstance, ::GetModuleHandleW(nullptr));
  EXPECT_EQ(window_class.lpfnWndProc, &TestWindowProc);
  EXPECT_EQ(window_class.style, static_cast<UINT>(CS_HREDRAW));
  EXPECT_EQ(window_class.cbClsExtra, 4);
  EXPECT_EQ(window_class.cbWndExtra, 8);
  EXPECT_STREQ(window_class.lpszClassName, L"BrackenfoldTestClass");
  EXPECT_EQ(window_class.hCursor, nullptr);

  // Registration shows that the system accepts the record, beyond the field checks above.
  const ATOM atom = ::RegisterClassExW(&window_class);
  ASSERT_NE(atom, 0);
  HWND window =
      ::CreateWindowExW(0, L"BrackenfoldTestClass", L"", 0, 0, 0, 0, 0,
                        HWND_MESSAGE, nullptr, window_class.hInstance, nullptr);
  EXPECT_NE(window, nullptr);
  ::DestroyWindow(window);
  EXPECT_TRUE(
      ::UnregisterClassW(L"BrackenfoldTestClass", window_class.hInstance));
}

TEST(WindowClassTest, PinnedUser32IsTheLoadedUser32) {
  NativeLibraryLoadError error;
  HMODULE user32 = PinnedUser32(&error);
  ASSERT_NE(user32, nullptr);
  EXPECT_EQ(user32, ::GetModuleHandleW(L"user32.dll"));
  // A second call, without an error record, must give the same handle.
  EXPECT_EQ(PinnedUser32(), user32);
}

}  // namespace
}  // namespace base::win
