/*
 * Exercises the progress window against a fake browser host that writes what it is told into a
 * record and leaves the host's callbacks there for the test to run. The fixture creates a real
 * window on a fake host; a test then normally reports the control as created, sends page messages
 * or observer calls, and compares the recorded scripts, sink calls and log lines. Destroying a
 * window leaves WM_QUIT for the thread, so a test that closes one also pumps the loop to its end.
 * Tests that need another start result, the real host or another COM apartment build their own
 * window.
 */
#include "brisel/updater/win/ui/webview_progress_wnd.h"

#include <windows.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/memory/ref_counted.h"
#include "base/test/scoped_log_capture.h"
#include "base/win/com_apartment_scope.h"
#include "brisel/updater/win/ui/progress_ui.h"
#include "brisel/updater/win/ui/ui_message_pump.h"
#include "brisel/updater/win/ui/webview_host.h"
#include "brisel/updater/win/ui/webview_page.h"
#include "gtest/gtest.h"

namespace updater::ui {
namespace {

// Writes each call down as text, in order, so that one comparison also proves that nothing was
// called twice or in addition.
class RecordingEvents : public ProgressUiEvents {
 public:
  void CloseUi() override { calls.push_back("CloseUi"); }
  void ExitUi() override { calls.push_back("ExitUi"); }
  bool LaunchUrl(const std::string& url) override {
    calls.push_back("LaunchUrl " + url);
    return true;
  }
  bool RestartApplications(bool, const std::vector<std::string>&) override {
    calls.push_back("RestartApplications");
    return true;
  }
  bool RebootMachine() override {
    calls.push_back("RebootMachine");
    return true;
  }
  void DoCancel() override { calls.push_back("DoCancel"); }

  std::vector<std::string> calls;

 private:
  // Private because references decide the lifetime: the object cannot live on the stack or be
  // deleted by hand.
  ~RecordingEvents() override = default;
};

// What the window did with its browser host. It outlives the host, so tests
// can run the host's callbacks after the window object died.
struct FakeHostRecord {
  int hosts_made = 0;
  int hosts_destroyed = 0;
  HWND window = nullptr;
  RECT initial_bounds = {};
  // A test that wants a failure sets this before it creates the window, since Start runs during
  // creation.
  HRESULT start_result = S_OK;
  // Stays empty when Start fails. It is run by moving it out, so it serves for one run.
  WebViewHost::CreationCallback on_created;
  WebViewHost::WebMessageCallback on_message;
  // Only SetBounds adds here; the rectangle given to the factory is kept apart in initial_bounds.
  std::vector<RECT> bounds;
  std::vector<std::wstring> navigations;
  std::vector<std::wstring> scripts;
};

class FakeHost : public WebViewHost {
 public:
  explicit FakeHost(FakeHostRecord* record) : record_(record) {}
  ~FakeHost() override { ++record_->hosts_destroyed; }

  // Keeps the callback instead of running it, so the test decides when, and with what result, the
  // control comes into being. On a failing start_result the callback is dropped, and nobody can
  // run it later.
  HRESULT Start(CreationCallback on_created) override {
    if (SUCCEEDED(record_->start_result))
      record_->on_created = std::move(on_created);
    return record_->start_result;
  }
  void SetBounds(const RECT& bounds) override {
    record_->bounds.push_back(bounds);
  }
  void SetWebMessageCallback(WebMessageCallback callback) override {
    record_->on_message = std::move(callback);
  }
  void NavigateToString(const std::wstring& html) override {
    record_->navigations.push_back(html);
  }
  void ExecuteScript(const std::wstring& script) override {
    record_->scripts.push_back(script);
  }

