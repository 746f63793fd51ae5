/*
 * Exercises the window glue against real windows: a dialog from the test program's resources,
 * plain STATIC controls and the system's work area. TestDialog and TestControl stand at the
 * receiving end of DialogProc and SubclassProc and record what reaches them. The DialogTest
 * fixture makes a new dialog for each test and destroys it afterwards, also when the test has
 * already done so. Tests of the focus show the dialog first.
 */
#include "brisel/updater/win/ui/ui.h"

#include <windows.h>

#include <commctrl.h>

#include <map>
#include <vector>

#include "base/test/check_death.h"
#include "gtest/gtest.h"

namespace updater::ui {
namespace {

// These ids must match the dialog resource linked into the test program, since
// CreateDialogFromResource looks in its own module.
constexpr int kTestDialog = 100;
constexpr int kHelloText = 1001;
constexpr int kEmptyText = 1002;
constexpr int kFirstButton = 1003;
constexpr int kSecondButton = 1004;

// Answers the messages of `answers` as handled with the given result.
class TestDialog : public DialogImpl {
 public:
  bool ProcessWindowMessage(HWND window,
                            UINT message,
                            WPARAM,
                            LPARAM,
                            LRESULT& result,
                            DWORD) override {
    // Holds for the first and the last message too: DialogProc stores the handle before it calls
    // this for WM_INITDIALOG and clears it only after WM_NCDESTROY.
    EXPECT_EQ(window, hwnd());
    // Recorded before the lookup, so messages left unhandled are listed as well.
    seen.push_back(message);
    const auto it = answers.find(message);
    if (it == answers.end())
      return false;
    result = it->second;
    return true;
  }

  std::map<UINT, LRESULT> answers;
  std::vector<UINT> seen;
};

class DialogTest : public testing::Test {
 protected:
  void SetUp() override {
    // TRUE lets the dialog manager choose the first focus. The answer must be in place before
    // creation, because WM_INITDIALOG arrives during that call.
    dialog_.answers[WM_INITDIALOG] = TRUE;
    window_ = CreateDialogFromResource(&dialog_, kTestDialog, nullptr);
    ASSERT_NE(window_, nullptr);
  }
  // Runs before the members are destroyed, so dialog_ is still alive when WM_NCDESTROY reaches it.
  void TearDown() override { DestroyWindowIfAlive(window_); }

