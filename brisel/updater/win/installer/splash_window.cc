#include "brisel/updater/win/installer/splash_window.h"

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/thread_pool.h"
#include "brisel/updater/win/ui/png_bitmap.h"
#include "brisel/updater/win/ui/ui_message_pump.h"
#include "brisel/updater/win/ui/ui_util.h"

namespace updater {
namespace {

// Runs on the splash thread until the window is gone. The window handle is
// published before the event is signalled, so the main thread's dismisser
// sees the final handle.
void RunSplash(base::WaitableEvent* shown, HWND* window) {
  SplashWindow splash;
  const HWND created = splash.Create();
  *window = created;
  // `shown` and `window` live in the caller's frame, which is gone once it
  // wakes: neither is touched after the signal.
  shown->Signal();
  // Without a window nothing would ever post WM_QUIT: skip the loop rather
  // than wait in it for good.
  if (!created)
    return;
  ui::UiMessagePump pump;
  pump.PumpUiMessages();
}

void CloseSplash(HWND window) {
  if (window && ::IsWindow(window))
    ::SendMessageW(window, WM_CLOSE, 0, 0);
}

}  // namespace

SplashWindow::SplashWindow() {
  // A picture that is missing or does not decode leaves the run without a
  // splash (Create refuses), nothing worse.
  bitmap_ = ui::LoadPngBitmap(::GetModuleHandleW(nullptr), kSplashBitmapId);
  BITMAP info = {};
  if (bitmap_ && ::GetObjectW(bitmap_, sizeof(info), &info)) {
    width_ = info.bmWidth;
    height_ = info.bmHeight < 0 ? -info.bmHeight : info.bmHeight;
  }
  set_class_name(kSplashClassName);
  set_initial_class_style(CS_DBLCLKS);
  set_window_style(WS_POPUP | WS_VISIBLE);
  set_window_ex_style(0);
}

SplashWindow::~SplashWindow() {
  if (hwnd() && ::IsWindow(hwnd()))
    ::DestroyWindow(hwnd());
  if (bitmap_)
    ::DeleteObject(bitmap_);
  if (icon_)
    ::DestroyIcon(icon_);
}

HWND SplashWindow::Create() {
  // The window would refuse its own creation (WM_CREATE) without the
  // bitmap; the window layer treats a refused creation as fatal, so don't
  // ask.
  if (!bitmap_)
    return nullptr;
  Init(nullptr, RECT{});
  if (!hwnd())
    return nullptr;
  ::ShowWindow(hwnd(), SW_SHOW);
  ::UpdateWindow(hwnd());
  return hwnd();
}

bool SplashWindow::ProcessWindowMessage(HWND window,
                                        UINT message,
                                        WPARAM wparam,
                                        LPARAM lparam,
                                        LRESULT& result,
                                        DWORD map_id) {
  CHECK_EQ(map_id, 0u);
  switch (message) {
    case WM_CREATE:
      // The window handle is not stored yet while WM_CREATE runs.
      result = bitmap_ ? OnCreate() : -1;
      if (result == 0) {
        HICON icon = nullptr;
        if (SUCCEEDED(ui::SetWindowIcon(window, kSplashIconId, &icon)))
          icon_ = icon;
      }
      return true;
    case WM_PAINT:
      OnPaint();
      result = 0;
      return true;
    case WM_ERASEBKGND:
      // The bitmap covers the whole client area.
      result = 1;
      return true;
    case WM_DPICHANGED: {
      const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
      ::SetWindowPos(window, nullptr, suggested->left, suggested->top,
                     suggested->right - suggested->left,
                     suggested->bottom - suggested->top,
                     SWP_NOACTIVATE | SWP_NOZORDER);
      ::InvalidateRect(window, nullptr, TRUE);
      result = 0;
      return true;
    }
    case WM_CLOSE:
      ::DestroyWindow(window);
      // WM_DESTROY ran inside; nothing of this object is touched after it.
      result = 0;
      return true;
    case WM_DESTROY:
      ::PostQuitMessage(0);
      result = 0;
      return true;
    default:
      return false;
  }
}

LRESULT SplashWindow::OnCreate() {
  // The program declares no DPI awareness, so this is 96 unless Windows
  // starts honouring a per-monitor setting for it.
  const int dpi = static_cast<int>(::GetDpiForWindow(hwnd()));
  const int width = ::MulDiv(width_, dpi ? dpi : 96, 96);
  const int height = ::MulDiv(height_, dpi ? dpi : 96, 96);
  const int screen_width = ::GetSystemMetrics(SM_CXSCREEN);
  const int screen_height = ::GetSystemMetrics(SM_CYSCREEN);
  ::SetWindowPos(hwnd(), HWND_TOPMOST, (screen_width - width) / 2,
                 (screen_height - height) / 2, width, height, SWP_SHOWWINDOW);
  return 0;
}

void SplashWindow::OnPaint() {
  PAINTSTRUCT paint = {};
  HDC dc = ::BeginPaint(hwnd(), &paint);
  if (dc && bitmap_) {
    RECT client = {};
    ::GetClientRect(hwnd(), &client);
    HDC memory = ::CreateCompatibleDC(dc);
    if (memory) {
      HGDIOBJ previous = ::SelectObject(memory, bitmap_);
      ::SetStretchBltMode(dc, HALFTONE);
      ::SetBrushOrgEx(dc, 0, 0, nullptr);
      ::StretchBlt(dc, 0, 0, client.right - client.left,
                   client.bottom - client.top, memory, 0, 0, width_, height_,
                   SRCCOPY);
      ::SelectObject(memory, previous);
      ::DeleteDC(memory);
    }
  }
  ::EndPaint(hwnd(), &paint);
}

base::OnceClosure CreateSplashScreen(const base::Location& from_here) {
  base::WaitableEvent shown;
  HWND window = nullptr;
  base::SharedRef<base::SingleThreadTaskRunner> runner =
      base::CreateSingleThreadTaskRunnerOnPool(
          base::TaskAttributes(),
          base::SingleThreadTaskRunnerThreadMode::kDedicated);
  if (!runner->PostTask(from_here,
                        base::BindOnce(&RunSplash, &shown, &window))) {
    return base::BindOnce(&CloseSplash, static_cast<HWND>(nullptr));
  }
  shown.Wait(from_here);
  return base::BindOnce(&CloseSplash, window);
}

}  // namespace updater
