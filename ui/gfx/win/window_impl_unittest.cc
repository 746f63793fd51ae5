/*
 * Creates real windows through WindowImpl and checks how they share window classes, how styles
 * follow from the parent, how messages reach the object's map and when window and object part.
 * TestWindow supplies the map and records what it sees. Cases that need a fresh process or are
 * meant to end it are death tests, judged by a child's exit code or output. A window outlives its
 * object unless it is destroyed, so the tests destroy theirs, directly or through the parent
 * window.
 */
#include "ui/gfx/win/window_impl.h"

#include <windows.h>

#include <string>
#include <vector>

#include "base/test/check_death.h"
#include "base/test/scoped_dump_capture.h"
#include "gtest/gtest.h"
#include "ui/gfx/win/hwnd_util.h"

namespace gfx {
namespace {

// Records the messages its map sees; handles WM_APP with 42.
class TestWindow : public WindowImpl {
 public:
  bool ProcessWindowMessage(HWND window,
                            UINT message,
                            WPARAM wparam,
                            LPARAM lparam,
                            LRESULT& result,
                            DWORD map_id) override {
    messages.push_back(message);
    EXPECT_EQ(map_id, 0u);
    if (message == WM_APP) {
      result = 42;
      return true;
    }
    // Keeps what hwnd() returned during the last message, to show that the handle is already
    // cleared when the map sees it.
    if (message == WM_NCDESTROY)
      handle_at_ncdestroy = hwnd();
    return false;
  }