 private:
  FakeHostRecord* const record_;
};

// Becomes a WebViewHostFactory once the record is bound as the first argument. The record must
// outlive the host, which writes to it even in its destructor.
std::unique_ptr<WebViewHost> MakeFakeHost(FakeHostRecord* record,
                                          HWND window,
                                          const RECT& bounds) {
  ++record->hosts_made;
  record->window = window;
  record->initial_bounds = bounds;
  return std::make_unique<FakeHost>(record);
}

// RECT has no comparison operator of its own, so the four edges are compared one by one.
bool SameRect(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right &&
         a.bottom == b.bottom;
}

// Runs the thread's loop until the window's WM_QUIT; its exit code.
int32_t PumpUntilQuit() {
  UiMessagePump pump;
  // This also takes WM_QUIT off the thread's queue. Left there, it would end the loop of the next
  // test at once.
  return pump.PumpUiMessages();
}

class WebView2ProgressWndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lets the messages of severity -2 through, which some tests look for. The level is global, so
    // TearDown sets it to LOGGING_INFO for the tests that follow.
    logging::SetMinLogLevel(-2);
    events_ = base::MakeSharedRef<RecordingEvents>();
    window_ = std::make_unique<WebView2ProgressWnd>(
        base::BindRepeating(&MakeFakeHost, &record_));
    window_->AttachWebViewInstallController(events_);
    window_->CreateCenteredWindow();
    ASSERT_NE(window_->hwnd(), nullptr);
  }
  void TearDown() override {
    // A test may have closed the window or released the object already. Pumping then would wait
    // for a WM_QUIT that does not come, so the loop runs only for a window destroyed here.
    if (window_ && ::IsWindow(window_->hwnd())) {
      ::DestroyWindow(window_->hwnd());
      EXPECT_EQ(PumpUntilQuit(), 0);
    }
    window_.reset();
    logging::SetMinLogLevel(logging::LOGGING_INFO);
  }

  // Plays the browser's report of success. A failed ASSERT leaves only this helper, not the test
  // that called it.
  void MakeReady() {
    ASSERT_TRUE(record_.on_created);
    std::move(record_.on_created).Run(true);
    ASSERT_TRUE(window_->ready());
  }

  // Delivers a message as the page would. Callers run MakeReady first, after which the window's
  // message callback is in the record.
  void PostFromPage(const std::wstring& message) {
    ASSERT_TRUE(record_.on_message);
    record_.on_message.Run(message);
  }

  // Both severity and the whole text must match; a line that merely contains the text does not
  // count.
  bool Logged(logging::LogSeverity severity, const std::string& text) const {
    for (const auto& line : log_.lines) {
      if (line.first == severity && line.second == text)
        return true;
    }
    return false;
  }

  // Constructed with the fixture, before SetUp, so lines logged while the window is created are
  // captured too.
  base::test::ScopedLogCapture log_;
  // Declared ahead of window_ and so destroyed after it: the factory and the fake host hold plain
  // pointers to this record.
  FakeHostRecord record_;
  base::SharedRef<RecordingEvents> events_;
  std::unique_ptr<WebView2ProgressWnd> window_;
};

// The host is made while the window is being created, and gets the client area, 0, 0, 500, 400,
// not the outer frame. At that point the control is still pending, so nothing is loaded.
TEST_F(WebView2ProgressWndTest, CreatesTheHostForTheWindowAtCreation) {
  EXPECT_EQ(record_.hosts_made, 1);
  EXPECT_EQ(record_.window, window_->hwnd());
  EXPECT_TRUE(SameRect(record_.initial_bounds,
                       RECT{0, 0, kWebView2ProgressWndClientWidth,
                            kWebView2ProgressWndClientHeight}));
  EXPECT_FALSE(window_->ready());
  EXPECT_TRUE(record_.navigations.empty());
}

// The creation callback has not run yet, so these calls must leave no script behind.
TEST_F(WebView2ProgressWndTest, CallsBeforeTheControlExistsAreDropped) {
  window_->OnCheckingForUpdate();
  window_->OnDownloading("{app}", L"Quorvia", std::nullopt, 30);
  window_->OnComplete(InstallCompletionInfo{});
  EXPECT_TRUE(record_.scripts.empty());
}

TEST_F(WebView2ProgressWndTest, ReadyLoadsThePage) {
  MakeReady();
  ASSERT_EQ(record_.navigations.size(), 1u);
  EXPECT_EQ(record_.navigations[0], kWebViewPageHtml);
  EXPECT_TRUE(record_.on_message);
  // Calls are made at once, before the page said it is ready.
  window_->OnCheckingForUpdate();
  ASSERT_EQ(record_.scripts.size(), 1u);
  EXPECT_EQ(record_.scripts[0],
            L"updateUI(\"Checking for updates...\", 0, true);");
}

// The text comes in answer to the page's own message; MakeReady alone runs no script, which is why
// exactly one is expected.
TEST_F(WebView2ProgressWndTest, ThePageReadyMessageShowsInitializing) {
  MakeReady();
  PostFromPage(L"ui_ready");
  ASSERT_EQ(record_.scripts.size(), 1u);
  EXPECT_EQ(record_.scripts[0], L"updateUI(\"Initializing...\", 0, true);");
  EXPECT_TRUE(Logged(-2, "HTML UI DOM is loaded and ready."));
}

