/*
 * Shows install progress in a top-level window whose content is an HTML page inside a WebViewHost.
 * Creating the window runs InitializeWebView from WM_CREATE; the host later answers through
 * OnWebViewCreated, which loads the page. After that, progress notifications become updateUI
 * scripts, and the page's messages come back through OnWebMessage. Scripts need both ready_ and
 * host_, so updates that arrive before creation succeeds or after WM_DESTROY are dropped, not
 * queued.
 */
#include "brisel/updater/win/ui/webview_progress_wnd.h"

#include <utility>

#include "base/functional/bind.h"
#include "base/logging.h"
#include "brisel/updater/win/ui/webview_page.h"

namespace updater::ui {
namespace {

// Has no sizing border or maximize box, so the user cannot resize the window. CreateCenteredWindow
// passes the same style to AdjustWindowRect, which keeps the client area at the intended size.
constexpr DWORD kWindowStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU |
                               WS_MINIMIZEBOX | WS_CLIPSIBLINGS |
                               WS_CLIPCHILDREN;

std::wstring HexHresult(HRESULT hr) {
  static constexpr wchar_t kHex[] = L"0123456789abcdef";
  std::wstring text = L"0x";
  // Made unsigned so that the shifts bring in zeros. E_NOTIMPL, for example, gives eight digits,
  // 0x80004001.
  const auto value = static_cast<unsigned long>(hr);
  for (int shift = 28; shift >= 0; shift -= 4)
    text.push_back(kHex[(value >> shift) & 0xF]);
  return text;
}

}  // namespace

WebView2ProgressWnd::WebView2ProgressWnd()
    : WebView2ProgressWnd(base::BindRepeating(&CreateLoaderWebViewHost)) {}

WebView2ProgressWnd::WebView2ProgressWnd(WebViewHostFactory host_factory)
    : com_apartment_(base::win::ComApartmentScope::Apartment::kSingleThreaded),
      host_factory_(std::move(host_factory)) {
  set_window_style(kWindowStyle);
  set_initial_class_style(CS_HREDRAW | CS_VREDRAW);
  set_class_name(kWebView2ProgressWndClassName);
}

WebView2ProgressWnd::~WebView2ProgressWnd() = default;

void WebView2ProgressWnd::AttachWebViewInstallController(
    base::SharedRef<ProgressUiEvents> events) {
  events_ = std::move(events);
}

// Grows the wanted client size by the frame and caption, then centers the result on the primary
// screen: a 500 pixel wide window on a 1920 pixel screen starts at 710. WM_CREATE is handled
// inside Init, so the web view's start has already been tried when Init returns.
void WebView2ProgressWnd::CreateCenteredWindow() {
  RECT bounds = {0, 0, kWebView2ProgressWndClientWidth,
                 kWebView2ProgressWndClientHeight};
  ::AdjustWindowRect(&bounds, kWindowStyle, FALSE);
  const int width = bounds.right - bounds.left;
  const int height = bounds.bottom - bounds.top;
  const int left = (::GetSystemMetrics(SM_CXSCREEN) - width) / 2;
  const int top = (::GetSystemMetrics(SM_CYSCREEN) - height) / 2;
  Init(nullptr, RECT{left, top, left + width, top + height});
  if (!hwnd())
    return;
  ::SetWindowTextW(hwnd(), kWebView2ProgressWndTitle);
  ::ShowWindow(hwnd(), SW_SHOW);
  ::UpdateWindow(hwnd());
}

bool WebView2ProgressWnd::ProcessWindowMessage(HWND window,
                                               UINT message,
                                               WPARAM wparam,
                                               LPARAM lparam,
                                               LRESULT& result,
                                               DWORD) {
  switch (message) {
    // A result of -1 makes the system give up creating the window; 0 lets it go on.
    case WM_CREATE:
      result = InitializeWebView();
      return true;
    case WM_SIZE:
      // Sizes can arrive while there is no host, before it is created or after it is dropped.
      if (host_) {
        RECT client = {};
        ::GetClientRect(window, &client);
        host_->SetBounds(client);
      }
      result = 0;
      return true;
    case WM_DPICHANGED: {
      // For this message lparam points to the rectangle the system suggests for the new DPI.
      // Resizing to it leads to a WM_SIZE, which passes the new client area to the host.
      const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
      ::SetWindowPos(window, nullptr, suggested->left, suggested->top,
                     suggested->right - suggested->left,
                     suggested->bottom - suggested->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
      result = 0;
      return true;
    }
    case WM_DESTROY:
      // The host goes while its parent window still exists, and a creation callback that comes
      // later finds host_ null and stops.
      host_.reset();
      ::PostQuitMessage(0);
      result = 0;
      return true;
    default:
      return false;
  }
}

LRESULT WebView2ProgressWnd::InitializeWebView() {
  // WebView2 needs a single-threaded apartment, so without one the window is not created at all.
  if (!com_apartment_.Succeeded()) {
    LOG(ERROR) << "Thread apartment failed to initialize as STA. "
               << "WebView2 may fail to display.";
    return -1;
  }
  RECT client = {};
  ::GetClientRect(hwnd(), &client);
  host_.reset();
  host_ = host_factory_.Run(hwnd(), client);
  // The weak reference keeps a late answer from reaching a destroyed object.
  const HRESULT hr = host_->Start(base::BindOnce(
      &WebView2ProgressWnd::OnWebViewCreated, weak_factory_.GetWeakRef()));
  // A failed start is logged but does not fail WM_CREATE: the window stays open without a page,
  // and ready_ stays false, so UpdateUi does nothing.
  if (FAILED(hr))
    LOG(ERROR) << "Failed to create WebView2: " << HexHresult(hr);
  return 0;
}

void WebView2ProgressWnd::OnWebViewCreated(bool succeeded) {
  if (!succeeded) {
    LOG(ERROR) << "WebView2 creation callback reported failure.";
    return;
  }
  if (!host_)
    return;
  ready_ = true;
  // Set before the page is loaded, or its first message, ui_ready, could be missed.
  host_->SetWebMessageCallback(base::BindRepeating(
      &WebView2ProgressWnd::OnWebMessage, weak_factory_.GetWeakRef()));
  host_->NavigateToString(kWebViewPageHtml);
}

// Handles the two strings the page posts and ignores others. On cancel, the listener is told first
// if one is attached, and WM_CLOSE is posted rather than sent, so the window is not closed from
// within the host's own callback.
void WebView2ProgressWnd::OnWebMessage(const std::wstring& message) {
  if (message == L"cancel_installation") {
    VLOG(2) << "User clicked cancel in the HTML UI.";
    if (events_)
      events_->DoCancel();
    ::PostMessageW(hwnd(), WM_CLOSE, 0, 0);
  } else if (message == L"ui_ready") {
    VLOG(2) << "HTML UI DOM is loaded and ready.";
    UpdateUi(L"Initializing...", 0, true);
  }
}

void WebView2ProgressWnd::UpdateUi(const std::wstring& status,
                                   int position,
                                   bool marquee) {
  if (!ready_ || !host_)
    return;
  host_->ExecuteScript(MakeUpdateUiScript(status, position, marquee));
}

void WebView2ProgressWnd::OnCheckingForUpdate() {
  UpdateUi(L"Checking for updates...", 0, true);
}

void WebView2ProgressWnd::OnUpdateAvailable(const std::string&,
                                            const std::wstring&,
                                            const std::wstring&) {}

void WebView2ProgressWnd::OnWaitingToDownload() {}

void WebView2ProgressWnd::OnDownloading(const std::string&,
                                        const std::wstring& app_name,
                                        std::optional<base::TimeDelta>,
                                        int position) {
  // A position of 0 or below shows the moving marquee, while 40 shows a bar filled to 40%.
  UpdateUi(L"Downloading " + app_name + L"...", position, position <= 0);
}

void WebView2ProgressWnd::OnWaitingRetryDownload() {}

void WebView2ProgressWnd::OnWaitingToInstall(const std::string&,
                                             const std::wstring&) {}

void WebView2ProgressWnd::OnInstalling(const std::string&,
                                       const std::wstring& app_name,
                                       std::optional<base::TimeDelta>,
                                       int position) {
  UpdateUi(L"Installing " + app_name + L"...", position, position <= 0);
}

void WebView2ProgressWnd::OnPause() {}

void WebView2ProgressWnd::OnComplete(const InstallCompletionInfo& info) {
  // Position 100 fills the bar and also makes the page hide its cancel button.
  UpdateUi(info.completion_text, 100, false);
}

}  // namespace updater::ui
