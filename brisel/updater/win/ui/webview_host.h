// The browser control of the WebView2 progress window, behind an interface
// of ours: the host window, its bounds and the WebView2 environment,
// controller and web view it creates for that window.
#ifndef BRISEL_UPDATER_WIN_UI_WEBVIEW_HOST_H_
#define BRISEL_UPDATER_WIN_UI_WEBVIEW_HOST_H_

#include <windows.h>

#include <memory>
#include <string>

#include "base/functional/callback.h"

namespace updater::ui {

class WebViewHost {
 public:
  // Run with true once the web view exists, with false when the environment
  // or the controller could not be created.
  using CreationCallback = base::OnceCallback<void(bool)>;
  // Run with the text of each message the page posts.
  using WebMessageCallback = base::RepeatingCallback<void(const std::wstring&)>;

  // Destroying the host closes the controller first, then drops the message
  // callback and releases the web view, the controller and the environment.
  virtual ~WebViewHost() = default;

  // Starts creating the environment, then the controller for the host window;
  // `on_created` runs when that ends, on the window's thread. A failure of
  // the start itself is answered here and `on_created` never runs; a host
  // without a window answers E_INVALIDARG.
  virtual HRESULT Start(CreationCallback on_created) = 0;
  virtual void SetBounds(const RECT& bounds) = 0;
  virtual void SetWebMessageCallback(WebMessageCallback callback) = 0;
  virtual void NavigateToString(const std::wstring& html) = 0;
  // Runs `script` in the page; its result is ignored.
  virtual void ExecuteScript(const std::wstring& script) = 0;
};

// The name of the WebView2 loader library and of its entry point.
inline constexpr wchar_t kWebView2LoaderName[] = L"WebView2Loader.dll";
inline constexpr char kCreateEnvironmentEntryPoint[] =
    "CreateCoreWebView2EnvironmentWithOptions";

// The host over the WebView2 loader, looked up by name in the program's own
// directory and the system directory (never the current directory or the
// PATH). A missing loader or entry point fails the start with the load's
// error as an HRESULT. The binding to the runtime's interfaces is not built:
// with a loader present the start fails with E_NOTIMPL.
std::unique_ptr<WebViewHost> CreateLoaderWebViewHost(HWND window,
                                                     const RECT& bounds);

}  // namespace updater::ui

#endif  // BRISEL_UPDATER_WIN_UI_WEBVIEW_HOST_H_
