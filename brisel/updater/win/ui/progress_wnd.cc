/*
 * Runs the installer's progress dialog from creation to close, in three layers: the frame with its
 * fonts, icon and closing rules, the completion page with its texts and buttons, and the progress
 * window with its states, restart offers and painting. Calls from the install mode set state_,
 * change the texts and apply that state's column of kControlTable. Window messages reach the
 * progress window first, and what it does not handle goes down to its base classes.
 * InitializeWindow has to succeed before the calls show anything. Once OnComplete has marked the
 * frame complete, destroying the window calls ExitUi.
 */
#include "brisel/updater/win/ui/progress_wnd.h"

#include <commctrl.h>
#include <uxtheme.h>

#include <algorithm>
#include <utility>

#include "base/check.h"
#include "base/debug/dump_without_crashing.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/strings/string_util.h"
#include "base/strings/utf_string_conversions.h"
#include "base/time/time.h"
#include "brisel/updater/tag/tag_args.h"
#include "brisel/updater/win/ui/l10n_util.h"
#include "brisel/updater/win/ui/message_ids.h"
#include "brisel/updater/win/ui/png_bitmap.h"
#include "brisel/updater/win/ui/ui_util.h"

namespace updater::ui {
namespace {

constexpr int kMarqueeMilliseconds = 15;
constexpr UINT_PTR kPictureSubclassId = 1;

// The search goes on after the inserted text, so replacing "\n" by "\r\n" does not find its own
// newline again. `from` must not be empty, because an empty string matches everywhere and the loop
// would not end.
void ReplaceAll(std::wstring& text,
                std::wstring_view from,
                std::wstring_view to) {
  for (size_t at = text.find(from); at != std::wstring::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Falls back to 96, the DPI of an unscaled display, for a null window or when the system reports
// 0, so that callers can scale by the result without a test.
int WindowDpi(HWND window) {
  const UINT dpi = window ? ::GetDpiForWindow(window) : 0;
  return dpi ? static_cast<int>(dpi) : 96;
}

// A negative height asks for the character height without internal leading. There are 72 points to
// the inch: 10 points at 96 pixels per inch give -13, at 144 they give -20.
HFONT MakeFont(int points, int weight, int pixels_per_inch) {
  return ::CreateFontW(-::MulDiv(points, pixels_per_inch, 72), 0, 0, 0, weight,
                       FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                       CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH,
                       L"Segoe UI");
}

// The argument points to a pair on the caller's stack, which is sound because EnumChildWindows
// returns only after the last callback. Returning TRUE keeps the enumeration going.
BOOL CALLBACK SetFontOnChild(HWND child, LPARAM font_and_redraw) {
  const auto* args =
      reinterpret_cast<const std::pair<HFONT, BOOL>*>(font_and_redraw);
  ::SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(args->first),
                 args->second);
  return TRUE;
}

BOOL CALLBACK HideChild(HWND child, LPARAM) {
  ::ShowWindow(child, SW_HIDE);
  return TRUE;
}

BOOL CALLBACK UnthemeFlatChild(HWND child, LPARAM) {
  if (::GetWindowLongPtrW(child, GWL_STYLE) & 0x8000)
    ::SetWindowTheme(child, L"", L"");
  return TRUE;
}

// RDW_UPDATENOW makes the window and its children paint before this returns, instead of when the
// queue runs empty.
void RedrawAll(HWND window) {
  ::RedrawWindow(window, nullptr, nullptr,
                 RDW_ERASE | RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
}

// Pictures draw nothing over the dark or high-contrast background when they
// hold no image.
LRESULT CALLBACK PictureProc(HWND window,
                             UINT message,
                             WPARAM wparam,
                             LPARAM lparam,
                             UINT_PTR subclass_id,
                             DWORD_PTR) {
  // The subclass has to come off before the control is gone. The message is still passed on, so
  // that the control can finish its own cleanup.
  if (message == WM_NCDESTROY) {
    ::RemoveWindowSubclass(window, &PictureProc, subclass_id);
    return ::DefSubclassProc(window, message, wparam, lparam);
  }
  if (IsHighContrastOn() || IsDarkModeEnabled()) {
    // Claims the erasing as done, which leaves the parent's background in place behind the
    // picture.
    if (message == WM_ERASEBKGND)
      return 1;
    // Without an image there is nothing to draw, but the update region must still be validated, or
    // Windows would keep sending WM_PAINT.
    if (message == WM_PAINT &&
        !::SendMessageW(window, STM_GETIMAGE, IMAGE_BITMAP, 0)) {
      ::ValidateRect(window, nullptr);
      return 0;
    }
  }
  return ::DefSubclassProc(window, message, wparam, lparam);
}

// One digit per flag, as the control table lists them: ignore, visible,
// enabled, button, default.
constexpr ControlState S(const char (&digits)[6]) {
  // The array reference of size 6 takes exactly five digits and the terminator, so a literal of
  // another length does not compile. "01100" reads as visible and enabled, but neither a button
  // nor the default.
  return {digits[0] == '1', digits[1] == '1', digits[2] == '1',
          digits[3] == '1', digits[4] == '1'};
}

// The states are indexed by the value of state_, so the columns must stay in the order of the
// ProgressState values. A new state needs a column in each row and a larger array.
struct ControlRow {
  int id;
  ControlState states[13];
};

// Counted from 0, columns 7 and 8 show the close button as the default, while columns 9 to 11 hide
// it and make the restart-now button the default. No column has two default buttons.
constexpr ControlRow kControlTable[] = {
    {kProgressBar,
     {S("01000"), S("01000"), S("01000"), S("01000"), S("01000"), S("01000"),
      S("00000"), S("00000"), S("00000"), S("00000"), S("00000"), S("00000"),
      S("00000")}},
    {kSideText,
     {S("00000"), S("00000"), S("00000"), S("00100"), S("00000"), S("00000"),
      S("00100"), S("00000"), S("00000"), S("00000"), S("00000"), S("00000"),
      S("00000")}},
    {kSecondText,
     {S("00000"), S("00000"), S("00000"), S("00100"), S("00000"), S("00000"),
      S("00000"), S("00000"), S("00000"), S("00000"), S("00000"), S("00000"),
      S("00000")}},
    {kStatusText,
     {S("01100"), S("01100"), S("01100"), S("01100"), S("01100"), S("01100"),
      S("01100"), S("00000"), S("00000"), S("00000"), S("00000"), S("00000"),
      S("00000")}},
    {kCompletionText,
     {S("00000"), S("00000"), S("00000"), S("00000"), S("00000"), S("00000"),
      S("00000"), S("01100"), S("00000"), S("01100"), S("01100"), S("01100"),
      S("00000")}},
    {kErrorText,
     {S("00000"), S("00000"), S("00000"), S("00000"), S("00000"), S("00000"),
      S("00000"), S("00000"), S("01100"), S("00000"), S("00000"), S("00000"),
      S("00000")}},
    {kErrorPicture,
     {S("00000"), S("00000"), S("00000"), S("00000"), S("00000"), S("00000"),
      S("00000"), S("00000"), S("01100"), S("00000"), S("00000"), S("00000"),
      S("00000")}},
    {kHelpButton,
     {S("00010"), S("00010"), S("00010"), S("00010"), S("00010"), S("00010"),
      S("00010"), S("00010"), S("01110"), S("00010"), S("00010"), S("00010"),
      S("00010")}},
    {kRestartNowButton,
     {S("00010"), S("00010"), S("00010"), S("00010"), S("00010"), S("00010"),
      S("00010"), S("00010"), S("00010"), S("01111"), S("01111"), S("01111"),
      S("00010")}},
    {kRestartLaterButton,
     {S("00010"), S("00010"), S("00010"), S("00010"), S("00010"), S("00010"),
      S("00010"), S("00010"), S("00010"), S("01110"), S("01110"), S("01110"),
      S("00010")}},
    {kCloseButton,
     {S("00010"), S("00010"), S("00010"), S("00010"), S("00010"), S("00010"),
      S("00010"), S("01111"), S("01111"), S("00010"), S("00010"), S("00010"),
      S("00010")}},
    {kAppLogo,
     {S("01000"), S("01000"), S("01000"), S("01000"), S("01000"), S("01000"),
      S("01000"), S("01000"), S("00000"), S("01000"), S("01000"), S("01000"),
      S("01000")}},
};

}  // namespace

// DialogWindow.

DialogWindow::DialogWindow(UiMessagePump* pump, HWND parent, int dialog_id)
    : pump_(pump),
      parent_(parent),
      dialog_id_(dialog_id),
      language_(base::ConvertUTF8ToWide(tagging::GetTagLanguage())) {
  // InitializeWindow and WM_NCDESTROY use the pump without testing it.
  CHECK(pump_);
}

DialogWindow::~DialogWindow() {
  // The window must go before its object.
  CHECK(!hwnd() || !::IsWindow(hwnd()));
}

// The pump offers messages here before dispatching them. IsDialogMessageW handles dialog keys such
// as Tab, Enter and Esc; true means that the message has been processed and must not be dispatched
// again.
bool DialogWindow::PreTranslateMessage(MSG* message) {
  return hwnd() && ::IsDialogMessageW(hwnd(), message);
}

// The filter is registered only after the window has been created, and WM_NCDESTROY takes it out
// again. The object therefore has to outlive its window.
HRESULT DialogWindow::InitializeWindow() {
  if (!CreateDialogFromResource(this, dialog_id_, parent_)) {
    VLOG(1) << "Failed to create the window";
    return E_FAIL;
  }
  pump_->RegisterDialogFilter(this);
  return S_OK;
}

// Does nothing for a window that is already visible, so a second call does not move it back to the
// center. Windows may refuse the foreground to a process; that is only logged and the window stays
// shown.
void DialogWindow::Show() {
  HWND window = hwnd();
  if (!window || !::IsWindow(window) || ::IsWindowVisible(window))
    return;
  CenterWindow(window, nullptr);
  ::ShowWindow(window, SW_SHOWNORMAL);
  if (!::SetForegroundWindow(window))
    PLOG(WARNING) << "Show"
                  << ": ::SetForegroundWindow failed";
}

// Destroying the window runs its WM_NCDESTROY handling, ExitUi included, before this returns.
HRESULT DialogWindow::CloseWindow() {
  if (DestroyWindowIfAlive(hwnd()))
    return S_OK;
  // The last error may be 0 even though the call failed. HRESULT_FROM_WIN32(0) would be S_OK, so
  // E_FAIL is returned in that case.
  const DWORD error = ::GetLastError();
  return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
}

// Runs once during initialization and again on each DPI change. The members own the fonts, because
// WM_SETFONT does not hand ownership to the control.
void DialogWindow::CreateFonts(int pixels_per_inch, bool redraw) {
  default_font_.Reset(MakeFont(10, FW_NORMAL, pixels_per_inch));
  status_font_.Reset(MakeFont(18, FW_MEDIUM, pixels_per_inch));
  text_font_.Reset(MakeFont(16, FW_NORMAL, pixels_per_inch));
  HWND window = hwnd();
  // The default font goes to all children first, and the status and text controls then get their
  // larger ones. In the reverse order the enumeration would overwrite them.
  std::pair<HFONT, BOOL> args(default_font_.Get(), redraw);
  ::EnumChildWindows(window, &SetFontOnChild, reinterpret_cast<LPARAM>(&args));
  ::SendDlgItemMessageW(window, kStatusText, WM_SETFONT,
                        reinterpret_cast<WPARAM>(status_font_.Get()), redraw);
  for (int id : {kSecondText, kCompletionText, kErrorText}) {
    ::SendDlgItemMessageW(window, id, WM_SETFONT,
                          reinterpret_cast<WPARAM>(text_font_.Get()), redraw);
  }
}

// Needs the child controls to exist, so it is called from WM_INITDIALOG and not before. The title
// falls back to the localized product name when no bundle name has been set.
void DialogWindow::InitializeDialog() {
  HWND window = hwnd();
  const std::wstring product =
      bundle_name_.empty() ? GetLocalizedString(kMsgProductName, language_)
                           : bundle_name_;
  ::SetWindowTextW(window, GetLocalizedStringFormatted(kMsgInstallerTitle,
                                                       product, language_)
                               .c_str());
  CenterWindow(window, nullptr);
  HICON icon = nullptr;
  // The icon is kept in a member because the window goes on using the handle after this method
  // returns.
  if (SUCCEEDED(SetWindowIcon(window, kWindowIconId, &icon)))
    icon_.Reset(icon);

  if (HMENU menu = ::GetSystemMenu(window, FALSE))
    ::EnableMenuItem(menu, SC_MAXIMIZE, MF_BYCOMMAND | MF_GRAYED);
  else
    VLOG(2) << "Failed to find system menu";

  SubclassControlWindow(&progress_bar_, ::GetDlgItem(window, kProgressBar));

  // The first fonts follow the screen's resolution; later ones take theirs from WM_DPICHANGED.
  HDC screen = ::GetDC(nullptr);
  const int pixels_per_inch = ::GetDeviceCaps(screen, LOGPIXELSY);
  ::ReleaseDC(nullptr, screen);
  CreateFonts(pixels_per_inch, false);

  CreateCaptionBar(&caption_bar_, window, ::GetDlgItem(window, kMarkerControl));
  SetDialogColors(&colors_, RGB(41, 41, 41), RGB(251, 251, 251));
  ::EnumChildWindows(window, &UnthemeFlatChild, 0);
}

// Moves the frame from running to finished and may be called again, since it only sets the same
// flags. False means there is no window left to show a result in, and callers must then stop.
bool DialogWindow::CompleteFrame() {
  HWND window = hwnd();
  if (!window || !::IsWindow(window)) {
    // A window destroyed before completion did not call ExitUi in WM_NCDESTROY, as is_complete_
    // was still false. It is called here instead, or the user-interface loop would go on without a
    // window.
    if (events_)
      events_->ExitUi();
    return false;
  }
  // From here on, WM_NCDESTROY ends the user-interface loop.
  is_complete_ = true;
  is_close_enabled_ = true;
  if (HMENU menu = ::GetSystemMenu(window, FALSE)) {
    ::EnableMenuItem(menu, SC_CLOSE, MF_BYCOMMAND | MF_ENABLED);
    RelayoutCaptionBar(&caption_bar_, window,
                       ::GetDlgItem(window, kMarkerControl));
  } else {
    VLOG(2) << "Failed to find system menu";
  }
  return true;
}

// True means the message is handled and `result` is its answer; false leaves it to further
// processing. The derived classes call this for what they do not handle themselves.
bool DialogWindow::ProcessWindowMessage(HWND window,
                                        UINT message,
                                        WPARAM wparam,
                                        LPARAM lparam,
                                        LRESULT& result,
                                        DWORD map_id) {
  switch (message) {
    case WM_CLOSE:
      // The derived class decides whether this closes the window or only asks for a cancellation.
      MaybeCloseWindow();
      result = 0;
      return true;
    case WM_COMMAND:
      // IsDialogMessageW turns the Esc key into this command, so it has to obey the same closing
      // rule as the close button of the frame.
      if (LOWORD(wparam) == IDCANCEL) {
        if (is_close_enabled_)
          MaybeCloseWindow();
        result = 0;
        return true;
      }
      break;
    case WM_NCDESTROY:
      // The pump must not keep a pointer to a dialog whose window is gone.
      pump_->UnregisterDialogFilter(this);
      if (is_complete_ && events_)
        events_->ExitUi();
      // Not marked as handled, so that the remaining cleanup for this message still takes place.
      return false;
    case WM_DPICHANGED: {
      // Windows passes the rectangle that suits the new DPI, and the high word of wparam holds the
      // vertical DPI. The window is resized first, so that the caption bar below is laid out for
      // the final width; the resize also sends WM_SIZE, which renews the rounded region.
      const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
      ::SetWindowPos(window, nullptr, suggested->left, suggested->top,
                     suggested->right - suggested->left,
                     suggested->bottom - suggested->top,
                     SWP_NOACTIVATE | SWP_NOZORDER);
      CreateFonts(HIWORD(wparam), true);
      RelayoutCaptionBar(&caption_bar_, window,
                         ::GetDlgItem(window, kMarkerControl));
      RedrawAll(window);
      result = 0;
      return true;
    }
    default:
      break;
  }
  return colors_.ProcessWindowMessage(window, message, wparam, lparam, result,
                                      map_id);
}

// CompletionDialog.

CompletionDialog::CompletionDialog(UiMessagePump* pump,
                                   HWND parent,
                                   int dialog_id,
                                   DWORD control_classes)
    : DialogWindow(pump, parent, dialog_id),
      control_classes_(control_classes | ICC_STANDARD_CLASSES) {}

// The control classes must be registered before the dialog is created, since a template that names
// an unknown class makes the creation fail.
HRESULT CompletionDialog::InitializeWindow() {
  const HRESULT hr = EnsureCommonControls(control_classes_);
  if (FAILED(hr))
    return hr;
  return DialogWindow::InitializeWindow();
}

// Fills in the result page. `text` must not be empty, and false means that the window is already
// gone. The help address is stored only for a failure.
bool CompletionDialog::ShowCompletionDialog(bool is_success,
                                            std::wstring text,
                                            const std::string& help_url) {
  if (!CompleteFrame())
    return false;
  HWND window = hwnd();
  ::SetDlgItemTextW(window, kCloseButton,
                    GetLocalizedString(kMsgClose, language_).c_str());
  CHECK(!text.empty());
  // Line ends are first reduced to "\n". The error branch then expands them to "\r\n"; without the
  // first step, an existing "\r\n" would become "\r\r\n".
  ReplaceAll(text, L"\r\n", L"\n");
  if (is_success) {
    ::SetDlgItemTextW(window, kCompletionText, text.c_str());
    SetControlState(window, kCompletionText, {false, true, true, false, false});
  } else {
    ReplaceAll(text, L"\n", L"\r\n");
    ::SetDlgItemTextW(window, kErrorText, text.c_str());
    if (!help_url.empty()) {
      // Kept in a member because the address is needed later, when the help button is clicked.
      help_url_ = help_url;
      ::SetDlgItemTextW(window, kHelpButton,
                        GetLocalizedString(kMsgHelp, language_).c_str());
    }
    SetControlState(window, kErrorText, {false, true, true, false, false});
    SetControlState(window, kErrorPicture, {false, true, false, false, false});
  }
  if (!help_url_.empty())
    SetControlState(window, kHelpButton, {false, true, true, true, false});
  SetControlState(window, kCloseButton, {false, true, true, true, true});
  return true;
}

bool CompletionDialog::ProcessWindowMessage(HWND window,
                                            UINT message,
                                            WPARAM wparam,
                                            LPARAM lparam,
                                            LRESULT& result,
                                            DWORD map_id) {
  // The close button is valid only on a completed window with an attached controller, which the
  // checks enforce. The help button leaves the window open.
  if (message == WM_COMMAND && HIWORD(wparam) == BN_CLICKED) {
    if (LOWORD(wparam) == kCloseButton) {
      CHECK(completion_events_);
      CHECK(CloseButtonAllowed());
      CHECK(is_complete_);
      CloseWindow();
      result = 0;
      return true;
    }
    if (LOWORD(wparam) == kHelpButton) {
      CHECK(completion_events_);
      completion_events_->LaunchUrl(help_url_);
      result = 0;
      return true;
    }
  }
  return DialogWindow::ProcessWindowMessage(window, message, wparam, lparam,
                                            result, map_id);
}

// ProgressWnd.

ProgressWnd::ProgressWnd(UiMessagePump* pump, HWND parent)
    : CompletionDialog(pump,
                       parent,
                       kProgressDialogId,
                       ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES) {}

// The window must be destroyed before the object. A survivor is reported here, with a day as the
// interval between reports, before the base destructor's CHECK on the same condition stops the
// program.
ProgressWnd::~ProgressWnd() {
  if (hwnd() && ::IsWindow(hwnd())) {
    base::debug::DumpWithoutCrashing(
        base::Location("~ProgressWnd", "brisel/updater/win/ui/progress_wnd.cc",
                       __LINE__),
        base::Days(1));
  }
  state_ = kStateEnd;
}

// Both base layers hold a reference to the same object: events_ serves closing, canceling and
// restarts, completion_events_ the buttons of the result page. The copy has to come before the
// move, which empties the argument.
void ProgressWnd::AttachInstallController(
    base::SharedRef<ProgressUiEvents> events) {
  events_ = events;
  completion_events_ = std::move(events);
}

// A range test, so it depends on the order of the ProgressState values; a state inserted between
// the two bounds is allowed as well.
bool ProgressWnd::CloseButtonAllowed() const {
  return state_ >= kStateCheckingForUpdate && state_ <= kStateCompleteError;
}

// Callers set state_ first. The CHECK keeps the value inside the columns of the table, which are
// indexed without another test.
void ProgressWnd::ApplyControlStates() {
  CHECK(state_ >= kStateInit && state_ <= kStateEnd);
  for (const ControlRow& row : kControlTable)
    SetControlState(hwnd(), row.id, row.states[state_]);
}

// Progress reports repeat the same text many times; leaving an unchanged control alone avoids
// flicker.
void ProgressWnd::SetControlTextIfChanged(int id, const std::wstring& text) {
  HWND control = ::GetDlgItem(hwnd(), id);
  if (!control)
    return;
  std::wstring current;
  GetDialogItemText(hwnd(), id, &current);
  if (current == text)
    return;
  // The static controls paint their text on a hollow brush, so the old letters would stay visible
  // under the new ones. The parent's area behind the control is therefore invalidated with
  // erasing, after its screen rectangle has been mapped to client coordinates as two points.
  RECT rect = {};
  ::GetWindowRect(control, &rect);
  ::MapWindowPoints(nullptr, hwnd(), reinterpret_cast<POINT*>(&rect), 2);
  ::InvalidateRect(hwnd(), &rect, TRUE);
  ::SetWindowTextW(control, text.c_str());
}

void ProgressWnd::SetStatusText(uint32_t message_id) {
  SetControlTextIfChanged(kStatusText,
                          GetLocalizedString(message_id, language_));
}

// PBM_SETMARQUEE works only on a bar with the PBS_MARQUEE style, so the style is changed before
// the message is sent.
void ProgressWnd::SetMarquee(bool on) {
  HWND bar = ::GetDlgItem(hwnd(), kProgressBar);
  const LONG_PTR style = ::GetWindowLongPtrW(bar, GWL_STYLE);
  ::SetWindowLongPtrW(bar, GWL_STYLE,
                      on ? style | PBS_MARQUEE : style & ~PBS_MARQUEE);
  ::SendMessageW(bar, PBM_SETMARQUEE, on, kMarqueeMilliseconds);
}

void ProgressWnd::SwitchMarqueeOn() {
  SetMarquee(true);
}

void ProgressWnd::OnCheckingForUpdate() {
  // As in the other progress calls, a report that arrives after the window is gone is ignored.
  if (!hwnd() || !::IsWindow(hwnd()))
    return;
  state_ = kStateCheckingForUpdate;
  SetStatusText(kMsgConnecting);
  ApplyControlStates();
}

// This step has no state of its own; the window goes on showing what it showed before.
void ProgressWnd::OnUpdateAvailable(const std::string&,
                                    const std::wstring&,
                                    const std::wstring&) {}

void ProgressWnd::OnWaitingToDownload() {
  if (!hwnd() || !::IsWindow(hwnd()))
    return;
  state_ = kStateWaitingToDownload;
  SwitchMarqueeOn();
  // Clears the text of the previous step, which no longer applies while waiting.
  SetControlTextIfChanged(kStatusText, L"");
  ApplyControlStates();
}

void ProgressWnd::OnWaitingRetryDownload() {
  OnWaitingToDownload();
}

void ProgressWnd::OnDownloading(const std::string&,
                                const std::wstring&,
                                std::optional<base::TimeDelta> time_remaining,
                                int position) {
  if (!hwnd() || !::IsWindow(hwnd()))
    return;
  // The position is a percentage. 0 means that the amount is not known yet and shows the marquee;
  // 40 switches to a plain bar and sets it to 40.
  CHECK(position <= 100);
  state_ = kStateDownloading;
  // A requested cancellation goes before the other texts, or the next report would replace the
  // message that MaybeCloseWindow has set. The download counts as complete only when a remaining
  // time is given and comes to 0 whole seconds; with no estimate, the ordinary text is shown.
  if (is_canceled_)
    SetStatusText(kMsgCanceling);
  else if (time_remaining && time_remaining->InSeconds() == 0)
    SetStatusText(kMsgDownloadComplete);
  else
    SetStatusText(kMsgDownloading);
  // The marquee style has to be off before a position is set, as a marquee bar does not show one.
  SetMarquee(position == 0);
  if (position != 0) {
    ::SendDlgItemMessageW(hwnd(), kProgressBar, PBM_SETPOS,
                          static_cast<WPARAM>(position), 0);
  }
  ApplyControlStates();
}

void ProgressWnd::OnWaitingToInstall(const std::string&, const std::wstring&) {
  // A repeated report in the same state is dropped, which keeps the marquee from being started
  // again.
  if (!hwnd() || !::IsWindow(hwnd()) || state_ == kStateWaitingToInstall)
    return;
  state_ = kStateWaitingToInstall;
  SwitchMarqueeOn();
  SetStatusText(kMsgWaitingToInstall);
  ApplyControlStates();
}

void ProgressWnd::OnInstalling(const std::string&,
                               const std::wstring&,
                               std::optional<base::TimeDelta>,
                               int position) {
  if (!hwnd() || !::IsWindow(hwnd()))
    return;
  // The text and the controls change only on entry to the state. Later reports move just the bar,
  // so a canceling message set in the meantime stays.
  if (state_ != kStateInstalling) {
    state_ = kStateInstalling;
    SetStatusText(kMsgInstalling);
    ApplyControlStates();
  }
  // Positions of 0 or less show the marquee; from 1 upward the bar shows the value.
  SetMarquee(position < 1);
  if (position > 0) {
    ::SendDlgItemMessageW(hwnd(), kProgressBar, PBM_SETPOS,
                          static_cast<WPARAM>(position), 0);
  }
}

void ProgressWnd::OnPause() {
  if (!hwnd() || !::IsWindow(hwnd()))
    return;
  // Only the controls change; the status text keeps its last value.
  state_ = kStatePaused;
  ApplyControlStates();
}

// Gathers the addresses to open again after a browser restart, from applications with either of
// the two browser restart requests. It may run only once per window, and at least one application
// must supply an address; the checks enforce both.
void ProgressWnd::CollectPostInstallUrls(const InstallCompletionInfo& info) {
  CHECK(post_install_urls_.empty());
  for (const AppInstallOutcome& app : info.apps) {
    if ((app.code == kCompletionAskRestartAllBrowsers ||
         app.code == kCompletionAskRestartBrowser) &&
        !app.post_install_url.empty()) {
      post_install_urls_.push_back(app.post_install_url);
    }
  }
  CHECK(!post_install_urls_.empty());
}

// Sets only the state and the texts. The buttons become visible when OnComplete applies the
// control table at its end. `urls_from` is null for a computer restart, which has no addresses to
// open again.
void ProgressWnd::ShowRestartOffer(ProgressState state,
                                   uint32_t message_id,
                                   const InstallCompletionInfo* urls_from) {
  state_ = state;
  ::SetDlgItemTextW(hwnd(), kRestartNowButton,
                    GetLocalizedString(kMsgRestartNow, language_).c_str());
  ::SetDlgItemTextW(hwnd(), kRestartLaterButton,
                    GetLocalizedString(kMsgRestartLater, language_).c_str());
  ::SetDlgItemTextW(
      hwnd(), kCompletionText,
      GetLocalizedStringFormatted(message_id, bundle_name_, language_).c_str());
  if (urls_from)
    CollectPostInstallUrls(*urls_from);
}

// Turns the result into one final view. Branches that close the window return at once, and the
// others fall through to the control table below the switch.
void ProgressWnd::OnComplete(const InstallCompletionInfo& info) {
  if (!CompleteFrame())
    return;
  // Starting the commands may lead to the destruction of this object, so the weak reference is
  // tested before another member is touched.
  base::WeakRef<ProgressWnd> self = weak_factory_.GetWeakRef();
  const bool all_launched = LaunchPostInstallCommands(info);
  if (!self)
    return;

  CompletionCode code = info.code;
  // An overall success is refined by the applications: the code with the highest priority decides.
  // With kCompletionSuccess (rank 2) and kCompletionAskRestartBrowser (rank 6), the browser
  // restart is offered. With no applications there is nothing to report and the window closes.
  if (code == kCompletionSuccess) {
    if (info.apps.empty()) {
      state_ = kStateCompleteSuccess;
      CloseWindow();
      return;
    }
    code = info.apps.front().code;
    for (const AppInstallOutcome& app : info.apps) {
      if (CompletionCodePriority(app.code) > CompletionCodePriority(code))
        code = app.code;
    }
  } else {
    // The finer codes are valid only for single applications; as an overall result, just success,
    // error and finished are accepted.
    CHECK(code == kCompletionError || code == kCompletionFinished);
  }

  switch (code) {
    case kCompletionSuccess:
    case kCompletionLaunchCommand:
    case kCompletionFinished:
      state_ = kStateCompleteSuccess;
      ShowCompletionDialog(true, info.completion_text, info.help_url);
      break;
    case kCompletionCloseSilently:
      state_ = kStateCompleteSuccess;
      CloseWindow();
      return;
    case kCompletionError: {
      const bool all_canceled = std::all_of(
          info.apps.begin(), info.apps.end(),
          [](const AppInstallOutcome& app) { return app.is_canceled; });
      // When the user has canceled all the applications, there is no error to explain and the
      // window closes without a message.
      if (info.apps.empty() || all_canceled) {
        CloseWindow();
        return;
      }
      state_ = kStateCompleteError;
      // Joins the messages of the applications, one to a line, and skips empty ones: "A", "" and
      // "B" give "A\nB". If none has a message, the overall text is used.
      std::wstring text;
      for (const AppInstallOutcome& app : info.apps) {
        if (app.completion_message.empty())
          continue;
        if (!text.empty())
          text += L"\n";
        text += app.completion_message;
      }
      ShowCompletionDialog(false, text.empty() ? info.completion_text : text,
                           info.help_url);
      break;
    }
    case kCompletionAskRestartAllBrowsers:
      ShowRestartOffer(kStateCompleteRestartAllBrowsers, kMsgRestartBrowsers,
                       &info);
      break;
    case kCompletionAskRestartComputer:
      ShowRestartOffer(kStateCompleteReboot, kMsgRestartComputer, nullptr);
      break;
    case kCompletionAskRestartBrowser:
      ShowRestartOffer(kStateCompleteRestartBrowser, kMsgRestartBrowser, &info);
      break;
    case kCompletionNoticeRestartAllBrowsers:
    case kCompletionNoticeRestartComputer:
    case kCompletionNoticeRestartBrowser: {
      // A notice shows the same sentence as the matching offer but uses the success state, so the
      // user gets a close button and no restart buttons.
      const uint32_t message =
          code == kCompletionNoticeRestartAllBrowsers ? kMsgRestartBrowsers
          : code == kCompletionNoticeRestartComputer  ? kMsgRestartComputer
                                                      : kMsgRestartBrowser;
      state_ = kStateCompleteSuccess;
      ShowCompletionDialog(
          true, GetLocalizedStringFormatted(message, bundle_name_, language_),
          info.help_url);
      break;
    }
    case kCompletionLaunchCommandAndClose:
      state_ = kStateCompleteSuccess;
      // Closes only when all the commands have started; otherwise the window stays open with the
      // completion text.
      if (all_launched) {
        CloseWindow();
        return;
      }
      ShowCompletionDialog(true, info.completion_text, info.help_url);
      break;
  }
  // The result page may have found the window gone, so this is tested again. Applying the table
  // hides the progress bar and status text of the earlier state.
  if (hwnd() && ::IsWindow(hwnd()))
    ApplyControlStates();
}

// Closing has two meanings. In a completed state it destroys the window; before that it only asks
// the controller to stop, and the window stays until OnComplete arrives.
void ProgressWnd::MaybeCloseWindow() {
  if (!is_close_enabled_)
    return;
  if (state_ >= kStateCompleteSuccess && state_ <= kStateCompleteReboot) {
    CloseWindow();
    return;
  }
  SetStatusText(kMsgCanceling);
  if (!is_canceled_) {
    // Set before the call, so that another attempt to close, even from within DoCancel, does not
    // ask twice.
    is_canceled_ = true;
    if (events_)
      events_->DoCancel();
  }
}

// Decodes a picture on first use and keeps it for later paints. The cache owns the returned
// handle, which is valid until DropCachedBackgrounds. A failed load caches nothing: the caller
// gets null and the next paint tries again.
HBITMAP ProgressWnd::Background(bool dark) {
  base::win::OwnedBitmap& cached = dark ? dark_background_ : light_background_;
  if (!cached.IsValid()) {
    cached.Reset(LoadPngBitmap(::GetModuleHandleW(nullptr),
                               dark ? kDarkBackgroundId : kLightBackgroundId));
  }
  return cached.Get();
}

void ProgressWnd::DropCachedBackgrounds() {
  light_background_.Reset();
  dark_background_.Reset();
}

// Composes the background, picture or plain color first and border second, in a memory bitmap and
// copies it to the target in one step, so that no half-drawn stage is seen.
void ProgressWnd::PaintBackground(HDC target) {
  HWND window = hwnd();
  RECT client = {};
  ::GetClientRect(window, &client);
  const int width = client.right - client.left;
  const int height = client.bottom - client.top;
  if (width <= 0 || height <= 0)
    return;
  HDC dc = ::CreateCompatibleDC(target);
  HBITMAP picture = ::CreateCompatibleBitmap(target, width, height);
  if (!dc || !picture) {
    if (picture)
      ::DeleteObject(picture);
    if (dc)
      ::DeleteDC(dc);
    return;
  }
  // Remembered because a bitmap cannot be deleted while it is selected into a device context; it
  // is swapped back before the cleanup at the end.
  HGDIOBJ old_picture = ::SelectObject(dc, picture);

  // High contrast goes before dark mode and uses no picture, only the system colors.
  const bool high_contrast = IsHighContrastOn();
  const bool dark = !high_contrast && IsDarkModeEnabled();
  HBITMAP background = high_contrast ? nullptr : Background(dark);
  bool painted = false;
  if (background) {
    BITMAP info = {};
    HDC source = ::CreateCompatibleDC(target);
    if (source && ::GetObjectW(background, sizeof(info), &info)) {
      // HALFTONE averages pixels when the picture is scaled to the client area. Windows requires
      // the brush origin to be set again after choosing this mode.
      HGDIOBJ old = ::SelectObject(source, background);
      ::SetStretchBltMode(dc, HALFTONE);
      ::SetBrushOrgEx(dc, 0, 0, nullptr);
      painted = ::StretchBlt(dc, 0, 0, width, height, source, 0, 0,
                             info.bmWidth, info.bmHeight, SRCCOPY) != FALSE;
      ::SelectObject(source, old);
    }
    if (source)
      ::DeleteDC(source);
  }
  // Covers high contrast as well as a picture that could not be loaded or drawn, so the target
  // does not receive an uninitialized bitmap.
  if (!painted) {
    HBRUSH brush =
        ::CreateSolidBrush(high_contrast ? ::GetSysColor(COLOR_WINDOW)
                           : dark        ? RGB(32, 32, 32)
                                         : RGB(255, 255, 255));
    ::FillRect(dc, &client, brush);
    ::DeleteObject(brush);
  }

  // The border, framed on a copy and blended back faintly.
  const int dpi = WindowDpi(window);
  const int radius = ::MulDiv(11, dpi, 96);
  const int line = std::max(1, ::MulDiv(1, dpi, 96));
  HDC copy = ::CreateCompatibleDC(target);
  HBITMAP copy_bitmap = ::CreateCompatibleBitmap(target, width, height);
  if (copy && copy_bitmap) {
    // The copy starts with the same pixels as the composed picture. Blending it back therefore
    // changes only the pixels under the frame, since the others mix with themselves.
    HGDIOBJ old_copy = ::SelectObject(copy, copy_bitmap);
    ::BitBlt(copy, 0, 0, width, height, dc, 0, 0, SRCCOPY);
    // The last two arguments are the width and height of the corner ellipse, hence twice the
    // radius.
    HRGN region =
        ::CreateRoundRectRgn(0, 0, width, height, 2 * radius, 2 * radius);
    HBRUSH frame = ::CreateSolidBrush(
        high_contrast ? ::GetSysColor(COLOR_WINDOWTEXT) : RGB(60, 64, 67));
    ::FrameRgn(copy, region, frame, line, line);
    ::DeleteObject(frame);
    ::DeleteObject(region);
    // A constant alpha of 77 out of 255 lets about 30 percent of the border color through. In high
    // contrast, 255 draws it at full strength.
    BLENDFUNCTION blend = {AC_SRC_OVER, 0,
                           static_cast<BYTE>(high_contrast ? 255 : 77), 0};
    ::AlphaBlend(dc, 0, 0, width, height, copy, 0, 0, width, height, blend);
    ::SelectObject(copy, old_copy);
  }
  if (copy_bitmap)
    ::DeleteObject(copy_bitmap);
  if (copy)
    ::DeleteDC(copy);

  ::BitBlt(target, 0, 0, width, height, dc, 0, 0, SRCCOPY);
  ::SelectObject(dc, old_picture);
  ::DeleteObject(picture);
  ::DeleteDC(dc);
}

// Clips the window to its rounded client area, with the same radius as the painted border, so that
// the two edges meet.
void ProgressWnd::SetWindowRegion() {
  HWND window = hwnd();
  RECT client = {};
  ::GetClientRect(window, &client);
  if (client.right <= 0 || client.bottom <= 0)
    return;
  RECT bounds = {};
  ::GetWindowRect(window, &bounds);
  POINT origin = {0, 0};
  ::ClientToScreen(window, &origin);
  // A window region is measured from the window's corner, not from the client area. With the
  // window at (100, 100) and the client origin at (108, 131), it starts at (8, 31).
  const int left = origin.x - bounds.left;
  const int top = origin.y - bounds.top;
  // After a successful SetWindowRgn the system owns the region, which is why it is not deleted
  // here.
  const int radius = ::MulDiv(11, WindowDpi(window), 96);
  ::SetWindowRgn(
      window,
      ::CreateRoundRectRgn(left, top, left + client.right, top + client.bottom,
                           2 * radius, 2 * radius),
      TRUE);
}

void ProgressWnd::SetAppLogo(HBITMAP bitmap) {
  HWND window = hwnd();
  if (!window || !::IsWindow(window))
    return;
  // logo_ takes over the bitmap. Passing the handle it already holds must not reset it, or the
  // bitmap could be deleted while still in use.
  if (bitmap != logo_.Get())
    logo_.Reset(bitmap);
  // Null only releases the stored original; the control keeps the scaled copy it is showing.
  if (!bitmap)
    return;
  BITMAP info = {};
  if (!::GetObjectW(bitmap, sizeof(info), &info)) {
    VLOG(1) << "SetAppLogo"
            << " ::GetObject failed";
    return;
  }
  // The logo is drawn for 96 DPI: 100 pixels become 150 at 144 DPI.
  const int dpi = WindowDpi(window);
  const int width = ::MulDiv(info.bmWidth, dpi, 96);
  const int height = ::MulDiv(info.bmHeight, dpi, 96);
  if (width <= 0 || height <= 0) {
    VLOG(1) << "SetAppLogo"
            << " Invalid logo dimensions: " << width << "x" << height;
    return;
  }
  // The control gets a scaled copy of its own, so the original in logo_ can be replaced
  // independently.
  HANDLE scaled =
      ::CopyImage(bitmap, IMAGE_BITMAP, width, height, LR_DEFAULTCOLOR);
  // STM_SETIMAGE returns the image shown before. That one is no longer used by the control and has
  // to be deleted here, or each new logo would leave a bitmap behind.
  HANDLE replaced = reinterpret_cast<HANDLE>(
      ::SendDlgItemMessageW(window, kAppLogo, STM_SETIMAGE, IMAGE_BITMAP,
                            reinterpret_cast<LPARAM>(scaled)));
  if (replaced && replaced != scaled)
    ::DeleteObject(replaced);
}

bool ProgressWnd::ProcessWindowMessage(HWND window,
                                       UINT message,
                                       WPARAM wparam,
                                       LPARAM lparam,
                                       LRESULT& result,
                                       DWORD map_id) {
  switch (message) {
    // The children are hidden first and shown by ApplyControlStates at the end, once fonts, texts
    // and subclasses are in place, so no unfinished control appears.
    case WM_INITDIALOG: {
      ::EnumChildWindows(window, &HideChild, 0);
      InitializeDialog();
      SwitchMarqueeOn();
      SetStatusText(kMsgInitializing);
      for (int id : {kAppLogo, kErrorPicture}) {
        ::SetWindowSubclass(::GetDlgItem(window, id), &PictureProc,
                            kPictureSubclassId, 0);
      }
      const std::pair<PillButton*, int> pills[] = {
          {&restart_now_, kRestartNowButton},
          {&restart_later_, kRestartLaterButton},
          {&close_, kCloseButton},
          {&help_, kHelpButton}};
      for (const auto& [pill, id] : pills) {
        // The flag is set before the button is subclassed, so the pill has its final look from its
        // first paint.
        SetPrimary(pill, id == kRestartNowButton || id == kCloseButton);
        SubclassControlWindow(pill, ::GetDlgItem(window, id));
      }
      ApplyControlStates();
      SetWindowRegion();
      RedrawAll(window);
      // TRUE lets Windows choose the control that gets the initial focus.
      result = TRUE;
      return true;
    }
    case WM_SIZE:
      // The region does not follow the window's size by itself; without this, a resized window
      // would be clipped to its old shape.
      SetWindowRegion();
      break;
    case WM_ERASEBKGND:
      PaintBackground(reinterpret_cast<HDC>(wparam));
      // Tells Windows that the background is done, so that it is not erased again with the class
      // brush.
      result = 1;
      return true;
    case WM_SYSCOLORCHANGE:
      DropCachedBackgrounds();
      RedrawAll(window);
      break;
    case WM_SETTINGCHANGE:
      // lparam may be null, and otherwise names the setting that changed. "ImmersiveColorSet" is
      // sent when the system colors or the light and dark mode change, so other settings cause no
      // redraw.
      if (lparam && std::wstring_view(reinterpret_cast<const wchar_t*>(
                        lparam)) == L"ImmersiveColorSet") {
        DropCachedBackgrounds();
        RedrawAll(window);
      }
      break;
    // Text is drawn transparently on a hollow brush, so the painted background shows through the
    // controls. High contrast uses the solid window color instead, to keep the text readable.
    case WM_CTLCOLORSTATIC: {
      HDC dc = reinterpret_cast<HDC>(wparam);
      ::SetBkMode(dc, TRANSPARENT);
      if (IsHighContrastOn()) {
        ::SetTextColor(dc, ::GetSysColor(COLOR_WINDOWTEXT));
        ::SetBkColor(dc, ::GetSysColor(COLOR_WINDOW));
        result = reinterpret_cast<LRESULT>(::GetSysColorBrush(COLOR_WINDOW));
        return true;
      }
      if (IsDarkModeEnabled())
        ::SetTextColor(dc, RGB(255, 255, 255));
      else
        ::SetTextColor(dc, RGB(41, 41, 41));
      result = reinterpret_cast<LRESULT>(::GetStockObject(HOLLOW_BRUSH));
      return true;
    }
    // The bitmap arrives in wparam and passes to SetAppLogo on the thread of the window.
    case kSetAppLogoMessage:
      SetAppLogo(reinterpret_cast<HBITMAP>(wparam));
      result = 0;
      return true;
    case WM_COMMAND:
      // Other notifications go on to the base classes.
      if (HIWORD(wparam) != BN_CLICKED)
        break;
      if (LOWORD(wparam) == kRestartNowButton) {
        CHECK(events_);
        // A restart call may destroy this object, so the window is closed only if the weak
        // reference still holds.
        base::WeakRef<ProgressWnd> self = weak_factory_.GetWeakRef();
        switch (state_) {
          case kStateCompleteRestartBrowser:
            events_->RestartApplications(false, post_install_urls_);
            break;
          case kStateCompleteRestartAllBrowsers:
            events_->RestartApplications(true, post_install_urls_);
            break;
          case kStateCompleteReboot:
            events_->RebootMachine();
            break;
          default:
            // The control table shows this button only for the restart offers, so a click in
            // another state is a bug.
            CHECK(false);
        }
        if (self)
          CloseWindow();
        result = 0;
        return true;
      }
      // Declining closes the window without a call for a restart; ExitUi follows from its
      // destruction, as on the other ways out.
      if (LOWORD(wparam) == kRestartLaterButton) {
        CHECK(events_);
        CHECK(state_ >= kStateCompleteRestartBrowser &&
              state_ <= kStateCompleteReboot);
        CloseWindow();
        result = 0;
        return true;
      }
      break;
    default:
      break;
  }
  // Messages that left the switch by break, such as WM_SIZE, are still seen by the base classes.
  return CompletionDialog::ProcessWindowMessage(window, message, wparam, lparam,
                                                result, map_id);
}

}  // namespace updater::ui
