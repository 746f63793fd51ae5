// The progress window of an installation run with the "webviewui" switch: a
// plain top-level window hosting a WebView2 browser control that shows an
// HTML page, driven through the page's updateUI function.
#ifndef BRISEL_UPDATER_WIN_UI_WEBVIEW_PROGRESS_WND_H_
#define BRISEL_UPDATER_WIN_UI_WEBVIEW_PROGRESS_WND_H_

#include <windows.h>

#include <memory>
#include <optional>
#include <string>

#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "base/memory/weak_ref.h"
#include "base/time/time.h"
#include "base/win/com_apartment_scope.h"
#include "brisel/updater/win/ui/progress_ui.h"
#include "brisel/updater/win/ui/webview_host.h"
#include "ui/gfx/win/window_impl.h"

namespace updater::ui {

inline constexpr wchar_t kWebView2ProgressWndClassName[] =
    L"WebView2ProgressWnd";
inline constexpr wchar_t kWebView2ProgressWndTitle[] = L"Zembla Installer";
inline constexpr int kWebView2ProgressWndClientWidth = 500;
inline constexpr int kWebView2ProgressWndClientHeight = 400;

// Makes the browser host of a window; the window owns what it returns.
using WebViewHostFactory =
    base::RepeatingCallback<std::unique_ptr<WebViewHost>(HWND, const RECT&)>;

// Used on one thread, which it makes a single-threaded COM apartment for its
// lifetime. Of the observer it uses four operations and shows no restart
// choices.
class WebView2ProgressWnd : public gfx::WindowImpl, public ProgressUiObserver {
 public:
  // With the WebView2 loader's host.
  WebView2ProgressWnd();
  explicit WebView2ProgressWnd(WebViewHostFactory host_factory);
  WebView2ProgressWnd(const WebView2ProgressWnd&) = delete;
  WebView2ProgressWnd& operator=(const WebView2ProgressWnd&) = delete;
  ~WebView2ProgressWnd() override;

  // `events` may be null.
  void AttachWebViewInstallController(base::SharedRef<ProgressUiEvents> events);

  // Creates the window with a 500 x 400 client area centred on the primary
  // screen, titles it and shows it.
  void CreateCenteredWindow();

  // True once the browser control exists.
  bool ready() const { return ready_; }

  // ProgressUiObserver.
  void OnCheckingForUpdate() override;
  void OnUpdateAvailable(const std::string& app_id,
                         const std::wstring& app_name,
                         const std::wstring& version) override;
  void OnWaitingToDownload() override;
  void OnDownloading(const std::string& app_id,
                     const std::wstring& app_name,
                     std::optional<base::TimeDelta> time_remaining,
                     int position) override;
  void OnWaitingRetryDownload() override;
  void OnWaitingToInstall(const std::string& app_id,
                          const std::wstring& app_name) override;
  void OnInstalling(const std::string& app_id,
                    const std::wstring& app_name,
                    std::optional<base::TimeDelta> time_remaining,
                    int position) override;
  void OnPause() override;
  void OnComplete(const InstallCompletionInfo& info) override;

  // gfx::WindowImpl.
  bool ProcessWindowMessage(HWND window,
                            UINT message,
                            WPARAM wparam,
                            LPARAM lparam,
                            LRESULT& result,
                            DWORD map_id) override;

 private:
  // The answer to WM_CREATE: 0, or -1 without a single-threaded apartment.
  LRESULT InitializeWebView();
  void OnWebViewCreated(bool succeeded);
  void OnWebMessage(const std::wstring& message);
  // Dropped unless the browser control exists.
  void UpdateUi(const std::wstring& status, int position, bool marquee);

  const base::win::ComApartmentScope com_apartment_;
  const WebViewHostFactory host_factory_;
  std::unique_ptr<WebViewHost> host_;
  base::SharedRef<ProgressUiEvents> events_;
  bool ready_ = false;

  base::WeakRefFactory<WebView2ProgressWnd> weak_factory_{this};
};

}  // namespace updater::ui

#endif  // BRISEL_UPDATER_WIN_UI_WEBVIEW_PROGRESS_WND_H_
