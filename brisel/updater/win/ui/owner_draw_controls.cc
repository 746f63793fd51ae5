/*
 * Paints a dialog's caption bar, progress bar and pill-shaped buttons itself and supplies the
 * colours for its other controls. Window messages arrive at each class's ProcessWindowMessage,
 * which returns true with a result when it has dealt with the message and false when it has only
 * taken note of it. Painting picks its colours from the current look, asks the parent for the
 * background behind a control and, for the progress bar and the pills, draws at four times the
 * size and shrinks the picture to smooth the curves. The caption bar creates its two buttons when
 * its own window is created, then places them according to the dialog's system menu.
 */
#include "brisel/updater/win/ui/owner_draw_controls.h"

#include <commctrl.h>
#include <windowsx.h>

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "base/check.h"
#include "base/strings/utf_string_conversions.h"
#include "brisel/updater/tag/tag_args.h"
#include "brisel/updater/win/ui/l10n_util.h"
#include "brisel/updater/win/ui/message_ids.h"
#include "brisel/updater/win/ui/ui_util.h"

// The image this code is linked into, which owns the buttons it creates.
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace updater::ui {
namespace {

constexpr COLORREF kBlue = RGB(1, 87, 222);
constexpr COLORREF kDarkBackground = RGB(32, 32, 32);

enum class Look { kHighContrast, kDark, kLight };

// High contrast is asked first and so wins over dark mode. The look isn't cached: painting and
// colour requests ask again each time, so a changed setting shows at the next repaint.
Look CurrentLook() {
  if (IsHighContrastOn())
    return Look::kHighContrast;
  return IsDarkModeEnabled() ? Look::kDark : Look::kLight;
}

// A null window, or one whose DPI can't be read, counts as 96 DPI, at which Scale() returns its
// value unchanged.
int Dpi(HWND window) {
  const UINT dpi = window ? ::GetDpiForWindow(window) : 0;
  return dpi ? static_cast<int>(dpi) : 96;
}

// MulDiv rounds to the nearest integer: 2 at 144 DPI gives 3, and 1 at 120 DPI gives 1. Callers
// that need a visible line wrap the result in max(1, ...), because a small value can round to 0.
int Scale(int value, int dpi) {
  return ::MulDiv(value, dpi, 96);
}

// An off-screen bitmap with its DC; what it held before is put back and
// both are freed when it goes.
class Canvas {
 public:
  // The bitmap is made to match compatible_with and not dc_, because a new memory DC holds a
  // monochrome bitmap and would pass that format on. dc_ must stay declared before bitmap_, whose
  // initializer reads it. An empty size or a failed GDI call leaves a null handle, which callers
  // detect through ok() before they draw.
  Canvas(HDC compatible_with, int width, int height)
      : dc_(::CreateCompatibleDC(compatible_with)),
        bitmap_(dc_ && width > 0 && height > 0
                    ? ::CreateCompatibleBitmap(compatible_with, width, height)
                    : nullptr) {
    if (bitmap_)
      old_bitmap_ = ::SelectObject(dc_, bitmap_);
  }
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;
  // The order matters: GDI doesn't delete a bitmap while it is selected into a DC, so the old one
  // goes back first and the DC is freed last.
  ~Canvas() {
    if (old_bitmap_)
      ::SelectObject(dc_, old_bitmap_);
    if (bitmap_)
      ::DeleteObject(bitmap_);
    if (dc_)
      ::DeleteDC(dc_);
  }

  bool ok() const { return dc_ && bitmap_; }
  HDC dc() const { return dc_; }

 private:
  HDC const dc_;
  HBITMAP const bitmap_;
  HGDIOBJ old_bitmap_ = nullptr;
};

// Selects a GDI object into a DC for a scope; owns it when told to.
class Selection {
 public:
  // A null object selects nothing and leaves the DC as it was. With owned set, the object is
  // deleted at the end of the scope; stock objects and fonts that belong to someone else are
  // passed with false.
  Selection(HDC dc, HGDIOBJ object, bool owned)
      : dc_(dc),
        object_(object),
        owned_(owned),
        old_(object ? ::SelectObject(dc, object) : nullptr) {}
  Selection(const Selection&) = delete;
  Selection& operator=(const Selection&) = delete;
  // Deselecting comes before deleting, since a pen or brush still selected into a DC must not be
  // deleted. A Selection therefore has to end before the Canvas whose DC it uses, which declaring
  // it after that Canvas ensures.
  ~Selection() {
    if (old_)
      ::SelectObject(dc_, old_);
    if (owned_ && object_)
      ::DeleteObject(object_);
  }

 private:
  HDC const dc_;
  HGDIOBJ const object_;
  const bool owned_;
  HGDIOBJ const old_;
};

void FillSolid(HDC dc, const RECT& rect, COLORREF color) {
  HBRUSH brush = ::CreateSolidBrush(color);
  ::FillRect(dc, &rect, brush);
  ::DeleteObject(brush);
}

void Redraw(HWND window) {
  ::RedrawWindow(window, nullptr, nullptr,
                 RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
}

// The hover bookkeeping the caption and pill buttons share.
void TrackHover(HWND window, UINT message, bool& hovered, bool& tracking) {
  switch (message) {
    case WM_MOUSEMOVE:
      // The flag keeps each further mouse move from arming the tracking again. The hover time of 1
      // millisecond makes WM_MOUSEHOVER follow almost at once. If the call fails, tracking stays
      // false and the next move tries again.
      if (!tracking) {
        TRACKMOUSEEVENT track = {sizeof(track), TME_HOVER | TME_LEAVE, window,
                                 1};
        tracking = ::TrackMouseEvent(&track) != FALSE;
      }
      break;
    case WM_MOUSEHOVER:
      if (!hovered) {
        hovered = true;
        ::RedrawWindow(window, nullptr, nullptr,
                       RDW_INVALIDATE | RDW_UPDATENOW);
      }
      break;
    // Both flags are cleared, so the next WM_MOUSEMOVE arms the tracking afresh and the button is
    // repainted without its hover colours.
    case WM_MOUSELEAVE: {
      TRACKMOUSEEVENT cancel = {sizeof(cancel),
                                TME_HOVER | TME_LEAVE | TME_CANCEL, window, 0};
      ::TrackMouseEvent(&cancel);
      hovered = false;
      tracking = false;
      ::RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
      break;
    }
    default:
      break;
  }
}

// WM_PAINT through the control's off-screen PaintTo, and WM_ERASEBKGND as
// done, since that paint covers the whole control.
template <typename Control>
bool PaintsItself(Control& control,
                  HWND window,
                  UINT message,
                  LRESULT& result) {
  // BeginPaint and EndPaint are needed even when nothing can be drawn: they validate the update
  // region, without which Windows would go on sending WM_PAINT. Answering 1 to WM_ERASEBKGND keeps
  // the background from being erased first, which would flicker.
  if (message == WM_PAINT) {
    PAINTSTRUCT paint = {};
    HDC dc = ::BeginPaint(window, &paint);
    if (dc)
      control.PaintTo(dc);
    ::EndPaint(window, &paint);
    result = 0;
    return true;
  }
  if (message == WM_ERASEBKGND) {
    result = 1;
    return true;
  }
  return false;
}

}  // namespace

// Lets the parent paint its background into the child's DC. The window origin is shifted by the
// child's position, so for a child at (10, 20) the parent's point (10, 20) lands on the DC's (0,
// 0). The shift is relative, so it adds up when the parent passes the request on: a caption button
// asks the caption bar, which asks the dialog in the same way. The old origin is restored for the
// caller's own drawing.
void PaintParentBackground(HWND child, HDC dc) {
  HWND parent = ::GetParent(child);
  if (!parent)
    return;
  POINT origin = {0, 0};
  ::SetLastError(0);
  // MapWindowPoints returns 0 both on failure and for a child at the parent's origin. Clearing the
  // last error beforehand tells the two apart.
  if (!::MapWindowPoints(child, parent, &origin, 1) && ::GetLastError())
    return;
  POINT old_origin = {};
  ::OffsetWindowOrgEx(dc, origin.x, origin.y, &old_origin);
  ::SendMessageW(parent, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
  ::SetWindowOrgEx(dc, old_origin.x, old_origin.y, nullptr);
}

// Caption buttons.

CaptionButton::CaptionButton(std::wstring tooltip_text)
    : tooltip_text_(std::move(tooltip_text)),
      glyph_brush_(::CreateSolidBrush(kBlue)) {}

// The tooltip may already have been destroyed along with the windows, so its handle is checked
// before use.
CaptionButton::~CaptionButton() {
  if (tooltip_ && ::IsWindow(tooltip_))
    ::DestroyWindow(tooltip_);
}

// Observes without consuming: mouse messages are relayed to the tooltip and update the hover
// state, and false is returned throughout so that the button still reacts to them.
bool CaptionButton::ProcessWindowMessage(HWND window,
                                         UINT message,
                                         WPARAM wparam,
                                         LPARAM lparam,
                                         LRESULT& result,
                                         DWORD map_id) {
  if (message >= WM_MOUSEFIRST && message <= WM_MOUSELAST && tooltip_ &&
      ::IsWindow(tooltip_)) {
    MSG relayed = {window, message, wparam, lparam};
    ::SendMessageW(tooltip_, TTM_RELAYEVENT, 0,
                   reinterpret_cast<LPARAM>(&relayed));
  }
  TrackHover(window, message, hovered_, tracking_);
  return false;
}

CloseCaptionButton::CloseCaptionButton()
    : CaptionButton(GetLocalizedString(
          kMsgCloseTooltip,
          base::ConvertUTF8ToWide(tagging::GetTagLanguage()))) {}

// Builds an X from t-by-t squares stepped along both diagonals, around a larger square at the
// centre. For 12 by 12 and t = 2, i runs from 0 to 10 and the squares sit at (i, i) and (i, 10 -
// i), which fills 0 to 12 exactly. Sizes outside 1 to 32767 give null, for which DrawCaptionButton
// draws no glyph. The caller owns the region.
HRGN CloseCaptionButton::GetButtonRegion(int width, int height) const {
  if (width < 1 || width > 32767 || height < 1 || height > 32767)
    return nullptr;
  const int t = std::max(1, Scale(2, Dpi(hwnd())));
  const int s = std::min(width, height);
  // Rounding down to an even size keeps both arms symmetrical; 13 gives the same X as 12, and the
  // shift at the end centres it in the area.
  const int e = s & ~1;
  HRGN region = ::CreateRectRgn(s / 2 - t, s / 2 - t, s / 2 + t, s / 2 + t);
  // The loop below ends on != and relies on this check: for e smaller than t - 1 its bound would
  // be negative and i, counting up from 0, would run past it.
  if (e >= t) {
    for (int i = 0; i != (s | 1) - t; ++i) {
      for (int y : {i, e - i - t}) {
        HRGN square = ::CreateRectRgn(i, y, i + t, y + t);
        ::CombineRgn(region, region, square, RGN_OR);
        ::DeleteObject(square);
      }
    }
  }
  ::OffsetRgn(region, (width - e) / 2, (height - e) / 2);
  return region;
}

MinimizeCaptionButton::MinimizeCaptionButton()
    : CaptionButton(GetLocalizedString(
          kMsgMinimizeTooltip,
          base::ConvertUTF8ToWide(tagging::GetTagLanguage()))) {}

// A bar over the full width, centred vertically: height 12 with t = 2 gives rows 5 to 7. The bar
// is no thicker than the area is high. As with the close button, the caller must delete the
// region.
HRGN MinimizeCaptionButton::GetButtonRegion(int width, int height) const {
  if (width < 1 || width > 32767 || height < 1 || height > 32767)
    return nullptr;
  const int t = std::max(1, Scale(2, Dpi(hwnd())));
  const int bar = std::min(t, height);
  const int top = (height - bar) / 2;
  return ::CreateRectRgn(0, top, width, top + bar);
}

// The tooltip text is also the button's window text, so it must not be empty. The control id
// travels in the menu argument, as is usual for child windows, and comes back in the WM_COMMAND
// that CaptionBar handles. Any failure to create or subclass a window ends the process through
// CHECK.
HWND CreateCaptionButton(CaptionButton* button,
                         HWND parent,
                         const RECT& rect,
                         int control_id) {
  HWND window = ::CreateWindowExW(
      0, L"BUTTON", button->tooltip_text().c_str(),
      WS_CHILD | WS_VISIBLE | BS_OWNERDRAW, rect.left, rect.top,
      rect.right - rect.left, rect.bottom - rect.top, parent,
      reinterpret_cast<HMENU>(static_cast<INT_PTR>(control_id)),
      reinterpret_cast<HINSTANCE>(&__ImageBase), nullptr);
  CHECK(window);
  CHECK(SubclassControlWindow(button, window));

  CHECK(!button->tooltip_text().empty());
  button->tooltip_ = ::CreateWindowExW(
      0, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP, CW_USEDEFAULT,
      CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, window, nullptr,
      reinterpret_cast<HINSTANCE>(&__ImageBase), nullptr);
  CHECK(button->tooltip_);
  ::SendMessageW(button->tooltip_, TTM_SETDELAYTIME, TTDT_AUTOMATIC, 2000);
  ::SendMessageW(button->tooltip_, TTM_ACTIVATE, TRUE, 0);
  TTTOOLINFOW tool = {};
  tool.cbSize = sizeof(tool);
  // TTF_IDISHWND makes uId a window handle, so the tip belongs to the whole button and needs no
  // rectangle to be updated when Layout() resizes it.
  tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
  tool.hwnd = window;
  tool.uId = reinterpret_cast<UINT_PTR>(window);
  tool.lpszText = const_cast<wchar_t*>(button->tooltip_text().c_str());
  ::SendMessageW(button->tooltip_, TTM_ADDTOOLW, 0,
                 reinterpret_cast<LPARAM>(&tool));
  return window;
}

// Paints in layers: background, glyph, then focus frame. The glyph takes 12/31 of each side, so a
// 31 by 31 button gets a 12 by 12 glyph at offset (31 - 12) / 2 = 9.
void DrawCaptionButton(CaptionButton* button, const DRAWITEMSTRUCT& item) {
  HWND window = button->hwnd();
  HDC dc = item.hDC;
  RECT client = {};
  ::GetClientRect(window, &client);
  const bool high_contrast = IsHighContrastOn();
  if (button->hovered()) {
    FillSolid(
        dc, client,
        high_contrast ? ::GetSysColor(COLOR_HIGHLIGHT) : RGB(233, 233, 233));
  } else {
    PaintParentBackground(window, dc);
  }

  const int width = client.right - client.left;
  const int height = client.bottom - client.top;
  const int glyph_width = width * 12 / 31;
  const int glyph_height = height * 12 / 31;
  if (HRGN glyph = button->GetButtonRegion(glyph_width, glyph_height)) {
    ::OffsetRgn(glyph, client.left + (width - glyph_width) / 2,
                client.top + (height - glyph_height) / 2);
    // This brush is either the button's own or a system colour brush. Neither is to be deleted
    // here, unlike the region.
    HBRUSH brush = button->glyph_brush();
    if (high_contrast) {
      brush = ::GetSysColorBrush(button->hovered() ? COLOR_HIGHLIGHTTEXT
                                                   : COLOR_BTNTEXT);
    }
    ::FillRgn(dc, glyph, brush);
    ::DeleteObject(glyph);
  }

  if (item.itemState & ODS_FOCUS) {
    const int pen_width = std::max(1, Scale(1, Dpi(window)));
    Selection pen(dc,
                  ::CreatePen(PS_INSIDEFRAME, pen_width,
                              high_contrast ? ::GetSysColor(COLOR_WINDOWFRAME)
                                            : RGB(193, 193, 193)),
                  true);
    // Rectangle fills its inside with the current brush; the hollow one leaves the glyph just
    // drawn visible.
    Selection brush(dc, ::GetStockObject(HOLLOW_BRUSH), false);
    ::Rectangle(dc, client.left, client.top, client.right, client.bottom);
  }
}

// The caption bar.

CaptionBar::CaptionBar() {
  // WS_CLIPCHILDREN keeps the bar's background off its buttons. WS_EX_CONTROLPARENT below lets the
  // dialog's keyboard navigation reach the buttons inside the bar.
  set_window_style(WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN);
  set_window_ex_style(WS_EX_CONTROLPARENT);
  set_initial_class_style(CS_HREDRAW | CS_VREDRAW);
}

CaptionBar::~CaptionBar() = default;

// Places square buttons from the right edge inwards, with a fifth of the height as margin. A bar
// 40 high gives m = 8 and buttons of 24; the close button ends 8 short of the right edge and the
// next one lies 24 + 8 = 32 further left.
void CaptionBar::Layout() {
  HWND bar = hwnd();
  RECT client = {};
  ::GetClientRect(bar, &client);
  const int height = client.bottom - client.top;
  const int m = height / 5;
  RECT rect = {};
  rect.right = client.right - m;
  rect.top = client.top + m;
  rect.bottom = client.bottom - m;
  rect.left = rect.right - (height - 2 * m);

  HMENU menu = ::GetSystemMenu(::GetParent(bar), FALSE);
  const std::pair<UINT, CaptionButton*> buttons[] = {
      {SC_CLOSE, &close_button_}, {SC_MINIMIZE, &minimize_button_}};
  for (const auto& [command, button] : buttons) {
    HWND window = button->hwnd();
    if (!window)
      continue;
    const UINT state =
        menu ? ::GetMenuState(menu, command, MF_BYCOMMAND) : 0xFFFFFFFF;
    // The value means that the system menu has no such command, or that there is no menu. The
    // button is hidden, and as rect isn't moved, the next one takes its place and leaves no gap. A
    // command that is merely greyed keeps its button, disabled.
    if (state == 0xFFFFFFFF) {
      ::ShowWindow(window, SW_HIDE);
      continue;
    }
    ::EnableWindow(window, !(state & (MF_GRAYED | MF_DISABLED)));
    ::SetWindowPos(window, nullptr, rect.left, rect.top, rect.right - rect.left,
                   rect.bottom - rect.top, SWP_NOZORDER | SWP_SHOWWINDOW);
    const int width = rect.right - rect.left;
    ::OffsetRect(&rect, -(width + m), 0);
  }
}

bool CaptionBar::ProcessWindowMessage(HWND window,
                                      UINT message,
                                      WPARAM wparam,
                                      LPARAM lparam,
                                      LRESULT& result,
                                      DWORD map_id) {
  switch (message) {
    case WM_CREATE: {
      const UINT dpi = ::GetDpiForWindow(window);
      const RECT rect = {0, 0, ::GetSystemMetricsForDpi(SM_CXSIZE, dpi),
                         ::GetSystemMetricsForDpi(SM_CYSIZE, dpi)};
      // This rectangle is provisional: Layout() gives both buttons their real size and place, and
      // so has to follow their creation.
      CreateCaptionButton(&minimize_button_, window, rect, kMinimizeId);
      CreateCaptionButton(&close_button_, window, rect, kCloseId);
      Layout();
      result = 0;
      return true;
    }
    case WM_DESTROY:
      DestroyWindowIfAlive(minimize_button_.hwnd());
      DestroyWindowIfAlive(close_button_.hwnd());
      return false;
    case WM_SIZE:
      Layout();
      ::InvalidateRect(window, nullptr, TRUE);
      result = 0;
      return true;
    case WM_ERASEBKGND:
      // The DC is the bar's own or, when a button asks for its background, that button's. Passing
      // the request on to the dialog covers both.
      PaintParentBackground(window, reinterpret_cast<HDC>(wparam));
      result = 1;
      return true;
    case WM_DRAWITEM: {
      const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lparam);
      for (CaptionButton* button :
           {static_cast<CaptionButton*>(&close_button_),
            static_cast<CaptionButton*>(&minimize_button_)}) {
        // A button without a window has a null handle, which would equal a null hwndItem; IsWindow
        // rules that match out.
        if (item->hwndItem == button->hwnd() && ::IsWindow(item->hwndItem)) {
          DrawCaptionButton(button, *item);
          result = TRUE;
          return true;
        }
      }
      return false;
    }
    case WM_LBUTTONDOWN:
      ::GetCursorPos(&drag_point_);
      ::SetCapture(window);
      return false;
    case WM_MOUSEMOVE:
      // The exact comparison means that the drag pauses while Ctrl, Shift or another mouse button
      // is held. Coordinates of -1 mark that no drag is under way. Positions are in screen
      // coordinates because the bar moves along with the dialog. With the dialog at 100 and the
      // cursor going from 300 to 310, the dialog moves to 110 and 310 becomes the new reference
      // point.
      if (wparam == MK_LBUTTON && drag_point_.x != -1 && drag_point_.y != -1) {
        POINT cursor = {};
        ::GetCursorPos(&cursor);
        HWND parent = ::GetParent(window);
        RECT bounds = {};
        ::GetWindowRect(parent, &bounds);
        ::SetWindowPos(parent, nullptr, bounds.left + cursor.x - drag_point_.x,
                       bounds.top + cursor.y - drag_point_.y, 0, 0,
                       SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        drag_point_ = cursor;
      }
      return false;
    case WM_LBUTTONUP:
      drag_point_ = {-1, -1};
      ::ReleaseCapture();
      ::SetActiveWindow(::GetParent(window));
      return false;
    case WM_COMMAND: {
      const int id = LOWORD(wparam);
      // Ids 1 and 2 turn into SC_CLOSE, kMinimizeId into SC_MINIMIZE. The command is posted, not
      // sent, so this handler has returned before the dialog acts on it and perhaps destroys the
      // bar.
      if (id == 1 || id == 2 || id == kMinimizeId) {
        ::PostMessageW(::GetParent(window), WM_SYSCOMMAND,
                       id == kMinimizeId ? SC_MINIMIZE : SC_CLOSE, 0);
        result = 0;
        return true;
      }
      return false;
    }
    default:
      return false;
  }
}

void CreateCaptionBar(CaptionBar* bar, HWND dialog, HWND marker) {
  const LONG_PTR style = ::GetWindowLongPtrW(dialog, GWL_STYLE);
  // The bar stands in for the system's caption. WS_CAPTION includes WS_BORDER, so a dialog that
  // still has the system's caption fails here too.
  CHECK(!(style & (DS_MODALFRAME | WS_BORDER)));
  RECT client = {};
  ::GetClientRect(dialog, &client);
  RECT marker_client = {};
  ::GetClientRect(marker, &marker_client);
  // The marker lends just its height; the bar starts at the dialog's top left corner and spans its
  // width, wherever the marker lies.
  const RECT bounds = {client.left, client.top, client.right,
                       client.top + marker_client.bottom - marker_client.top};
  bar->Init(dialog, bounds);
}

void RelayoutCaptionBar(CaptionBar* bar, HWND dialog, HWND marker) {
  if (!bar->hwnd() || !::IsWindow(bar->hwnd()))
    return;
  RECT client = {};
  ::GetClientRect(dialog, &client);
  RECT marker_client = {};
  ::GetClientRect(marker, &marker_client);
  ::SetWindowPos(
      bar->hwnd(), nullptr, client.left, client.top, client.right - client.left,
      marker_client.bottom - marker_client.top, SWP_NOACTIVATE | SWP_NOZORDER);
  // Windows sends no WM_SIZE when the size stays the same, so the buttons are laid out explicitly.
  // This also picks up changes in the system menu.
  bar->Layout();
}

// The flat progress bar.

FlatProgressBar::FlatProgressBar() = default;

FlatProgressBar::~FlatProgressBar() {
  if (marquee_running_ && hwnd())
    ::KillTimer(hwnd(), kMarqueeTimerId);
}

void FlatProgressBar::Redraw() {
  ::InvalidateRect(hwnd(), nullptr, FALSE);
}

bool FlatProgressBar::ProcessWindowMessage(HWND window,
                                           UINT message,
                                           WPARAM wparam,
                                           LPARAM lparam,
                                           LRESULT& result,
                                           DWORD map_id) {
  if (PaintsItself(*this, window, message, result))
    return true;
  switch (message) {
    case WM_SYSCOLORCHANGE:
      // The ui:: is needed because the member Redraw() hides the free function. The member just
      // invalidates; the free one erases and repaints at once.
      ui::Redraw(window);
      return false;
    // A tick is turned into a PBM_SETPOS, whose position argument is ignored in marquee style, so
    // each tick advances the block by one step. Other timers are left alone.
    case WM_TIMER:
      if (wparam != kMarqueeTimerId)
        return false;
      ::SendMessageW(window, PBM_SETPOS, 0, 0);
      result = 0;
      return true;
    case PBM_SETPOS:
      // In marquee style the position runs from 0 to 119 and starts over. Otherwise it is a
      // percentage held within 0 to 100: -5 becomes 0 and 150 becomes 100.
      if (::GetWindowLongPtrW(window, GWL_STYLE) & PBS_MARQUEE) {
        position_ = position_ + 1 < 120 ? position_ + 1 : 0;
      } else {
        const int value = static_cast<int>(wparam);
        position_ = value < 1 ? 0 : std::min(value, 100);
      }
      Redraw();
      return false;
    case PBM_SETMARQUEE:
      if (wparam) {
        // Starting a running marquee again changes neither its position nor its interval; it has
        // to be stopped first. If SetTimer fails, the flag stays false and a later start tries
        // again.
        if (!marquee_running_) {
          position_ = 0;
          marquee_running_ =
              ::SetTimer(window, kMarqueeTimerId, static_cast<UINT>(lparam),
                         nullptr) != 0;
        }
      } else if (marquee_running_) {
        ::KillTimer(window, kMarqueeTimerId);
        marquee_running_ = false;
      }
      Redraw();
      return false;
    case PBM_SETBARCOLOR:
      // The previous colour is returned, as the standard control does. PaintTo uses this colour
      // and the background colour just in the light look; the other looks bring their own.
      result = static_cast<LRESULT>(
          std::exchange(bar_color_, static_cast<COLORREF>(lparam)));
      Redraw();
      return true;
    case PBM_SETBKCOLOR:
      result = static_cast<LRESULT>(
          std::exchange(background_color_, static_cast<COLORREF>(lparam)));
      Redraw();
      return true;
    default:
      return false;
  }
}

// Composes the bar off-screen and copies it over in one step, so no half-painted state shows. GDI
// draws curves without smoothing; shrinking the fourfold picture with HALFTONE averages its pixels
// and softens the edges. If either canvas can't be made, nothing is drawn.
void FlatProgressBar::PaintTo(HDC target) {
  HWND window = hwnd();
  RECT client = {};
  ::GetClientRect(window, &client);
  const int width = client.right - client.left;
  const int height = client.bottom - client.top;
  Canvas canvas(target, width, height);
  if (!canvas.ok())
    return;
  PaintParentBackground(window, canvas.dc());

  // The track takes about half the height with equal margins above and below: height 10 gives
  // track_top = (10 - 5) / 2 = 2 and a track of 6, drawn 24 high.
  const int track_top = (height - height / 2) / 2;
  const int track_height = height - 2 * track_top;
  const int big_width = 4 * width;
  const int big_height = 4 * track_height;
  Canvas big(target, big_width, big_height);
  if (!big.ok())
    return;

  const Look look = CurrentLook();
  // This colour shows in the corners outside the rounded track. In high contrast and in the dark
  // look it equals the dialog background that DialogColors hands out, and the two must stay equal
  // for the corners to blend in.
  const COLORREF surroundings = look == Look::kHighContrast
                                    ? ::GetSysColor(COLOR_WINDOW)
                                : look == Look::kDark ? kDarkBackground
                                                      : RGB(251, 251, 251);
  FillSolid(big.dc(), RECT{0, 0, big_width, big_height}, surroundings);
  // A pen 4 wide becomes a line of one pixel after shrinking. The other looks use the stock null
  // pen, which isn't owned and so isn't deleted.
  Selection pen(big.dc(),
                look == Look::kHighContrast
                    ? ::CreatePen(PS_SOLID, 4, ::GetSysColor(COLOR_WINDOWTEXT))
                    : ::GetStockObject(NULL_PEN),
                look == Look::kHighContrast);

  // In the enlarged picture 64 corresponds to 16 pixels at 96 DPI. A track lower than that is
  // limited to its own height, which gives semicircular ends.
  const int diameter = std::min(Scale(64, Dpi(window)), big_height);
  const COLORREF track = look == Look::kHighContrast
                             ? ::GetSysColor(COLOR_WINDOW)
                         : look == Look::kDark ? RGB(68, 71, 70)
                                               : background_color_;
  {
    Selection brush(big.dc(), ::CreateSolidBrush(track), true);
    ::RoundRect(big.dc(), 0, 0, big_width, big_height, diameter, diameter);
  }

  // In marquee style the filled block is up to a fifth of the width. Position 10 covers 0 to 10
  // percent, 50 covers 30 to 50, and from 100 to 119 the block rests at 80 to 100 before it starts
  // again at the left.
  const int right = std::min(big_width, big_width * position_ / 100);
  int left = 0;
  if (::GetWindowLongPtrW(window, GWL_STYLE) & PBS_MARQUEE)
    left = std::max(0, right - big_width * 20 / 100);
  // A fill no wider than half the corner diameter is left out, being too narrow for the rounded
  // shape. With a width of 200 and a diameter of 24, position 1 gives 8 and draws nothing, while
  // position 2 gives 16 and is drawn.
  if (right - left > 0 && big_height > 0 && right - left > diameter / 2) {
    const COLORREF fill = look == Look::kHighContrast
                              ? ::GetSysColor(COLOR_HIGHLIGHT)
                          : look == Look::kDark ? RGB(168, 199, 250)
                                                : bar_color_;
    Selection brush(big.dc(), ::CreateSolidBrush(fill), true);
    ::RoundRect(big.dc(), left, 0, right, big_height, diameter, diameter);
  }

  ::SetStretchBltMode(canvas.dc(), HALFTONE);
  ::SetBrushOrgEx(canvas.dc(), 0, 0, nullptr);
  ::StretchBlt(canvas.dc(), 0, track_top, width, track_height, big.dc(), 0, 0,
               big_width, big_height, SRCCOPY);
  ::BitBlt(target, 0, 0, width, height, canvas.dc(), 0, 0, SRCCOPY);
}

// Pill buttons.

PillButton::PillButton() = default;
PillButton::~PillButton() = default;

void SetPrimary(PillButton* button, bool is_primary) {
  // The flag may be set before the button has a window; it then takes effect at the first paint.
  button->is_primary_ = is_primary;
  if (button->hwnd() && ::IsWindow(button->hwnd()))
    ::InvalidateRect(button->hwnd(), nullptr, TRUE);
}

bool PillButton::ProcessWindowMessage(HWND window,
                                      UINT message,
                                      WPARAM wparam,
                                      LPARAM lparam,
                                      LRESULT& result,
                                      DWORD map_id) {
  if (PaintsItself(*this, window, message, result))
    return true;
  switch (message) {
    case WM_SYSCOLORCHANGE:
    case WM_THEMECHANGED:
      ::InvalidateRect(window, nullptr, TRUE);
      return false;
    default:
      TrackHover(window, message, hovered_, tracking_);
      return false;
  }
}

namespace {

struct PillColors {
  COLORREF fill, border, text;
};

// In the dark and light looks a disabled state outranks the primary one, and pressed outranks
// hovered. Default and focused matter in high contrast alone, where any emphasis selects the
// highlight colours. Primary buttons use their fill as border colour, so no outline shows.
PillColors ChoosePillColors(Look look,
                            bool enabled,
                            bool pressed,
                            bool hovered,
                            bool focused,
                            bool is_default,
                            bool primary) {
  switch (look) {
    case Look::kHighContrast:
      if (is_default || pressed || focused || hovered || primary) {
        return {::GetSysColor(COLOR_HIGHLIGHT),
                ::GetSysColor(COLOR_WINDOWFRAME),
                ::GetSysColor(COLOR_HIGHLIGHTTEXT)};
      }
      return {::GetSysColor(COLOR_BTNFACE), ::GetSysColor(COLOR_WINDOWFRAME),
              ::GetSysColor(COLOR_BTNTEXT)};
    case Look::kDark:
      if (!enabled)
        return {RGB(60, 64, 67), RGB(60, 64, 67), RGB(128, 134, 139)};
      if (primary) {
        const COLORREF fill = pressed   ? RGB(102, 157, 242)
                              : hovered ? RGB(122, 170, 247)
                                        : RGB(138, 180, 248);
        return {fill, fill, RGB(32, 33, 36)};
      }
      return {pressed   ? RGB(60, 64, 67)
              : hovered ? RGB(48, 48, 48)
                        : RGB(32, 32, 32),
              RGB(95, 99, 104), RGB(138, 180, 248)};
    case Look::kLight:
      if (!enabled)
        return {RGB(241, 243, 244), RGB(241, 243, 244), RGB(158, 158, 158)};
      if (primary) {
        const COLORREF fill = pressed   ? RGB(15, 61, 128)
                              : hovered ? RGB(21, 87, 176)
                                        : RGB(26, 115, 232);
        return {fill, fill, RGB(255, 255, 255)};
      }
      return {pressed   ? RGB(237, 243, 253)
              : hovered ? RGB(246, 249, 254)
                        : RGB(255, 255, 255),
              hovered ? RGB(26, 115, 232) : RGB(218, 220, 224),
              RGB(26, 115, 232)};
  }
  return {};
}

// Used for the enlarged and the plain size alike, so the caller scales the diameter and the pen
// too. PS_INSIDEFRAME keeps a wide outline within the rectangle; a centred one would be cut off at
// the bitmap's edge.
void DrawPill(HDC dc,
              int width,
              int height,
              int diameter,
              int pen_width,
              const PillColors& colors) {
  Selection brush(dc, ::CreateSolidBrush(colors.fill), true);
  Selection pen(dc, ::CreatePen(PS_INSIDEFRAME, pen_width, colors.border),
                true);
  ::RoundRect(dc, 0, 0, width, height, diameter, diameter);
}

}  // namespace

// Works from back to front: parent background, pill, focus ring, text, then one copy to the
// target. Ring and text come after the shrinking, so they are drawn at their real size and stay
// sharp.
void PillButton::PaintTo(HDC target) {
  HWND window = hwnd();
  RECT client = {};
  ::GetClientRect(window, &client);
  const int width = client.right - client.left;
  const int height = client.bottom - client.top;
  if (width <= 0 || height <= 0)
    return;
  Canvas canvas(target, width, height);
  if (!canvas.ok())
    return;
  PaintParentBackground(window, canvas.dc());

  const bool enabled = ::IsWindowEnabled(window) != FALSE;
  const LRESULT state = ::SendMessageW(window, BM_GETSTATE, 0, 0);
  const bool pressed = (state & BST_PUSHED) != 0;
  const bool focused = ::GetFocus() == window || (state & BST_FOCUS) != 0;
  // The button type is a number in the low style bits, not a flag, so it is masked out and
  // compared as a whole.
  const bool is_default = (::GetWindowLongPtrW(window, GWL_STYLE) &
                           BS_TYPEMASK) == BS_DEFPUSHBUTTON;
  const PillColors colors =
      ChoosePillColors(CurrentLook(), enabled, pressed, hovered_, focused,
                       is_default, is_primary_);
  const int line = std::max(1, Scale(1, Dpi(window)));

  Canvas big(target, 4 * width, 4 * height);
  // The parent's background is enlarged into the big canvas first, so the corners outside the pill
  // blend into it when everything is shrunk. An 80 by 32 button is drawn at 320 by 128. Without
  // the big canvas the pill is still drawn, with unsmoothed edges.
  if (big.ok()) {
    ::SetStretchBltMode(big.dc(), COLORONCOLOR);
    ::StretchBlt(big.dc(), 0, 0, 4 * width, 4 * height, canvas.dc(), 0, 0,
                 width, height, SRCCOPY);
    DrawPill(big.dc(), 4 * width, 4 * height, 4 * height, 4 * line, colors);
    ::SetStretchBltMode(canvas.dc(), HALFTONE);
    ::SetBrushOrgEx(canvas.dc(), 0, 0, nullptr);
    ::StretchBlt(canvas.dc(), 0, 0, width, height, big.dc(), 0, 0, 4 * width,
                 4 * height, SRCCOPY);
  } else {
    DrawPill(canvas.dc(), width, height, height, line, colors);
  }

  if (::GetFocus() == window && enabled) {
    Selection pen(canvas.dc(), ::CreatePen(PS_DOT, 1, colors.text), true);
    Selection brush(canvas.dc(), ::GetStockObject(HOLLOW_BRUSH), false);
    ::SetBkMode(canvas.dc(), TRANSPARENT);
    ::RoundRect(canvas.dc(), 2, 2, width - 2, height - 2, height - 4,
                height - 4);
  }

  // Room for 256 characters and the terminator; a longer caption is cut off.
  wchar_t text[257] = {};
  const int length = ::GetWindowTextW(window, text, 257);
  if (length > 0) {
    HFONT font =
        reinterpret_cast<HFONT>(::SendMessageW(window, WM_GETFONT, 0, 0));
    // The font belongs to whoever set it on the button, so it isn't owned here. When none was set
    // the handle is null and the DC keeps its default font.
    Selection selected_font(canvas.dc(), font, false);
    ::SetTextColor(canvas.dc(), colors.text);
    ::SetBkMode(canvas.dc(), TRANSPARENT);
    RECT text_rect = client;
    ::DrawTextW(canvas.dc(), text, length, &text_rect,
                DT_SINGLELINE | DT_VCENTER | DT_CENTER);
  }
  ::BitBlt(target, 0, 0, width, height, canvas.dc(), 0, 0, SRCCOPY);
}

// Dialog colours.

DialogColors::DialogColors()
    : background_brush_(::CreateSolidBrush(background_color_)) {}

DialogColors::~DialogColors() = default;

// Reset replaces the previous brush. Nothing is repainted here: the new colours appear when the
// dialog and its controls next ask for them, and in the light look alone.
void SetDialogColors(DialogColors* colors,
                     COLORREF text_color,
                     COLORREF background_color) {
  colors->text_color_ = text_color;
  colors->background_color_ = background_color;
  colors->background_brush_.Reset(::CreateSolidBrush(background_color));
}

// Answers the requests Windows sends before a dialog, static control or button is painted: text
// colours go into the DC, the background brush into result. The brush stays owned by this object
// or the system, so this object must outlive the windows it colours.
bool DialogColors::ProcessWindowMessage(HWND window,
                                        UINT message,
                                        WPARAM wparam,
                                        LPARAM lparam,
                                        LRESULT& result,
                                        DWORD map_id) {
  if (message != WM_CTLCOLORBTN && message != WM_CTLCOLORDLG &&
      message != WM_CTLCOLORSTATIC) {
    return false;
  }
  HDC dc = reinterpret_cast<HDC>(wparam);
  const bool button = message == WM_CTLCOLORBTN;
  HBRUSH brush = nullptr;
  switch (CurrentLook()) {
    case Look::kHighContrast: {
      const int background = button ? COLOR_BTNFACE : COLOR_WINDOW;
      ::SetTextColor(dc,
                     ::GetSysColor(button ? COLOR_BTNTEXT : COLOR_WINDOWTEXT));
      ::SetBkColor(dc, ::GetSysColor(background));
      brush = ::GetSysColorBrush(background);
      break;
    }
    case Look::kDark:
      // The dark brush is made at the first request and then kept, since creating one for each
      // request would leave brushes that nobody frees.
      if (!dark_brush_.IsValid())
        dark_brush_.Reset(::CreateSolidBrush(kDarkBackground));
      ::SetTextColor(dc, button ? RGB(168, 199, 250) : RGB(255, 255, 255));
      ::SetBkColor(dc, kDarkBackground);
      brush = dark_brush_.Get();
      break;
    case Look::kLight:
      ::SetTextColor(dc, text_color_);
      ::SetBkColor(dc, background_color_);
      // The null brush paints nothing behind a button, so what the parent painted there stays
      // visible; dialogs and static controls get the solid background.
      brush = button ? static_cast<HBRUSH>(::GetStockObject(NULL_BRUSH))
                     : background_brush_.Get();
      break;
  }
  result = reinterpret_cast<LRESULT>(brush);
  return true;
}

}  // namespace updater::ui