  TestDialog dialog_;
  HWND window_ = nullptr;
};

TEST_F(DialogTest, TheObjectHoldsTheDialogUntilNcDestroy) {
  EXPECT_EQ(dialog_.hwnd(), window_);
  EXPECT_EQ(dialog_.seen.front(), static_cast<UINT>(WM_INITDIALOG));
  EXPECT_EQ(::GetWindowLongPtrW(window_, DWLP_USER),
            reinterpret_cast<LONG_PTR>(&dialog_));
  EXPECT_TRUE(DestroyWindowIfAlive(window_));
  EXPECT_EQ(dialog_.hwnd(), nullptr);
  EXPECT_EQ(dialog_.seen.back(), static_cast<UINT>(WM_NCDESTROY));
  // The handle is dead now, so a repeat is refused without a call to DestroyWindow.
  EXPECT_FALSE(DestroyWindowIfAlive(window_));
  EXPECT_FALSE(DestroyWindowIfAlive(nullptr));
}

TEST_F(DialogTest, ResultsReturnDirectlyOrThroughTheMessageResult) {
  struct Case {
    UINT message;
    bool handled;
    LRESULT result;
    // What DialogProc itself returns, as opposed to what it leaves in DWLP_MSGRESULT.
    INT_PTR returned;
    LONG_PTR message_result;  // -1: unchanged.
  } cases[] = {
      {WM_CTLCOLORSTATIC, true, 0x1234, 0x1234, -1},
      {WM_CTLCOLORDLG, true, 0x77, 0x77, -1},
      {WM_CTLCOLORMSGBOX, true, 0x78, 0x78, -1},
      {WM_CTLCOLORBTN, true, 0x79, 0x79, -1},
      {WM_COMPAREITEM, true, -1, -1, -1},
      {WM_VKEYTOITEM, true, -2, -2, -1},
      {WM_CHARTOITEM, true, 3, 3, -1},
      {WM_QUERYDRAGICON, true, 5, 5, -1},
      {WM_COMMAND, true, 42, TRUE, 42},
      {WM_APP, true, 0, TRUE, 0},
      {WM_COMMAND, false, 42, FALSE, -1},
      {WM_CTLCOLORSTATIC, false, 9, FALSE, -1},
  };
  for (const Case& c : cases) {
    // An earlier row may have left an answer for the same message: the unhandled WM_COMMAND row
    // follows one that answered 42.
    dialog_.answers.erase(c.message);
    if (c.handled)
      dialog_.answers[c.message] = c.result;
    ::SetWindowLongPtrW(window_, DWLP_MSGRESULT, -1);
    // Called directly, because SendMessageW would show only the final answer and not which of the
    // two ways it took. The slot is set to -1 beforehand, so a write to it shows.
    EXPECT_EQ(DialogProc(window_, c.message, 0, 0), c.returned) << c.message;
    EXPECT_EQ(::GetWindowLongPtrW(window_, DWLP_MSGRESULT), c.message_result)
        << c.message;
  }
  // Through the dialog manager, as a sender sees it.
  dialog_.answers[WM_COMMAND] = 42;
  // DialogProc returns TRUE here, and the dialog manager fetches the 42 from DWLP_MSGRESULT for
  // the sender.
  EXPECT_EQ(::SendMessageW(window_, WM_COMMAND, 0, 0), 42);
  dialog_.answers[WM_CTLCOLORSTATIC] = 0x1234;
  EXPECT_EQ(::SendMessageW(window_, WM_CTLCOLORSTATIC, 0, 0), 0x1234);
}

TEST(DialogProcTest, AWindowWithoutAnObjectGetsFalse) {
  HWND window = ::CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 10, 10,
                                  HWND_MESSAGE, nullptr, nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  // No WM_INITDIALOG has stored an object for this window, so DialogProc stops before it would
  // call one.
  EXPECT_EQ(DialogProc(window, WM_COMMAND, 0, 0), FALSE);
  ::DestroyWindow(window);
}

TEST(DialogProcTest, AMissingResourceGivesNoDialog) {
  TestDialog dialog;
  // No dialog has this id, so no window is made and no WM_INITDIALOG comes to set the object's
  // handle.
  EXPECT_EQ(CreateDialogFromResource(&dialog, 4242, nullptr), nullptr);
  EXPECT_EQ(dialog.hwnd(), nullptr);
}

// Handles WM_APP + 1 with 7; counts what it sees.
class TestControl : public SubclassedControl {
 public:
  bool ProcessWindowMessage(HWND,
                            UINT message,
                            WPARAM,
                            LPARAM,
                            LRESULT& result,
                            DWORD) override {
    // Counted before any decision, so handled and unhandled messages both show.
    ++counts[message];
    if (message == WM_APP + 1) {
      result = 7;
      return true;
    }
    if (message == WM_NCDESTROY)
      handle_at_ncdestroy = hwnd();
    return false;
  }