// The last argument, the marquee flag, follows the position: 0 and -3 give true, 60 and 75 give
// false. The position itself is passed on unclamped, and the five seconds remaining appear nowhere
// in the text.
TEST_F(WebView2ProgressWndTest, ProgressCallsAsScripts) {
  MakeReady();
  window_->OnDownloading("{app}", L"Quorvia", std::nullopt, 0);
  window_->OnDownloading("{app}", L"Quorvia", std::nullopt, 60);
  window_->OnDownloading("{app}", L"Quorvia", std::nullopt, -3);
  window_->OnInstalling("{app}", L"Quorvia", base::Seconds(5), 0);
  window_->OnInstalling("{app}", L"Quorvia", std::nullopt, 75);
  const std::vector<std::wstring> expected = {
      L"updateUI(\"Downloading Quorvia...\", 0, true);",
      L"updateUI(\"Downloading Quorvia...\", 60, false);",
      L"updateUI(\"Downloading Quorvia...\", -3, true);",
      L"updateUI(\"Installing Quorvia...\", 0, true);",
      L"updateUI(\"Installing Quorvia...\", 75, false);",
  };
  EXPECT_EQ(record_.scripts, expected);
}

// The name ends up inside a JavaScript string literal, so a quote gets a backslash and a backslash
// is doubled: C:\x is sent as C:\\x. The expected text below shows twice as many because C++
// escapes them once more.
TEST_F(WebView2ProgressWndTest, QuotesAndBackslashesInANameAreEscaped) {
  MakeReady();
  window_->OnDownloading("{app}", L"Say \"hi\" C:\\x", std::nullopt, 10);
  ASSERT_EQ(record_.scripts.size(), 1u);
  EXPECT_EQ(record_.scripts[0],
            L"updateUI(\"Downloading Say \\\"hi\\\" C:\\\\x...\", 10, false);");
}

TEST_F(WebView2ProgressWndTest, TheOtherObserverCallsDoNothing) {
  // Makes the control exist first; otherwise the scripts would be missing merely because calls are
  // dropped before that.
  MakeReady();
  window_->OnUpdateAvailable("{app}", L"Quorvia", L"1.2.3.4");
  window_->OnWaitingToDownload();
  window_->OnWaitingRetryDownload();
  window_->OnWaitingToInstall("{app}", L"Quorvia");
  window_->OnPause();
  EXPECT_TRUE(record_.scripts.empty());
  EXPECT_TRUE(events_->calls.empty());
}

TEST_F(WebView2ProgressWndTest, CompletionShowsTheTextAndKeepsTheWindow) {
  MakeReady();
  InstallCompletionInfo info;
  // Even a code that asks for a restart gives just the text at position 100, with no restart call
  // to the sink.
  info.code = kCompletionAskRestartComputer;
  info.completion_text = L"Done.";
  window_->OnComplete(info);
  ASSERT_EQ(record_.scripts.size(), 1u);
  EXPECT_EQ(record_.scripts[0], L"updateUI(\"Done.\", 100, false);");
  // Nothing else: no sink call, the window stays.
  MSG message;
  // Handles what is already queued, so that a posted close would take effect before the checks
  // below. PeekMessageW does not wait, so the loop ends once the queue is empty.
  while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    ASSERT_NE(message.message, static_cast<UINT>(WM_QUIT));
    ::DispatchMessageW(&message);
  }
  EXPECT_TRUE(::IsWindow(window_->hwnd()));
  EXPECT_TRUE(events_->calls.empty());
}

// One page message leads to one DoCancel, the end of the window and exit code 0. The host is gone
// while window_ still exists, so its life ends with the native window and not with the C++ object.
TEST_F(WebView2ProgressWndTest, CancelFromThePageCancelsOnceAndCloses) {
  MakeReady();
  PostFromPage(L"cancel_installation");
  EXPECT_EQ(PumpUntilQuit(), 0);
  EXPECT_FALSE(::IsWindow(window_->hwnd()));
  EXPECT_EQ(events_->calls, std::vector<std::string>{"DoCancel"});
  EXPECT_TRUE(Logged(-2, "User clicked cancel in the HTML UI."));
  EXPECT_EQ(record_.hosts_destroyed, 1);
}

TEST_F(WebView2ProgressWndTest, CancelWithoutASinkStillCloses) {
  // Replaces the sink attached in SetUp, so the recording one must stay empty while the window
  // still closes.
  window_->AttachWebViewInstallController(nullptr);
  MakeReady();
  PostFromPage(L"cancel_installation");
  EXPECT_EQ(PumpUntilQuit(), 0);
  EXPECT_FALSE(::IsWindow(window_->hwnd()));
  EXPECT_TRUE(events_->calls.empty());
}

