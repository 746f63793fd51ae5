// One marquee frame of FlatProgressBar against one of the stock progress bar
// of the same size, each drawn into an off-screen bitmap of the screen's
// format. Needs a display: run it with out/*/ui-run.
#include <windows.h>

#include <commctrl.h>

#include "benchmark/benchmark.h"
#include "brisel/updater/win/ui/owner_draw_controls.h"
#include "brisel/updater/win/ui/ui.h"

namespace updater::ui {
namespace {

constexpr int kWidth = 400;
constexpr int kHeight = 12;

class Surface {
 public:
  Surface() {
    HDC screen = ::GetDC(nullptr);
    dc_ = ::CreateCompatibleDC(screen);
    bitmap_ = ::CreateCompatibleBitmap(screen, kWidth, kHeight);
    ::ReleaseDC(nullptr, screen);
    old_ = ::SelectObject(dc_, bitmap_);
  }
  ~Surface() {
    ::SelectObject(dc_, old_);
    ::DeleteObject(bitmap_);
    ::DeleteDC(dc_);
  }
  HDC dc() const { return dc_; }

 private:
  HDC dc_;
  HBITMAP bitmap_;
  HGDIOBJ old_;
};

// A hidden top-level window holding a marquee progress bar.
class MarqueeBar {
 public:
  MarqueeBar() {
    EnsureCommonControls(ICC_PROGRESS_CLASS);
    parent_ =
        ::CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, kWidth + 20,
                          kHeight + 20, nullptr, nullptr, nullptr, nullptr);
    bar_ = ::CreateWindowExW(
        0, PROGRESS_CLASSW, L"", WS_CHILD | WS_VISIBLE | PBS_MARQUEE, 10, 10,
        kWidth, kHeight, parent_, nullptr, nullptr, nullptr);
    ::SendMessageW(bar_, PBM_SETMARQUEE, TRUE, 15);
  }
  ~MarqueeBar() { ::DestroyWindow(parent_); }
  HWND bar() const { return bar_; }

 private:
  HWND parent_;
  HWND bar_;
};

void BM_FlatProgressBarMarqueeFrame(benchmark::State& state) {
  MarqueeBar window;
  FlatProgressBar bar;
  SubclassControlWindow(&bar, window.bar());
  ::SendMessageW(window.bar(), PBM_SETMARQUEE, TRUE, 15);
  Surface surface;
  for (auto _ : state) {
    ::SendMessageW(window.bar(), WM_TIMER, FlatProgressBar::kMarqueeTimerId, 0);
    bar.PaintTo(surface.dc());
  }
  ::SendMessageW(window.bar(), PBM_SETMARQUEE, FALSE, 0);
}
BENCHMARK(BM_FlatProgressBarMarqueeFrame);

void BM_StockProgressBarMarqueeFrame(benchmark::State& state) {
  MarqueeBar window;
  Surface surface;
  for (auto _ : state) {
    ::SendMessageW(window.bar(), PBM_STEPIT, 0, 0);
    ::SendMessageW(window.bar(), WM_PRINTCLIENT,
                   reinterpret_cast<WPARAM>(surface.dc()), PRF_CLIENT);
  }
}
BENCHMARK(BM_StockProgressBarMarqueeFrame);

}  // namespace
}  // namespace updater::ui
