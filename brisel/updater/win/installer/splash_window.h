// The metainstaller's splash: a borderless window showing the program's
// bitmap in the middle of the screen while the archive unpacks. It lives on
// a dedicated pool thread with its own message loop, so unpacking does not
// block its painting.
#ifndef BRISEL_UPDATER_WIN_INSTALLER_SPLASH_WINDOW_H_
#define BRISEL_UPDATER_WIN_INSTALLER_SPLASH_WINDOW_H_

#include <windows.h>

#include "base/functional/callback.h"
#include "base/location.h"
#include "ui/gfx/win/window_impl.h"

namespace updater {

// The splash picture is a PNG picture (brisel/updater/win/ui/png_bitmap.h).
inline constexpr int kSplashBitmapId = 2005;
inline constexpr int kSplashIconId = 2001;
inline constexpr wchar_t kSplashClassName[] = L"UpdaterSplashWnd";

class SplashWindow : public gfx::WindowImpl {
 public:
  // Decodes the bitmap from the program's resources; `Create` fails without
  // it.
  SplashWindow();
  SplashWindow(const SplashWindow&) = delete;
  SplashWindow& operator=(const SplashWindow&) = delete;
  ~SplashWindow() override;

  // Creates and shows the window; null when it could not be created.
  HWND Create();

  bool has_bitmap() const { return bitmap_ != nullptr; }
  int bitmap_width() const { return width_; }
  int bitmap_height() const { return height_; }

  bool ProcessWindowMessage(HWND window,
                            UINT message,
                            WPARAM wparam,
                            LPARAM lparam,
                            LRESULT& result,
                            DWORD map_id) override;

 private:
  LRESULT OnCreate();
  void OnPaint();

  HBITMAP bitmap_ = nullptr;
  int width_ = 0;
  int height_ = 0;
  HICON icon_ = nullptr;
};

// Shows the splash on a dedicated pool thread and returns once its window
// exists (or failed to); the returned closure closes it, and does nothing
// when there is no window (any more).
base::OnceClosure CreateSplashScreen(const base::Location& from_here);

}  // namespace updater

#endif  // BRISEL_UPDATER_WIN_INSTALLER_SPLASH_WINDOW_H_
