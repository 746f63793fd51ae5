/*
 * Drives a real progress dialog through its public methods and through window messages, then reads
 * the result back from the Win32 controls. Calls that the dialog makes to its controller land in a
 * recorder, whose list shows both which calls came and in what order. Most tests share a fixture
 * that names the bundle, attaches the recorder and creates the window, and that destroys the
 * window before the object. Messages go out with SendMessage, which returns only after they are
 * handled, so no test runs a message loop. The state test also saves pictures of each state for a
 * person to compare.
 */
#include "brisel/updater/win/ui/progress_wnd.h"

#include <windows.h>

#include <commctrl.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/memory/ref_counted.h"
#include "base/test/scoped_log_capture.h"
#include "brisel/updater/win/ui/test/root_screenshot.h"
#include "brisel/updater/win/ui/test/scoped_look.h"
#include "brisel/updater/win/ui/ui_util.h"
#include "gtest/gtest.h"

namespace updater::ui {
namespace {

using State = ProgressWnd::ProgressState;

// The install controller as the dialog sees it: records every call.
class RecordingEvents : public ProgressUiEvents {
 public:
  void CloseUi() override { calls.push_back("CloseUi"); }
  void ExitUi() override { calls.push_back("ExitUi"); }
  bool LaunchUrl(const std::string& url) override {
    calls.push_back("LaunchUrl " + url);
    return true;
  }
  // Returns false, as RebootMachine does, so the restart tests also show that the dialog still
  // goes on to ExitUi after that answer.
  bool RestartApplications(bool all,
                           const std::vector<std::string>& urls) override {
    std::string call = all ? "RestartApplications all" : "RestartApplications";
    for (const std::string& url : urls)
      call += " " + url;
    calls.push_back(call);
    return false;
  }
  bool RebootMachine() override {
    calls.push_back("RebootMachine");
    return false;
  }
  void DoCancel() override { calls.push_back("DoCancel"); }

  std::vector<std::string> calls;

 private:
  // Private, so that a test can neither put the recorder on the stack nor delete it by hand; its
  // lifetime is left to the references.
  ~RecordingEvents() override = default;
};

std::wstring Text(HWND dialog, int id) {
  std::wstring text;
  GetDialogItemText(dialog, id, &text);
  return text;
}

// Reads the control's own style bit. IsWindowVisible would also ask about the parent, and would
// say false for controls of a dialog that has not been shown, as in the fixture. A control that
// does not exist reads as not visible.
bool Visible(HWND dialog, int id) {
  return (::GetWindowLongPtrW(::GetDlgItem(dialog, id), GWL_STYLE) &
          WS_VISIBLE) != 0;
}

bool Enabled(HWND dialog, int id) {
  return ::IsWindowEnabled(::GetDlgItem(dialog, id)) != FALSE;
}

// The marquee is a style of the progress bar, switched on while no position is known, so the style
// bit tells the two modes apart.
bool Marquee(HWND dialog) {
  return (::GetWindowLongPtrW(::GetDlgItem(dialog, kProgressBar), GWL_STYLE) &
          PBS_MARQUEE) != 0;
}

// With the defaults this is an application that has a result but no message, address or
// cancellation. Every outcome gets the same id, so tests tell applications apart by code, message
// and address.
AppInstallOutcome App(CompletionCode code,
                      std::wstring message = L"",
                      std::string url = "",
                      bool canceled = false) {
  AppInstallOutcome app;
  app.app_id = "{app}";
  app.code = code;
  app.completion_message = std::move(message);
  app.post_install_url = std::move(url);
  app.is_canceled = canceled;
  return app;
}

// The code given here is that of the whole installation, and is separate from the codes of the
// applications: a successful completion may hold an application that asks for a restart.
InstallCompletionInfo Completion(CompletionCode code,
                                 std::vector<AppInstallOutcome> apps,
                                 std::wstring text = L"All done.",
                                 std::string help_url = "") {
  InstallCompletionInfo info;
  info.code = code;
  info.apps = std::move(apps);
  info.completion_text = std::move(text);
  info.help_url = std::move(help_url);
  return info;
}

// Holds one dialog per test, created but not shown.
class ProgressWndTest : public testing::Test {
 protected:
  void SetUp() override {
    events_ = base::MakeSharedRef<RecordingEvents>();
    window_ = std::make_unique<ProgressWnd>(&pump_, nullptr);
    // The name is set before the window is created, and the title test then finds it in the title
    // without any further call.
    window_->set_bundle_name(L"Quorvia");
    window_->AttachInstallController(events_);
    ASSERT_EQ(window_->InitializeWindow(), S_OK);
    dialog_ = window_->hwnd();
    ASSERT_NE(dialog_, nullptr);
  }
  // Many tests have closed the dialog by now, hence the check for a live window. The window has to
  // go before its object: the death test at the end shows that deleting the object first ends the
  // process.
  void TearDown() override {
    DestroyWindowIfAlive(dialog_);
    window_.reset();
  }