  std::vector<UINT> messages;
  // Starts non-null, so a null after the test proves that WM_NCDESTROY reached the map.
  HWND handle_at_ncdestroy = reinterpret_cast<HWND>(1);
};

std::wstring ClassName(HWND window) {
  wchar_t name[256] = {};
  const int length = ::GetClassNameW(window, name, 256);
  return std::wstring(name, length > 0 ? length : 0);
}

ATOM ClassAtom(HWND window) {
  return static_cast<ATOM>(::GetClassLongPtrW(window, GCW_ATOM));
}

constexpr RECT kBounds = {10, 20, 210, 170};

// A fresh process, so the generated-name counter starts at 0.
TEST(WindowImplDeathTest, TheFirstGeneratedClassNameEndsInZero) {
  // The second window asks for another class style, so it cannot share the first class and takes
  // the next number. The child reports by exit code, 3 when both names match and 4 otherwise,
  // since a failed expectation inside it would not reach the parent.
  EXPECT_EXIT(
      {
        TestWindow window;
        window.Init(nullptr, kBounds);
        const bool named = ClassName(window.hwnd()) == L"Brisel_WidgetWin_0";
        TestWindow second;
        second.set_initial_class_style(CS_DBLCLKS | CS_HREDRAW);
        second.Init(nullptr, kBounds);
        const bool next = ClassName(second.hwnd()) == L"Brisel_WidgetWin_1";
        ::DestroyWindow(window.hwnd());
        ::DestroyWindow(second.hwnd());
        _exit(named && next ? 3 : 4);
      },
      testing::ExitedWithCode(3), "");
}

// Registers 130 generated classes; 3 when only the 128th wrote a dump.
int RegisterManyGeneratedClasses() {
  base::test::ScopedDumpCapture dumps;
  constexpr UINT kBits[] = {
      CS_VREDRAW,  CS_HREDRAW,         CS_DBLCLKS,         CS_NOCLOSE,
      CS_SAVEBITS, CS_BYTEALIGNCLIENT, CS_BYTEALIGNWINDOW, CS_DROPSHADOW};
  // -1 cannot pass the final test for 0, so the loop must have reached the 128th class.
  int dumps_before_128th = -1;
  for (UINT n = 0; n < 130; ++n) {
    UINT style = 0;
    // The binary digits of n choose the styles, so no two classes are alike: n = 5 (101) gives
    // CS_VREDRAW | CS_DBLCLKS. Eight bits allow 256 combinations, enough for 130.
    for (size_t bit = 0; bit < std::size(kBits); ++bit) {
      if (n & (1u << bit))
        style |= kBits[bit];
    }
    // n counts from 0, so 127 is the 128th class; the count is read before that class is
    // registered.
    if (n == 127)
      dumps_before_128th = dumps.dump_count();
    if (!RetrieveClassAtom(ClassInfo{style, nullptr, nullptr, {}}))
      return 5;
  }
  // Read after all 130, so a dump repeated by a later class would make the count 2 and the result
  // 4.
  return dumps_before_128th == 0 && dumps.dump_count() == 1 ? 3 : 4;
}

// A fresh process again, whose counter starts at 0.
TEST(WindowImplDeathTest, The128thGeneratedClassWritesOneDump) {
  EXPECT_EXIT(_exit(RegisterManyGeneratedClasses()), testing::ExitedWithCode(3),
              "");
}

TEST(WindowImplTest, WindowsAlikeShareAClassAndANamedClassIsItsOwn) {
  TestWindow first, second, other_style, named;
  first.Init(nullptr, kBounds);
  second.Init(nullptr, kBounds);
  other_style.set_initial_class_style(CS_DBLCLKS | CS_VREDRAW);
  other_style.Init(nullptr, kBounds);
  named.set_class_name(L"WebView2ProgressWnd");
  named.Init(nullptr, kBounds);

  EXPECT_EQ(ClassAtom(first.hwnd()), ClassAtom(second.hwnd()));
  EXPECT_NE(ClassAtom(first.hwnd()), ClassAtom(other_style.hwnd()));
  EXPECT_EQ(ClassName(first.hwnd()).rfind(L"Brisel_WidgetWin_", 0), 0u);
  EXPECT_EQ(ClassName(named.hwnd()), L"WebView2ProgressWnd");
  EXPECT_EQ(::GetClassLongPtrW(first.hwnd(), GCL_STYLE),
            static_cast<ULONG_PTR>(CS_DBLCLKS));
  // An equal ClassInfo finds the class already registered; Windows would refuse to register the
  // same name again.
  EXPECT_EQ(RetrieveClassAtom(ClassInfo{CS_DBLCLKS, nullptr, nullptr,
                                        L"WebView2ProgressWnd"}),
            ClassAtom(named.hwnd()));
  for (TestWindow* window : {&first, &second, &other_style, &named})
    ::DestroyWindow(window->hwnd());
}

TEST(WindowImplTest, StylesDefaultByParent) {
  TestWindow top;
  top.Init(nullptr, kBounds);
  EXPECT_EQ(top.window_style(),
            static_cast<DWORD>(WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN));
  // Needs no DestroyWindow of its own: destroying its parent destroys it too.
  TestWindow child;
  child.Init(top.hwnd(), kBounds);
  EXPECT_EQ(child.window_style(),
            static_cast<DWORD>(WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS |
                               WS_CLIPCHILDREN));
  EXPECT_EQ(::GetParent(child.hwnd()), top.hwnd());
  RECT rect = {};
  ::GetWindowRect(top.hwnd(), &rect);
  // kBounds gives the outer size, frame included: 210 - 10 = 200 wide and 170 - 20 = 150 high.
  EXPECT_EQ(rect.right - rect.left, 200);
  EXPECT_EQ(rect.bottom - rect.top, 150);

  TestWindow message_only;
  message_only.Init(HWND_MESSAGE, RECT{});
  EXPECT_NE(message_only.hwnd(), nullptr);
  ::DestroyWindow(message_only.hwnd());
  ::DestroyWindow(top.hwnd());
}

TEST(WindowImplTest, TheMapAnswersFirstAndTheHandleClearsAtNcDestroy) {
  TestWindow window;
  window.Init(nullptr, kBounds);
  HWND hwnd = window.hwnd();
  EXPECT_EQ(GetWindowUserData(hwnd), &window);
  EXPECT_EQ(::SendMessageW(hwnd, WM_APP, 0, 0), 42);
  // Unhandled: the default processing answers.
  ::SetWindowTextW(hwnd, L"title");
  wchar_t text[16] = {};
  EXPECT_EQ(::GetWindowTextW(hwnd, text, 16), 5);
  EXPECT_EQ(std::wstring(text), L"title");

  ::DestroyWindow(hwnd);
  EXPECT_EQ(window.handle_at_ncdestroy, nullptr);
  EXPECT_EQ(window.hwnd(), nullptr);
  EXPECT_EQ(window.messages.back(), static_cast<UINT>(WM_NCDESTROY));
}

TEST(WindowImplTest, AWindowOutlivingItsObjectGoesToTheDefault) {
  HWND hwnd = nullptr;
  {
    TestWindow window;
    window.Init(nullptr, kBounds);
    hwnd = window.hwnd();
  }
  // The destructor took the object's pointer out of the window, so later messages cannot reach the
  // dead object.
  EXPECT_EQ(::GetWindowLongPtrW(hwnd, GWLP_USERDATA), 0);
  EXPECT_EQ(GetWindowUserData(hwnd), nullptr);
  // The default procedure answers WM_APP with 0, where the map would have given 42.
  EXPECT_EQ(::SendMessageW(hwnd, WM_APP, 0, 0), 0);
  EXPECT_TRUE(::DestroyWindow(hwnd));
}

TEST(WindowImplTest, WindowsOfOtherProcessesHaveNoObject) {
  EXPECT_EQ(GetWindowUserData(::GetDesktopWindow()), nullptr);
  EXPECT_EQ(GetWindowUserData(nullptr), nullptr);
}

TEST(WindowImplDeathTest, AChildStyleNeedsAParent) {
  TestWindow window;
  window.set_window_style(WS_CHILD);
  EXPECT_CHECK_DEATH(window.Init(nullptr, kBounds));
}

TEST(WindowImplDeathTest, AParentMustBeALiveWindow) {
  TestWindow parent;
  parent.Init(nullptr, kBounds);
  // Copied first, since destroying the window clears hwnd(); the stale handle is not null and so
  // cannot pass for a top-level request.
  HWND dead = parent.hwnd();
  ::DestroyWindow(dead);
  TestWindow window;
  EXPECT_CHECK_DEATH(window.Init(dead, kBounds));
}

TEST(HwndUtilTest, AnExistingWindowPasses) {
  TestWindow window;
  window.Init(nullptr, kBounds);
  CheckWindowCreated(window.hwnd(), ERROR_ACCESS_DENIED);
  ::DestroyWindow(window.hwnd());
}

TEST(HwndUtilDeathTest, AMissingWindowEndsTheProcessWithItsError) {
  for (DWORD error : {5ul, 1400ul}) {
    EXPECT_DEATH(CheckWindowCreated(nullptr, error),
                 "Window creation failed, error " + std::to_string(error))
        << error;
  }
}

// Exhausted memory or USER handles end through the GDI report: a
// breakpoint, with no FATAL line.
TEST(HwndUtilDeathTest, ExhaustedHandlesEndThroughTheGdiReport) {
  // An unhandled exception's code becomes the exit code; the cast turns the unsigned value into
  // the int that ExitedWithCode compares.
  const int kBreakpoint = static_cast<int>(EXCEPTION_BREAKPOINT);
  for (DWORD error : {8ul, 1158ul}) {
    EXPECT_EXIT(CheckWindowCreated(nullptr, error),
                testing::ExitedWithCode(kBreakpoint), "")
        << error;
  }
}

}  // namespace
}  // namespace gfx