// Messages are matched exactly: another case, a trailing space or an empty string has no effect.
TEST_F(WebView2ProgressWndTest, OtherMessagesAreIgnored) {
  MakeReady();
  PostFromPage(L"Cancel_Installation");
  PostFromPage(L"ui_ready ");
  PostFromPage(L"");
  EXPECT_TRUE(record_.scripts.empty());
  EXPECT_TRUE(events_->calls.empty());
  EXPECT_TRUE(::IsWindow(window_->hwnd()));
}

TEST_F(WebView2ProgressWndTest, AFailedCreationLeavesTheWindowEmpty) {
  // Run directly instead of through MakeReady, which would insist on a ready window.
  std::move(record_.on_created).Run(false);
  EXPECT_FALSE(window_->ready());
  EXPECT_TRUE(record_.navigations.empty());
  EXPECT_TRUE(Logged(logging::LOGGING_ERROR,
                     "WebView2 creation callback reported failure."));
  window_->OnCheckingForUpdate();
  EXPECT_TRUE(record_.scripts.empty());
  EXPECT_TRUE(::IsWindow(window_->hwnd()));
}

TEST_F(WebView2ProgressWndTest, ResizingMovesTheControl) {
  // Showing the window sized it once already.
  ASSERT_FALSE(record_.bounds.empty());
  // Drops the earlier sizes so that the count below covers just the message sent here.
  // SendMessageW returns after the window has handled it, so no pumping is needed.
  record_.bounds.clear();
  ::SendMessageW(window_->hwnd(), WM_SIZE, SIZE_RESTORED, MAKELPARAM(500, 400));
  ASSERT_EQ(record_.bounds.size(), 1u);
  RECT client = {};
  ::GetClientRect(window_->hwnd(), &client);
  EXPECT_TRUE(SameRect(record_.bounds[0], client));
}

TEST_F(WebView2ProgressWndTest, DpiChangeTakesTheSuggestedRectangle) {
  // An outer rectangle of 760 x 640 at 40, 50, hence compared with GetWindowRect and not with the
  // client area. The 144 sent below is 150 percent of the usual 96 DPI.
  RECT suggested = {40, 50, 40 + 760, 50 + 640};
  ::SendMessageW(window_->hwnd(), WM_DPICHANGED, MAKEWPARAM(144, 144),
                 reinterpret_cast<LPARAM>(&suggested));
  RECT now = {};
  ::GetWindowRect(window_->hwnd(), &now);
  EXPECT_TRUE(SameRect(now, suggested));
}

TEST_F(WebView2ProgressWndTest, CallbacksAfterTheWindowDiedDoNothing) {
  ::DestroyWindow(window_->hwnd());
  EXPECT_EQ(PumpUntilQuit(), 0);
  window_.reset();
  ASSERT_TRUE(record_.on_created);
  // The callback survives in the record but is tied weakly to the window object, so it counts as
  // cancelled once that is gone, and running it does nothing.
  EXPECT_TRUE(record_.on_created.IsCancelled());
  std::move(record_.on_created).Run(true);
  EXPECT_TRUE(record_.navigations.empty());
}

TEST_F(WebView2ProgressWndTest, MessageCallbackAfterTheWindowDiedDoesNothing) {
  MakeReady();
  // A copy of its own, so the test still has a callback to run whatever happens to the record's
  // field during destruction.
  WebViewHost::WebMessageCallback on_message = record_.on_message;
  ::DestroyWindow(window_->hwnd());
  EXPECT_EQ(PumpUntilQuit(), 0);
  window_.reset();
  on_message.Run(L"cancel_installation");
  on_message.Run(L"ui_ready");
  EXPECT_TRUE(events_->calls.empty());
  EXPECT_TRUE(record_.scripts.empty());
}

// Stands outside the fixture because SetUp would create the window before start_result could be
// changed. A failed start is logged with its code, E_ACCESSDENIED being 0x80070005, yet the window
// is still created.
TEST(WebView2ProgressWndStartTest, AFailedStartIsLogged) {
  base::test::ScopedLogCapture log;
  FakeHostRecord record;
  record.start_result = E_ACCESSDENIED;
  WebView2ProgressWnd window(base::BindRepeating(&MakeFakeHost, &record));
  window.CreateCenteredWindow();
  ASSERT_NE(window.hwnd(), nullptr);
  std::vector<base::test::ScopedLogCapture::Line> expected = {
      {logging::LOGGING_ERROR, "Failed to create WebView2: 0x80070005"}};
  EXPECT_EQ(log.lines, expected);
  EXPECT_FALSE(window.ready());
  ::DestroyWindow(window.hwnd());
  EXPECT_EQ(PumpUntilQuit(), 0);
}

