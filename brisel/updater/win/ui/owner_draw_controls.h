// The owner-drawn look of the classic progress dialog: its caption bar with
// close and minimize buttons, the flat progress bar, the rounded push
// buttons and the dialog's text and background colours. Every control
// follows high contrast first, then dark mode, then the light look.
#ifndef BRISEL_UPDATER_WIN_UI_OWNER_DRAW_CONTROLS_H_
#define BRISEL_UPDATER_WIN_UI_OWNER_DRAW_CONTROLS_H_

#include <windows.h>

#include <string>

#include "base/win/owned_gdi_handle.h"
#include "brisel/updater/win/ui/ui.h"
#include "ui/gfx/win/message_map.h"
#include "ui/gfx/win/window_impl.h"

namespace updater::ui {

// Lets `child`'s parent paint its background into `dc`, which draws on
// `child`; nothing for a window without a parent.
void PaintParentBackground(HWND child, HDC dc);

// A close or minimize button of the caption bar, with its tooltip.
class CaptionButton : public SubclassedControl {
 public:
  explicit CaptionButton(std::wstring tooltip_text);
  ~CaptionButton() override;

  bool ProcessWindowMessage(HWND window,
                            UINT message,
                            WPARAM wparam,
                            LPARAM lparam,
                            LRESULT& result,
                            DWORD map_id) override;
  // The glyph for a `width` × `height` box at the origin; null when either
  // is outside 1 to 32767.
  virtual HRGN GetButtonRegion(int width, int height) const = 0;

  const std::wstring& tooltip_text() const { return tooltip_text_; }
  HWND tooltip() const { return tooltip_; }
  bool hovered() const { return hovered_; }
  HBRUSH glyph_brush() const { return glyph_brush_.Get(); }

 private:
  friend HWND CreateCaptionButton(CaptionButton*, HWND, const RECT&, int);

  const std::wstring tooltip_text_;
  base::win::OwnedBrush glyph_brush_;
  HWND tooltip_ = nullptr;
  bool hovered_ = false;
  bool tracking_ = false;
};

class CloseCaptionButton : public CaptionButton {
 public:
  CloseCaptionButton();
  HRGN GetButtonRegion(int width, int height) const override;
};

class MinimizeCaptionButton : public CaptionButton {
 public:
  MinimizeCaptionButton();
  HRGN GetButtonRegion(int width, int height) const override;
};

// Creates the owner-drawn button and its tooltip over `parent`; a failure
// ends the process.
HWND CreateCaptionButton(CaptionButton* button,
                         HWND parent,
                         const RECT& rect,
                         int control_id);

// Paints one caption button for WM_DRAWITEM.
void DrawCaptionButton(CaptionButton* button, const DRAWITEMSTRUCT& item);

// The caption bar of a dialog without a system caption: its buttons, and
// dragging the dialog by the bar.
class CaptionBar : public gfx::WindowImpl {
 public:
  static constexpr int kMinimizeId = 3;
  static constexpr int kCloseId = 1;

  CaptionBar();
  ~CaptionBar() override;

  bool ProcessWindowMessage(HWND window,
                            UINT message,
                            WPARAM wparam,
                            LPARAM lparam,
                            LRESULT& result,
                            DWORD map_id) override;

  // Shows, enables and places the buttons as the parent's system menu says.
  void Layout();

  CloseCaptionButton& close_button() { return close_button_; }
  MinimizeCaptionButton& minimize_button() { return minimize_button_; }

 private:
  POINT drag_point_ = {-1, -1};
  CloseCaptionButton close_button_;
  MinimizeCaptionButton minimize_button_;
};

// Creates `bar` across the top of `dialog`, as high as `marker`'s client
// area. The dialog must have neither DS_MODALFRAME nor WS_BORDER.
void CreateCaptionBar(CaptionBar* bar, HWND dialog, HWND marker);
// Sizes the bar again and lays out its buttons (after a change of the
// system menu or of the DPI).
void RelayoutCaptionBar(CaptionBar* bar, HWND dialog, HWND marker);

// A flat, rounded progress bar over a progress bar control, driven by the
// standard progress bar messages.
class FlatProgressBar : public SubclassedControl {
 public:
  static constexpr UINT_PTR kMarqueeTimerId = 111;

  FlatProgressBar();
  ~FlatProgressBar() override;

  bool ProcessWindowMessage(HWND window,
                            UINT message,
                            WPARAM wparam,
                            LPARAM lparam,
                            LRESULT& result,
                            DWORD map_id) override;

  // Draws the control as it looks now into `target`, at the origin.
  void PaintTo(HDC target);

  int position() const { return position_; }
  bool marquee_running() const { return marquee_running_; }

 private:
  void Redraw();

  bool marquee_running_ = false;
  int position_ = 0;
  COLORREF bar_color_ = RGB(1, 87, 222);
  COLORREF background_color_ = RGB(225, 227, 225);
};

// A push button drawn as a pill, primary (filled) or secondary (outlined).
class PillButton : public SubclassedControl {
 public:
  PillButton();
  ~PillButton() override;

  bool ProcessWindowMessage(HWND window,
                            UINT message,
                            WPARAM wparam,
                            LPARAM lparam,
                            LRESULT& result,
                            DWORD map_id) override;

  // Draws the button as it looks now into `target`, at the origin.
  void PaintTo(HDC target);

  bool is_primary() const { return is_primary_; }
  bool hovered() const { return hovered_; }

 private:
  friend void SetPrimary(PillButton*, bool);

  bool hovered_ = false;
  bool tracking_ = false;
  bool is_primary_ = true;
};

void SetPrimary(PillButton* button, bool is_primary);

// The text and background colours of a dialog and its static texts and
// buttons (WM_CTLCOLORBTN, WM_CTLCOLORDLG, WM_CTLCOLORSTATIC).
class DialogColors : public gfx::MessageMap {
 public:
  DialogColors();
  ~DialogColors() override;

  bool ProcessWindowMessage(HWND window,
                            UINT message,
                            WPARAM wparam,
                            LPARAM lparam,
                            LRESULT& result,
                            DWORD map_id) override;

  COLORREF text_color() const { return text_color_; }
  COLORREF background_color() const { return background_color_; }
  HBRUSH background_brush() const { return background_brush_.Get(); }

 private:
  friend void SetDialogColors(DialogColors*, COLORREF, COLORREF);

  COLORREF text_color_ = RGB(0, 0, 0);
  COLORREF background_color_ = RGB(255, 255, 255);
  base::win::OwnedBrush background_brush_;
  base::win::OwnedBrush dark_brush_;
};

void SetDialogColors(DialogColors* colors,
                     COLORREF text_color,
                     COLORREF background_color);

}  // namespace updater::ui

#endif  // BRISEL_UPDATER_WIN_UI_OWNER_DRAW_CONTROLS_H_