  std::map<UINT, int> counts;
  HWND handle_at_ncdestroy = nullptr;
};

// A popup without WS_VISIBLE, so it needs no parent and stays off the screen.
HWND MakeStatic(const wchar_t* text) {
  return ::CreateWindowExW(0, L"STATIC", text, WS_POPUP, 0, 0, 50, 20, nullptr,
                           nullptr, nullptr, nullptr);
}

TEST(SubclassTest, TheMapSeesMessagesFirstUntilTheControlIsDestroyed) {
  HWND window = MakeStatic(L"text");
  ASSERT_NE(window, nullptr);
  TestControl control;
  ASSERT_TRUE(SubclassControlWindow(&control, window));
  EXPECT_EQ(control.hwnd(), window);
  // The 7 can only come from the map.
  EXPECT_EQ(::SendMessageW(window, WM_APP + 1, 0, 0), 7);
  // Unhandled: the control's own procedure answers.
  wchar_t text[8] = {};
  // Within one process GetWindowTextW sends WM_GETTEXT, which passes through the map, is declined
  // and reaches the STATIC procedure; its answer is the 4 characters of the text.
  EXPECT_EQ(::GetWindowTextW(window, text, 8), 4);
  EXPECT_GE(control.counts[WM_GETTEXT], 1);

  ::DestroyWindow(window);
  EXPECT_EQ(control.counts[WM_NCDESTROY], 1);
  // The map ran while the link held; the handle is cleared after.
  EXPECT_EQ(control.handle_at_ncdestroy, window);
  EXPECT_EQ(control.hwnd(), nullptr);
}

TEST(SubclassTest, DetachingLeavesTheControlToItsOwnProcedure) {
  HWND window = MakeStatic(L"x");
  ASSERT_NE(window, nullptr);
  {
    // The inner scope ends the object while its window lives on, which makes the destructor
    // detach.
    TestControl control;
    ASSERT_TRUE(SubclassControlWindow(&control, window));
  }
  // The map would have answered 7; the STATIC procedure gives 0 for a message it does not know.
  EXPECT_EQ(::SendMessageW(window, WM_APP + 1, 0, 0), 0);
  ::DestroyWindow(window);
}

TEST(SubclassTest, NullAndDeadWindowsAreRefused) {
  TestControl control;
  EXPECT_FALSE(SubclassControlWindow(&control, nullptr));
  HWND window = MakeStatic(L"x");
  ::DestroyWindow(window);
  EXPECT_FALSE(SubclassControlWindow(&control, window));
  // A refused attachment must leave the object unattached.
  EXPECT_EQ(control.hwnd(), nullptr);
}

TEST(SubclassDeathTest, AnAttachedObjectCannotAttachAgain) {
  HWND window = MakeStatic(L"x");
  HWND other = MakeStatic(L"y");
  // Destroyed after both windows are gone; WM_NCDESTROY has cleared its handle by then, so the
  // destructor has nothing to detach.
  TestControl control;
  ASSERT_TRUE(SubclassControlWindow(&control, window));
  // The window is valid, so only the handle kept from the first attachment can trip the check.
  EXPECT_CHECK_DEATH(SubclassControlWindow(&control, other));
  ::DestroyWindow(window);
  ::DestroyWindow(other);
}

TEST_F(DialogTest, MessagesReachEveryChild) {
  // Each window holds the address of its control object, so the objects live on the heap and do
  // not move as the vector grows.
  std::vector<std::unique_ptr<TestControl>> controls;
  for (int id : {kHelloText, kEmptyText, kFirstButton, kSecondButton}) {
    controls.push_back(std::make_unique<TestControl>());
    ASSERT_TRUE(SubclassControlWindow(controls.back().get(),
                                      ::GetDlgItem(window_, id)));
  }
  SendMessageToChildren(window_, WM_APP + 2, 0, 0);
  // Exactly one: none is missed and none is reached twice.
  for (const auto& control : controls)
    EXPECT_EQ(control->counts[WM_APP + 2], 1);
  // Destroyed while the control objects still exist, so each link ends through WM_NCDESTROY;
  // TearDown then finds a dead window and does nothing.
  DestroyWindowIfAlive(window_);
}

bool HasStyle(HWND window, LONG_PTR style) {
  // Compares with the whole mask, so a style of several bits counts only when all of them are set.
  return (::GetWindowLongPtrW(window, GWL_STYLE) & style) == style;
}

TEST_F(DialogTest, ControlStatesShowEnableAndMakeTheDefault) {
  ::ShowWindow(window_, SW_SHOW);
  HWND button = ::GetDlgItem(window_, kSecondButton);
  struct Case {
    ControlState state;
    // The rows build on each other, since all of them act on the same button: it goes from hidden
    // to shown, then enabled, then default, and the last row must find it as the fourth left it.
    bool visible, enabled, focused, default_style;
  } cases[] = {
      {{false, false, false, false, false}, false, false, false, false},
      {{false, true, false, false, false}, true, false, false, false},
      {{false, true, true, true, false}, true, true, false, false},
      {{false, true, true, true, true}, true, true, true, true},
      // An ignored entry leaves the last state as it was.
      {{true, false, false, false, false}, true, true, true, true},
  };
  for (const Case& c : cases) {
    SetControlState(window_, kSecondButton, c.state);
    EXPECT_EQ(HasStyle(button, WS_VISIBLE), c.visible);
    EXPECT_EQ(::IsWindowEnabled(button) != FALSE, c.enabled);
    // Checked only where the button should have the focus; the other rows say nothing about where
    // it is.
    if (c.focused) {
      EXPECT_EQ(::GetFocus(), button);
    }
    EXPECT_EQ(HasStyle(button, BS_DEFPUSHBUTTON), c.default_style);
  }
}

TEST_F(DialogTest, FocusNeedsBothWindows) {
  ::ShowWindow(window_, SW_SHOW);
  HWND first = ::GetDlgItem(window_, kFirstButton);
  HWND second = ::GetDlgItem(window_, kSecondButton);
  FocusDialogControl(window_, first);
  EXPECT_EQ(::GetFocus(), first);
  FocusDialogControl(nullptr, second);
  FocusDialogControl(window_, nullptr);
  // Neither call with a null argument may move the focus away from the first button.
  EXPECT_EQ(::GetFocus(), first);
  FocusDialogControl(window_, second);
  EXPECT_EQ(::GetFocus(), second);
}

TEST_F(DialogTest, AMissingControlIsABug) {
  // The entry is not an ignored one, because SetControlState would then return before it looks for
  // the control.
  EXPECT_CHECK_DEATH(
      SetControlState(window_, 4242, {false, true, true, false, false}));
}

RECT WindowRect(HWND window) {
  RECT rect = {};
  ::GetWindowRect(window, &rect);
  return rect;
}

TEST(CenterWindowTest, CentresOnTheReferenceWindow) {
  HWND reference = ::CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 100, 50, 401,
                                     301, nullptr, nullptr, nullptr, nullptr);
  HWND window = ::CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 100, 50,
                                  nullptr, nullptr, nullptr, nullptr);
  CenterWindow(window, reference);
  const RECT rect = WindowRect(window);
  // The odd sizes leave 301 and 251 pixels to share, so integer division drops a half each time:
  // left is 100 + 150 = 250 and top is 50 + 125 = 175.
  EXPECT_EQ(rect.left, 100 + (401 - 100) / 2);
  EXPECT_EQ(rect.top, 50 + (301 - 50) / 2);
  // The size must come through unchanged, as only the position is set.
  EXPECT_EQ(rect.right - rect.left, 100);
  EXPECT_EQ(rect.bottom - rect.top, 50);
  ::DestroyWindow(reference);
  // A dead reference: the work area decides.
  CenterWindow(window, reference);
  MONITORINFO monitor = {sizeof(monitor)};
  ::GetMonitorInfoW(::MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST),
                    &monitor);
  // The expected place comes from the same monitor query that CenterWindow makes, so the test
  // holds for any screen size.
  const RECT& work = monitor.rcWork;
  EXPECT_EQ(WindowRect(window).left,
            work.left + (work.right - work.left - 100) / 2);
  EXPECT_EQ(WindowRect(window).top,
            work.top + (work.bottom - work.top - 50) / 2);
  ::DestroyWindow(window);
  CenterWindow(window, nullptr);  // A dead window: nothing happens.
}