  // Sends what a button sends its parent when clicked. It goes straight to the dialog, so it would
  // arrive for a hidden or disabled button too; tests that care check visibility separately.
  void Click(int id) {
    ::SendMessageW(dialog_, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                   reinterpret_cast<LPARAM>(::GetDlgItem(dialog_, id)));
  }
  bool Alive() const { return ::IsWindow(dialog_) != FALSE; }

  // Declared before the window, which was given a pointer to it, so that it is destroyed after the
  // window.
  UiMessagePump pump_;
  base::SharedRef<RecordingEvents> events_;
  std::unique_ptr<ProgressWnd> window_;
  // A copy of the handle, kept so that Alive can still ask about the window after the dialog has
  // closed itself.
  HWND dialog_ = nullptr;
};

// Checks the dialog as creation leaves it, before any progress report.
TEST_F(ProgressWndTest, StartsInitializingWithTheBundleInTheTitle) {
  wchar_t title[64] = {};
  ::GetWindowTextW(dialog_, title, 64);
  EXPECT_STREQ(title, L"Quorvia Installer");
  EXPECT_EQ(window_->state(), State::kStateInit);
  EXPECT_EQ(Text(dialog_, kStatusText), L"Initializing...");
  EXPECT_TRUE(Marquee(dialog_));
  EXPECT_NE(::SendMessageW(dialog_, WM_GETICON, ICON_BIG, 0), 0);
}

// Uses its own window instead of the fixture, because the fixture has already set a bundle name.
TEST(ProgressWndTitleTest, WithoutABundleTheProductNames) {
  UiMessagePump pump;
  ProgressWnd window(&pump, nullptr);
  ASSERT_EQ(window.InitializeWindow(), S_OK);
  wchar_t title[64] = {};
  ::GetWindowTextW(window.hwnd(), title, 64);
  EXPECT_STREQ(title, L"Varnel Installer");
  window.CloseWindow();
}

// The table's visible and enabled digits, per control, for states 0 to 11.
struct Row {
  // The two strings are indexed by state number, one digit per state. They are separate because a
  // control can be enabled while hidden: the side text is never visible, yet it is enabled in
  // states 3 and 6.
  int id;
  const char* visible;
  const char* enabled;
};
// Read a row by position: the close button's "000000011000" has its ones at 7 and 8, so it shows
// for plain success and for an error, while the restart buttons take over in states 9 to 11. A new
// state needs a further digit in every string and a further entry in the list of drives.
constexpr Row kExpected[] = {
    {kProgressBar, "111111000000", "000000000000"},
    {kSideText, "000000000000", "000100100000"},
    {kSecondText, "000000000000", "000100000000"},
    {kStatusText, "111111100000", "111111100000"},
    {kCompletionText, "000000010111", "000000010111"},
    {kErrorText, "000000001000", "000000001000"},
    {kErrorPicture, "000000001000", "000000001000"},
    {kHelpButton, "000000001000", "000000001000"},
    {kRestartNowButton, "000000000111", "000000000111"},
    {kRestartLaterButton, "000000000111", "000000000111"},
    {kCloseButton, "000000011000", "000000011000"},
    {kAppLogo, "111111110111", "000000000000"},
};

// Saves what the shown dialog looks like on the screen as a 24-bit BMP
// beside the test program, in "captures", for a person to look at.
void SaveCapture(HWND dialog, const std::wstring& name) {
  // The folder is found from the program's own path, so the pictures do not depend on the current
  // directory.
  wchar_t module[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, module, MAX_PATH);
  std::wstring directory(module);
  directory =
      directory.substr(0, directory.find_last_of(L'\\')) + L"\\captures";
  ::CreateDirectoryW(directory.c_str(), nullptr);
  RECT client = {};
  ::GetClientRect(dialog, &client);
  BITMAPINFO info = {};
  // A positive height makes the rows run from the bottom up, the usual order in a BMP file, so the
  // bits can be written out as they are.
  info.bmiHeader = {
      sizeof(BITMAPINFOHEADER), client.right, client.bottom, 1, 24, BI_RGB};
  void* bits = nullptr;
  HBITMAP bitmap =
      ::CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HDC dc = ::CreateCompatibleDC(nullptr);
  // The bitmap that was selected before is kept, because the new one must be taken out of the
  // device context before it can be deleted. The redraw that follows paints the dialog and its
  // children at once, so the copy does not catch a stale picture.
  HGDIOBJ old = ::SelectObject(dc, bitmap);
  ::RedrawWindow(dialog, nullptr, nullptr,
                 RDW_ERASE | RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
  HDC window_dc = ::GetDC(dialog);
  ::BitBlt(dc, 0, 0, client.right, client.bottom, window_dc, 0, 0, SRCCOPY);
  ::ReleaseDC(dialog, window_dc);
  ::GdiFlush();
  // BMP rows are padded to a multiple of four bytes. A width of 101 pixels needs 303 bytes; adding
  // 3 and clearing the low two bits gives 304.
  const DWORD row = (client.right * 3 + 3) & ~3u;
  const DWORD size = row * client.bottom;
  // The file size counts both headers and the pixels; the last field is where the pixels begin,
  // right after the headers.
  BITMAPFILEHEADER file = {
      0x4d42,
      static_cast<DWORD>(sizeof(file) + sizeof(BITMAPINFOHEADER) + size), 0, 0,
      sizeof(file) + sizeof(BITMAPINFOHEADER)};
  // An existing picture of the same name is replaced, so a new run overwrites the earlier
  // captures.
  HANDLE out =
      ::CreateFileW((directory + L"\\" + name + L".bmp").c_str(), GENERIC_WRITE,
                    0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD written = 0;
  ::WriteFile(out, &file, sizeof(file), &written, nullptr);
  ::WriteFile(out, &info.bmiHeader, sizeof(BITMAPINFOHEADER), &written,
              nullptr);
  ::WriteFile(out, bits, size, &written, nullptr);
  ::CloseHandle(out);
  ::SelectObject(dc, old);
  ::DeleteDC(dc);
  ::DeleteObject(bitmap);
  updater::test::SaveRootScreenshot(directory, name);
}

// Each state gets a fresh window and is reached by a single call, so nothing left over from an
// earlier state can make a control look right.
TEST(ProgressWndStatesTest, EveryStateShowsItsControls) {
  using Drive = std::function<void(ProgressWnd&)>;
  // The position in this list is the expected state number, so the order matters. The first entry
  // does nothing because a new dialog is already in state 0.
  const Drive drives[] = {
      [](ProgressWnd&) {},
      [](ProgressWnd& w) { w.OnCheckingForUpdate(); },
      [](ProgressWnd& w) { w.OnWaitingToDownload(); },
      [](ProgressWnd& w) { w.OnDownloading("a", L"A", std::nullopt, 10); },
      [](ProgressWnd& w) { w.OnWaitingToInstall("a", L"A"); },
      [](ProgressWnd& w) { w.OnInstalling("a", L"A", std::nullopt, 10); },
      [](ProgressWnd& w) { w.OnPause(); },
      [](ProgressWnd& w) {
        w.OnComplete(Completion(kCompletionSuccess, {App(kCompletionSuccess)}));
      },
      [](ProgressWnd& w) {
        w.OnComplete(Completion(kCompletionError,
                                {App(kCompletionError, L"It failed.")}, L"x",
                                "https://help.example/"));
      },
      [](ProgressWnd& w) {
        // States 9, 10 and 11 differ only in what the application asks to restart: its browser,
        // all browsers or the computer.
        w.OnComplete(Completion(
            kCompletionSuccess,
            {App(kCompletionAskRestartBrowser, L"", "https://a.example/")}));
      },
      [](ProgressWnd& w) {
        w.OnComplete(Completion(kCompletionSuccess,
                                {App(kCompletionAskRestartAllBrowsers, L"",
                                     "https://b.example/")}));
      },
      [](ProgressWnd& w) {
        w.OnComplete(Completion(kCompletionSuccess,
                                {App(kCompletionAskRestartComputer)}));
      },
  };
  for (int state = 0; state < 12; ++state) {
    // Names the state in a failure message, which would otherwise give only the control id.
    SCOPED_TRACE(state);
    UiMessagePump pump;
    auto events = base::MakeSharedRef<RecordingEvents>();
    ProgressWnd window(&pump, nullptr);
    window.AttachInstallController(events);
    ASSERT_EQ(window.InitializeWindow(), S_OK);
    drives[state](window);
    // Compares the state with the loop index, which also pins the numeric values of the states
    // that the digit strings rely on.
    EXPECT_EQ(window.state(), state);
    window.Show();
    EXPECT_TRUE(::IsWindowVisible(window.hwnd()));
    SaveCapture(window.hwnd(), L"progress_state_" + std::to_wstring(state));
    for (const Row& row : kExpected) {
      EXPECT_EQ(Visible(window.hwnd(), row.id), row.visible[state] == '1')
          << row.id;
      EXPECT_EQ(Enabled(window.hwnd(), row.id), row.enabled[state] == '1')
          << row.id;
    }
    // The window object ends with this pass of the loop, so its window has to be closed first.
    window.CloseWindow();
  }
}

// Position 0 means that the amount is unknown and runs the marquee; 37 stops it and sets the bar.
// With 600 milliseconds left the text already says the download is complete, while 3 seconds left
// brings back the ordinary text, so the text follows the time and not the position of 99.
TEST_F(ProgressWndTest, DownloadProgressTextsAndMarquee) {
  window_->OnDownloading("a", L"A", std::nullopt, 0);
  EXPECT_TRUE(Marquee(dialog_));
  EXPECT_EQ(Text(dialog_, kStatusText), L"Downloading...");
  window_->OnDownloading("a", L"A", std::nullopt, 37);
  EXPECT_FALSE(Marquee(dialog_));
  EXPECT_EQ(::SendDlgItemMessageW(dialog_, kProgressBar, PBM_GETPOS, 0, 0), 37);
  window_->OnDownloading("a", L"A", base::Milliseconds(600), 99);
  EXPECT_EQ(Text(dialog_, kStatusText), L"Download complete");
  window_->OnDownloading("a", L"A", base::Seconds(3), 99);
  EXPECT_EQ(Text(dialog_, kStatusText), L"Downloading...");
}

// Counts the texts a control is given.
class TextCounter : public SubclassedControl {
 public:
  // Returning false lets the message go on to the control, so counting does not stop the text from
  // changing.
  bool ProcessWindowMessage(HWND, UINT message, WPARAM, LPARAM, LRESULT&, DWORD)
      override {
    if (message == WM_SETTEXT)
      ++texts;
    return false;
  }
  int texts = 0;
};

// A report that leaves the text as it was must not set it again. Two waiting reports give one
// text, and three installing reports with different positions add just one more, which makes two,
// while the bar still moves to 30.
TEST_F(ProgressWndTest, RepeatedInstallReportsChangeTheTextOnce) {
  TextCounter counter;
  ASSERT_TRUE(
      SubclassControlWindow(&counter, ::GetDlgItem(dialog_, kStatusText)));
  window_->OnWaitingToInstall("a", L"A");
  EXPECT_EQ(Text(dialog_, kStatusText), L"Waiting to install...");
  window_->OnWaitingToInstall("a", L"A");
  EXPECT_EQ(counter.texts, 1);
  for (int position : {10, 20, 30})
    window_->OnInstalling("a", L"A", std::nullopt, position);
  EXPECT_EQ(counter.texts, 2);
  EXPECT_EQ(Text(dialog_, kStatusText), L"Installing...");
  EXPECT_EQ(::SendDlgItemMessageW(dialog_, kProgressBar, PBM_GETPOS, 0, 0), 30);
  // A position of 0 brings the marquee back even after a real position was shown.
  window_->OnInstalling("a", L"A", std::nullopt, 0);
  EXPECT_TRUE(Marquee(dialog_));
}

// Closing during a download only asks for cancellation. The second close message must not add
// another DoCancel, and the dialog stays open because the controller has yet to report the end.
TEST_F(ProgressWndTest, ClosingWhileDownloadingCancelsOnceAndStays) {
  window_->OnDownloading("a", L"A", std::nullopt, 40);
  ::SendMessageW(dialog_, WM_CLOSE, 0, 0);
  ::SendMessageW(dialog_, WM_CLOSE, 0, 0);
  EXPECT_TRUE(Alive());
  EXPECT_TRUE(window_->is_canceled());
  EXPECT_EQ(Text(dialog_, kStatusText), L"Canceling...");
  EXPECT_EQ(events_->calls, std::vector<std::string>{"DoCancel"});
  // Later progress keeps saying so, until the install mode completes.
  window_->OnDownloading("a", L"A", std::nullopt, 50);
  EXPECT_EQ(Text(dialog_, kStatusText), L"Canceling...");
  // The outcome is marked as canceled, so the dialog closes by itself instead of staying to show
  // an error.
  window_->OnComplete(
      Completion(kCompletionError, {App(kCompletionError, L"", "", true)}));
  EXPECT_FALSE(Alive());
  EXPECT_EQ(events_->calls, (std::vector<std::string>{"DoCancel", "ExitUi"}));
}

// The notice outranks the plain success and supplies the text, although it comes second. It only
// informs, so the state is still plain success, with a close button and no restart buttons.
TEST_F(ProgressWndTest, TheHighestPriorityApplicationDecides) {
  window_->OnComplete(Completion(
      kCompletionSuccess,
      {App(kCompletionSuccess), App(kCompletionNoticeRestartComputer)}));
  EXPECT_EQ(window_->state(), State::kStateCompleteSuccess);
  EXPECT_EQ(Text(dialog_, kCompletionText),
            L"Thanks for installing. You must restart your computer before "
            L"using Quorvia.");
  EXPECT_TRUE(Visible(dialog_, kCloseButton));
  EXPECT_EQ(Text(dialog_, kCloseButton), L"Close");
  EXPECT_FALSE(Visible(dialog_, kRestartNowButton));
  EXPECT_TRUE(window_->is_complete());
  Click(kCloseButton);
  EXPECT_FALSE(Alive());
  EXPECT_EQ(events_->calls, std::vector<std::string>{"ExitUi"});
}

// Messages are joined in the order of the applications with a line break between them, and breaks
// inside a message are kept. The successful application has no message and leaves no blank line.
// The general completion text is not used once an application has a message.
TEST_F(ProgressWndTest, AnErrorShowsEveryMessageAndTheHelpButton) {
  window_->OnComplete(Completion(
      kCompletionError,
      {App(kCompletionError, L"First failed."), App(kCompletionSuccess),
       App(kCompletionError, L"Second\r\nfailed.")},
      L"unused", "https://help.example/x"));
  EXPECT_EQ(window_->state(), State::kStateCompleteError);
  EXPECT_EQ(Text(dialog_, kErrorText), L"First failed.\r\nSecond\r\nfailed.");
  EXPECT_TRUE(Visible(dialog_, kHelpButton));
  EXPECT_EQ(Text(dialog_, kHelpButton), L"Help");
  // Help opens the address through the controller and leaves the dialog open, so no ExitUi is
  // recorded.
  Click(kHelpButton);
  EXPECT_EQ(events_->calls,
            std::vector<std::string>{"LaunchUrl https://help.example/x"});
  EXPECT_TRUE(Alive());
}

TEST_F(ProgressWndTest, AnErrorWithoutMessagesShowsTheRecordText) {
  window_->OnComplete(Completion(kCompletionError, {App(kCompletionError)},
                                 L"Installation failed. Please try again."));
  EXPECT_EQ(Text(dialog_, kErrorText),
            L"Installation failed. Please try again.");
  // The control table shows the help button in the error state even
  // without a help address; it then carries no text.
  EXPECT_TRUE(Visible(dialog_, kHelpButton));
  EXPECT_EQ(Text(dialog_, kHelpButton), L"");
}

// With no applications there is nothing to tell the user, so the dialog goes without waiting for a
// click.
TEST_F(ProgressWndTest, AnEmptySuccessClosesAtOnce) {
  window_->OnComplete(Completion(kCompletionSuccess, {}));
  EXPECT_FALSE(Alive());
  EXPECT_EQ(events_->calls, std::vector<std::string>{"ExitUi"});
}

TEST_F(ProgressWndTest, RestartTheComputerNowReboots) {
  window_->OnComplete(
      Completion(kCompletionSuccess, {App(kCompletionAskRestartComputer)}));
  EXPECT_EQ(window_->state(), State::kStateCompleteReboot);
  EXPECT_EQ(Text(dialog_, kRestartNowButton), L"Restart Now");
  EXPECT_EQ(Text(dialog_, kRestartLaterButton), L"Restart Later");
  // The default button is the one that Enter presses, so Enter means restarting now.
  EXPECT_NE(
      ::GetWindowLongPtrW(::GetDlgItem(dialog_, kRestartNowButton), GWL_STYLE) &
          BS_DEFPUSHBUTTON,
      0);
  Click(kRestartNowButton);
  EXPECT_FALSE(Alive());
  EXPECT_EQ(events_->calls,
            (std::vector<std::string>{"RebootMachine", "ExitUi"}));
}

// One application asks for all browsers and another for its own; the wider request decides the
// state and the flag. Addresses are collected from both in order, but not from the application
// that needs no restart.
TEST_F(ProgressWndTest, RestartTheBrowsersTakesTheirUrls) {
  window_->OnComplete(Completion(
      kCompletionSuccess,
      {App(kCompletionAskRestartAllBrowsers, L"", "https://a.example/"),
       App(kCompletionSuccess, L"", "https://ignored.example/"),
       App(kCompletionAskRestartBrowser, L"", "https://b.example/")}));
  EXPECT_EQ(window_->state(), State::kStateCompleteRestartAllBrowsers);
  EXPECT_EQ(
      window_->post_install_urls(),
      (std::vector<std::string>{"https://a.example/", "https://b.example/"}));
  Click(kRestartNowButton);
  EXPECT_EQ(events_->calls,
            (std::vector<std::string>{
                "RestartApplications all https://a.example/ https://b.example/",
                "ExitUi"}));
}

// The list holds ExitUi alone, which shows that no restart was asked of the controller.
TEST_F(ProgressWndTest, RestartLaterOnlyCloses) {
  window_->OnComplete(Completion(
      kCompletionSuccess,
      {App(kCompletionAskRestartBrowser, L"", "https://a.example/")}));
  EXPECT_EQ(window_->state(), State::kStateCompleteRestartBrowser);
  EXPECT_EQ(Text(dialog_, kCompletionText),
            L"Thanks for installing. You must restart your browser before "
            L"using Quorvia.");
  Click(kRestartLaterButton);
  EXPECT_FALSE(Alive());
  EXPECT_EQ(events_->calls, std::vector<std::string>{"ExitUi"});
}

// The dialog manager turns Escape into this command with IDCANCEL, so sending it directly needs no
// key press. The same command cancels before completion and closes after it.
TEST_F(ProgressWndTest, ACompletedDialogClosesOnEscape) {
  ::SendMessageW(dialog_, WM_COMMAND, IDCANCEL, 0);
  EXPECT_TRUE(Alive());  // Escape while installing cancels.
  EXPECT_EQ(events_->calls, std::vector<std::string>{"DoCancel"});
  window_->OnComplete(
      Completion(kCompletionSuccess, {App(kCompletionSuccess)}));
  ::SendMessageW(dialog_, WM_COMMAND, IDCANCEL, 0);
  EXPECT_FALSE(Alive());
}

// The logo is taken as drawn for 96 DPI and scaled by the dialog's DPI over 96. At 144 DPI, 120 by
// 40 becomes 180 by 60; at 96 it keeps its size.
TEST_F(ProgressWndTest, ALogoIsScaledToTheDialogsDpi) {
  const int dpi = static_cast<int>(::GetDpiForWindow(dialog_));
  ASSERT_GT(dpi, 0);
  // The bitmap is made from the screen's device context to get the screen's colors; a new memory
  // context would give a monochrome one.
  HDC screen = ::GetDC(nullptr);
  HBITMAP logo = ::CreateCompatibleBitmap(screen, 120, 40);
  ::ReleaseDC(nullptr, screen);
  ::SendMessageW(dialog_, kSetAppLogoMessage, reinterpret_cast<WPARAM>(logo),
                 0);
  HBITMAP shown = reinterpret_cast<HBITMAP>(
      ::SendDlgItemMessageW(dialog_, kAppLogo, STM_GETIMAGE, IMAGE_BITMAP, 0));
  ASSERT_NE(shown, nullptr);
  BITMAP info = {};
  ASSERT_TRUE(::GetObjectW(shown, sizeof(info), &info));
  EXPECT_EQ(info.bmWidth, ::MulDiv(120, dpi, 96));
  EXPECT_EQ(info.bmHeight, ::MulDiv(40, dpi, 96));
  // The test prefix reports 144 DPI.
  if (dpi == 144) {
    EXPECT_EQ(info.bmWidth, 180);
    EXPECT_EQ(info.bmHeight, 60);
  }
}

// Has the dialog erase its background into a bitmap in memory, so the window need not be on the
// screen. Only the background is drawn this way, so no control can cover the sampled point.
COLORREF BackgroundPixel(HWND dialog) {
  RECT client = {};
  ::GetClientRect(dialog, &client);
  HDC screen = ::GetDC(nullptr);
  HDC dc = ::CreateCompatibleDC(screen);
  HBITMAP bitmap =
      ::CreateCompatibleBitmap(screen, client.right, client.bottom);
  ::ReleaseDC(nullptr, screen);
  HGDIOBJ old = ::SelectObject(dc, bitmap);
  ::SendMessageW(dialog, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
  const COLORREF pixel = ::GetPixel(dc, client.right / 2, client.bottom / 3);
  ::SelectObject(dc, old);
  ::DeleteObject(bitmap);
  ::DeleteDC(dc);
  return pixel;
}

TEST_F(ProgressWndTest, SwitchingToDarkRepaintsTheBackground) {
  {
    test::ScopedLook light(test::ScopedLook::Mode::kLight);
    EXPECT_EQ(BackgroundPixel(dialog_), RGB(251, 251, 251));
  }
  // Lives to the end of the test, so the text color and brush below are also asked for in the dark
  // look. The setting change message with this name is how Windows announces a new color mode.
  test::ScopedLook dark(test::ScopedLook::Mode::kDark);
  ::SendMessageW(dialog_, WM_SETTINGCHANGE, 0,
                 reinterpret_cast<LPARAM>(L"ImmersiveColorSet"));
  EXPECT_EQ(BackgroundPixel(dialog_), RGB(32, 32, 32));
  HDC dc = ::GetDC(dialog_);
  // The dialog answers with a brush and sets the text color in the device context. A hollow brush
  // paints nothing, which lets the dialog's background show behind the text.
  const LRESULT brush = ::SendMessageW(
      dialog_, WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc),
      reinterpret_cast<LPARAM>(::GetDlgItem(dialog_, kStatusText)));
  EXPECT_EQ(::GetTextColor(dc), RGB(255, 255, 255));
  EXPECT_EQ(reinterpret_cast<HGDIOBJ>(brush), ::GetStockObject(HOLLOW_BRUSH));
  ::ReleaseDC(dialog_, dc);
}

// A Tab key aimed at a control of the dialog is consumed by the pump while the dialog lives. After
// closing, the same message must pass through, which shows that the dialog has taken itself off
// the pump.
TEST_F(ProgressWndTest, TheDialogIsAFilterOfThePumpUntilItGoes) {
  MSG message = {};
  message.hwnd = ::GetDlgItem(dialog_, kCloseButton);
  message.message = WM_KEYDOWN;
  message.wParam = VK_TAB;
  EXPECT_TRUE(pump_.PreTranslateUiMessage(&message));
  window_->CloseWindow();
  EXPECT_FALSE(pump_.PreTranslateUiMessage(&message));
}

TEST(ProgressWndDeathTest, AnObjectMustNotOutliveItsWindowCheck) {
  // The body runs in a process of its own. Code 5 marks a window that could not be created and 0 a
  // deletion that went through, so the test accepts neither; only an end forced by the deletion
  // itself passes. The empty pattern accepts any error output.
  EXPECT_EXIT(
      {
        UiMessagePump pump;
        auto* window = new ProgressWnd(&pump, nullptr);
        if (window->InitializeWindow() != S_OK)
          _exit(5);
        delete window;
        _exit(0);
      },
      [](int code) { return code != 0 && code != 5; }, "");
}

}  // namespace
}  // namespace updater::ui
