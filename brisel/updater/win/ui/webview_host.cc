/*
 * Supplies the WebViewHost that is tied to the WebView2 loader library. Start checks step by step
 * that there is a window, that the library loads and that it exports the entry point, and the
 * first check that fails decides the HRESULT. Bounds and the message callback are only stored, so
 * they can be set before or after Start.
 */
#include "brisel/updater/win/ui/webview_host.h"

#include <utility>

namespace updater::ui {
namespace {

class LoaderWebViewHost : public WebViewHost {
 public:
  LoaderWebViewHost(HWND window, const RECT& bounds)
      : window_(window), bounds_(bounds) {}
  LoaderWebViewHost(const LoaderWebViewHost&) = delete;
  LoaderWebViewHost& operator=(const LoaderWebViewHost&) = delete;
  ~LoaderWebViewHost() override = default;

  HRESULT Start(CreationCallback on_created) override {
    if (!window_)
      return E_INVALIDARG;
    // The two search flags replace the default search order, so a library of the same name in the
    // current directory or on the PATH is not picked up.
    HMODULE loader = ::LoadLibraryExW(
        kWebView2LoaderName, nullptr,
        LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!loader) {
      // Read at once, because a later API call could overwrite the thread's last error.
      const DWORD error = ::GetLastError();
      return error ? HRESULT_FROM_WIN32(error)
                   : HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
    }
    // Only the presence of the export matters, so the address is not kept; it would be invalid
    // after FreeLibrary.
    const bool has_entry_point =
        ::GetProcAddress(loader, kCreateEnvironmentEntryPoint) != nullptr;
    ::FreeLibrary(loader);
    if (!has_entry_point)
      return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    // The runtime's interfaces are not bound yet: nothing here can create
    // the environment, so the creation callback is never run.
    return E_NOTIMPL;
  }

  void SetBounds(const RECT& bounds) override { bounds_ = bounds; }
  void SetWebMessageCallback(WebMessageCallback callback) override {
    web_message_callback_ = std::move(callback);
  }
  void NavigateToString(const std::wstring&) override {}
  void ExecuteScript(const std::wstring&) override {}

 private:
  const HWND window_;
  RECT bounds_;
  WebMessageCallback web_message_callback_;
};

}  // namespace

std::unique_ptr<WebViewHost> CreateLoaderWebViewHost(HWND window,
                                                     const RECT& bounds) {
  return std::make_unique<LoaderWebViewHost>(window, bounds);
}

}  // namespace updater::ui