// A taskbar along the bottom takes its height from the work area.
TEST(CenterWindowTest, CentresInTheWorkAreaLeftByATaskbar) {
  RECT saved = {};
  // The work area is a setting of the whole desktop, so it is saved here and put back below.
  ASSERT_TRUE(::SystemParametersInfoW(SPI_GETWORKAREA, 0, &saved, 0));
  const int screen_width = ::GetSystemMetrics(SM_CXSCREEN);
  const int screen_height = ::GetSystemMetrics(SM_CYSCREEN);
  RECT with_taskbar = {0, 0, screen_width, screen_height - 40};
  ASSERT_TRUE(::SystemParametersInfoW(SPI_SETWORKAREA, 0, &with_taskbar, 0));
  HWND window = ::CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 200, 100,
                                  nullptr, nullptr, nullptr, nullptr);
  MONITORINFO monitor = {sizeof(monitor)};
  ::GetMonitorInfoW(::MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST),
                    &monitor);
  // Asked of the monitor rather than taken from the call's success, because CenterWindow goes by
  // rcWork.
  const bool applied = monitor.rcWork.bottom == screen_height - 40;
  CenterWindow(window, nullptr);
  // Measured first and compared last: the window is destroyed and the work area restored before
  // the skip or an expectation can end or fail the test.
  const RECT rect = WindowRect(window);
  ::DestroyWindow(window);
  ::SystemParametersInfoW(SPI_SETWORKAREA, 0, &saved, 0);
  if (!applied)
    GTEST_SKIP() << "the monitor's work area does not follow SPI_SETWORKAREA";
  EXPECT_EQ(rect.left, (screen_width - 200) / 2);
  // On a screen 1080 high this is (1080 - 40 - 100) / 2 = 470, where the full screen would give
  // 490.
  EXPECT_EQ(rect.top, (screen_height - 40 - 100) / 2);
}

TEST(EnsureCommonControlsTest, RegistersAndAcceptsARepeat) {
  EXPECT_EQ(EnsureCommonControls(ICC_PROGRESS_CLASS | ICC_BAR_CLASSES), S_OK);
  // Registering the same classes again must count as success, since several windows may each ask
  // for them.
  EXPECT_EQ(EnsureCommonControls(ICC_PROGRESS_CLASS | ICC_BAR_CLASSES), S_OK);
  // Creating a progress bar fails unless its class is registered, so this tests the effect and not
  // just the result code.
  HWND bar = ::CreateWindowExW(0, PROGRESS_CLASSW, L"", WS_POPUP, 0, 0, 10, 10,
                               nullptr, nullptr, nullptr, nullptr);
  EXPECT_NE(bar, nullptr);
  ::DestroyWindow(bar);
}

}  // namespace
}  // namespace updater::ui