// Without the WebView2 runtime, as on this machine: the real host.
TEST(WebView2ProgressWndNoRuntimeTest, AnEmptyCenteredWindowThatEndsTheLoop) {
  // The expected code depends on this: 0x8007007e is the HRESULT form of Windows error 126, module
  // not found.
  ASSERT_EQ(::GetModuleHandleW(kWebView2LoaderName), nullptr);
  base::test::ScopedLogCapture log;
  WebView2ProgressWnd window;
  window.CreateCenteredWindow();
  const HWND hwnd = window.hwnd();
  ASSERT_NE(hwnd, nullptr);

  std::vector<base::test::ScopedLogCapture::Line> expected = {
      {logging::LOGGING_ERROR, "Failed to create WebView2: 0x8007007e"}};
  EXPECT_EQ(log.lines, expected);
  EXPECT_FALSE(window.ready());

  wchar_t text[64] = {};
  ::GetWindowTextW(hwnd, text, 64);
  EXPECT_STREQ(text, L"Zembla Installer");
  ::GetClassNameW(hwnd, text, 64);
  EXPECT_STREQ(text, L"WebView2ProgressWnd");
  EXPECT_EQ(::GetClassLongPtrW(hwnd, GCL_STYLE),
            static_cast<ULONG_PTR>(CS_HREDRAW | CS_VREDRAW));
  // WS_VISIBLE is masked out and checked on its own below. The exact match also proves that there
  // is no sizing border and no maximize box.
  EXPECT_EQ(static_cast<DWORD>(::GetWindowLongPtrW(hwnd, GWL_STYLE)) &
                ~static_cast<DWORD>(WS_VISIBLE),
            static_cast<DWORD>(WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU |
                               WS_MINIMIZEBOX | WS_CLIPSIBLINGS |
                               WS_CLIPCHILDREN));
  EXPECT_TRUE(::IsWindowVisible(hwnd));
  EXPECT_EQ(::GetParent(hwnd), nullptr);
  // The browser never came up, so the window has no child.
  EXPECT_EQ(::GetWindow(hwnd, GW_CHILD), nullptr);

  RECT client = {};
  ::GetClientRect(hwnd, &client);
  EXPECT_EQ(client.right - client.left, 500);
  EXPECT_EQ(client.bottom - client.top, 400);
  RECT frame = {};
  ::GetWindowRect(hwnd, &frame);
  const int width = frame.right - frame.left;
  const int height = frame.bottom - frame.top;
  // The outer frame is centred, not the client area. With a screen 1920 wide and a frame 516 wide,
  // left is (1920 - 516) / 2 = 702.
  EXPECT_EQ(frame.left, (::GetSystemMetrics(SM_CXSCREEN) - width) / 2);
  EXPECT_EQ(frame.top, (::GetSystemMetrics(SM_CYSCREEN) - height) / 2);

  // The caption's close button: the default processing destroys the window
  // and the loop ends with 0.
  ::PostMessageW(hwnd, WM_SYSCOMMAND, SC_CLOSE, 0);
  EXPECT_EQ(PumpUntilQuit(), 0);
  EXPECT_FALSE(::IsWindow(hwnd));
}

// Making the host succeeds even for a null window; the refusal comes from Start, which returns the
// error without running the callback.
TEST(WebViewHostTest, AHostWithoutAWindowIsRefused) {
  std::unique_ptr<WebViewHost> host =
      CreateLoaderWebViewHost(nullptr, RECT{0, 0, 10, 10});
  bool ran = false;
  EXPECT_EQ(host->Start(base::BindOnce([](bool* ran, bool) { *ran = true; },
                                       &ran)),
            E_INVALIDARG);
  EXPECT_FALSE(ran);
}

using WebView2ProgressWndDeathTest = ::testing::Test;

// The thread joins a multithreaded apartment first, so the window cannot get its single-threaded
// one, WM_CREATE is refused and the process dies. EXPECT_DEATH runs this in a child process, which
// keeps the test thread's own apartment untouched.
TEST_F(WebView2ProgressWndDeathTest, NoSingleThreadedApartmentRefusesTheWindow) {
  EXPECT_DEATH(
      {
        const base::win::ComApartmentScope other_apartment(
            base::win::ComApartmentScope::Apartment::kMultiThreaded);
        WebView2ProgressWnd window;
        window.CreateCenteredWindow();
      },
      "Thread apartment failed to initialize as STA\\. WebView2 may fail to "
      "display\\.\\s.*Window creation failed");
}

}  // namespace
}  // namespace updater::ui
