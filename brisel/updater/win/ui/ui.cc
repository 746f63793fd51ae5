/*
 * Ties Win32 dialogs and controls to C++ objects and offers helpers for their state, focus and
 * position. A dialog keeps its object's pointer in DWLP_USER and a subclassed control gets it as
 * subclass reference data; both procedures pass each message to the object's ProcessWindowMessage
 * and fall back to the default when it declines. The link ends at WM_NCDESTROY, after the object
 * has seen that message, so an object must outlive the handling of it. The windows hold bare
 * pointers and own nothing.
 */
#include "brisel/updater/win/ui/ui.h"

#include <commctrl.h>

#include "base/check.h"

// The image this code is linked into: its resources hold the dialogs.
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace updater::ui {
namespace {

// Messages whose answer a dialog procedure returns itself rather than
// through DWLP_MSGRESULT.
bool ReturnsResultDirectly(UINT message) {
  switch (message) {
    // The dialog manager reads the answers to these messages from the return value, such as the
    // brush for a WM_CTLCOLOR message.
    case WM_INITDIALOG:
    case WM_CTLCOLORMSGBOX:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSCROLLBAR:
    case WM_CTLCOLORSTATIC:
    case WM_COMPAREITEM:
    case WM_VKEYTOITEM:
    case WM_CHARTOITEM:
    case WM_QUERYDRAGICON:
      return true;
    default:
      return false;
  }
}

// The LPARAM points at the MSG on the stack of SendMessageToChildren, which is still valid because
// enumeration and sending are both synchronous. Returning TRUE keeps the enumeration going
// whatever the child answered.
BOOL CALLBACK SendToChild(HWND child, LPARAM message) {
  const MSG* msg = reinterpret_cast<const MSG*>(message);
  ::SendMessageW(child, msg->message, msg->wParam, msg->lParam);
  return TRUE;
}

}  // namespace

INT_PTR CALLBACK DialogProc(HWND dialog,
                            UINT message,
                            WPARAM wparam,
                            LPARAM lparam) {
  DialogImpl* object = nullptr;
  if (message == WM_INITDIALOG) {
    object = reinterpret_cast<DialogImpl*>(lparam);
    ::SetWindowLongPtrW(dialog, DWLP_USER, reinterpret_cast<LONG_PTR>(object));
    // Set before the map runs, so that a WM_INITDIALOG handler can already use hwnd().
    if (object)
      object->hwnd_ = dialog;
  } else {
    object =
        reinterpret_cast<DialogImpl*>(::GetWindowLongPtrW(dialog, DWLP_USER));
  }
  // Messages sent before WM_INITDIALOG, such as WM_SETFONT, find no pointer yet and get the
  // default handling.
  if (!object)
    return FALSE;

  LRESULT result = 0;
  const bool handled =
      object->ProcessWindowMessage(dialog, message, wparam, lparam, result, 0);
  // The last message of the window: both directions of the link are cut here, so that neither side
  // keeps a stale pointer. This touches the object after its map has run, so a handler must not
  // delete it.
  if (message == WM_NCDESTROY) {
    ::SetWindowLongPtrW(dialog, DWLP_USER, 0);
    object->hwnd_ = nullptr;
    return handled;
  }
  if (!handled)
    return FALSE;
  // For example, a WM_COMMAND answered with 42 stores 42 in DWLP_MSGRESULT and returns TRUE, while
  // a WM_CTLCOLORSTATIC answered with a brush returns the brush.
  if (ReturnsResultDirectly(message))
    return static_cast<INT_PTR>(result);
  ::SetWindowLongPtrW(dialog, DWLP_MSGRESULT, result);
  return TRUE;
}

HWND CreateDialogFromResource(DialogImpl* object, int dialog_id, HWND parent) {
  // The address of a module's DOS header is its instance handle, so this finds the right resources
  // in a DLL as well as in a program.
  return ::CreateDialogParamW(reinterpret_cast<HINSTANCE>(&__ImageBase),
                              MAKEINTRESOURCEW(dialog_id), parent, &DialogProc,
                              reinterpret_cast<LPARAM>(object));
}

SubclassedControl::SubclassedControl() = default;

SubclassedControl::~SubclassedControl() {
  // Without this the window would go on calling SubclassProc with a pointer to a destroyed object.
  if (hwnd_ && ::IsWindow(hwnd_))
    ::RemoveWindowSubclass(hwnd_, &SubclassProc, kSubclassId);
  hwnd_ = nullptr;
}

LRESULT CALLBACK SubclassProc(HWND control,
                              UINT message,
                              WPARAM wparam,
                              LPARAM lparam,
                              UINT_PTR subclass_id,
                              DWORD_PTR object_data) {
  auto* object = reinterpret_cast<SubclassedControl*>(object_data);
  if (!object)
    return ::DefSubclassProc(control, message, wparam, lparam);
  LRESULT result = 0;
  const bool handled =
      object->ProcessWindowMessage(control, message, wparam, lparam, result, 0);
  // The subclass has to be removed before the window is gone. The handle is cleared only after the
  // map and the default procedure have run, so a WM_NCDESTROY handler still sees hwnd().
  if (message == WM_NCDESTROY) {
    ::RemoveWindowSubclass(control, &SubclassProc, subclass_id);
    if (!handled)
      result = ::DefSubclassProc(control, message, wparam, lparam);
    object->hwnd_ = nullptr;
    return result;
  }
  return handled ? result : ::DefSubclassProc(control, message, wparam, lparam);
}

bool SubclassControlWindow(SubclassedControl* control, HWND window) {
  // An object remembers one window; a second attachment would overwrite the handle that the
  // destructor needs to detach from the first.
  CHECK(!control->hwnd_);
  if (!window || !::IsWindow(window))
    return false;
  if (!::SetWindowSubclass(window, &SubclassProc, kSubclassId,
                           reinterpret_cast<DWORD_PTR>(control))) {
    return false;
  }
  // Set only on success, so a refused control stays unattached and can be tried again.
  control->hwnd_ = window;
  return true;
}

bool DestroyWindowIfAlive(HWND window) {
  return window && ::IsWindow(window) && ::DestroyWindow(window);
}

void SetControlState(HWND dialog, int control_id, const ControlState& state) {
  if (state.is_ignore_entry)
    return;
  HWND control = ::GetDlgItem(dialog, control_id);
  CHECK(control);
  ::ShowWindow(control, state.is_visible ? SW_SHOW : SW_HIDE);
  ::EnableWindow(control, state.is_enabled);
  if (state.is_button && state.is_default) {
    // Comes after showing and enabling, since a hidden or disabled control cannot take the focus.
    FocusDialogControl(dialog, control);
    const LONG_PTR style = ::GetWindowLongPtrW(control, GWL_STYLE);
    if (style)
      ::SetWindowLongPtrW(control, GWL_STYLE, style | BS_DEFPUSHBUTTON);
  }
}

void FocusDialogControl(HWND dialog, HWND control) {
  // TRUE says that wParam is a window handle and not a direction to the next or previous control.
  if (dialog && control)
    ::SendMessageW(dialog, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(control),
                   TRUE);
}

void SendMessageToChildren(HWND window,
                           UINT message,
                           WPARAM wparam,
                           LPARAM lparam) {
  MSG msg = {};
  msg.message = message;
  msg.wParam = wparam;
  msg.lParam = lparam;
  ::EnumChildWindows(window, &SendToChild, reinterpret_cast<LPARAM>(&msg));
}

void CenterWindow(HWND window, HWND reference) {
  if (!window || !::IsWindow(window))
    return;
  RECT area = {};
  MONITORINFO monitor = {sizeof(monitor)};
  if (reference && ::IsWindow(reference) && ::GetWindowRect(reference, &area)) {
    // The reference window's own rectangle.
  } else if (HMONITOR nearest =
                 ::MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST);
             nearest && ::GetMonitorInfoW(nearest, &monitor)) {
    area = monitor.rcWork;
  } else {
    area = {0, 0, ::GetSystemMetrics(SM_CXSCREEN),
            ::GetSystemMetrics(SM_CYSCREEN)};
  }
  RECT bounds = {};
  if (!::GetWindowRect(window, &bounds))
    return;
  const int width = bounds.right - bounds.left;
  const int height = bounds.bottom - bounds.top;
  // Half of the spare width goes on each side: an area from 100 with width 401 and a window of
  // width 100 give 100 + 301 / 2 = 250. A window larger than the area gets a negative offset and
  // sticks out on both sides.
  const int left = area.left + (area.right - area.left - width) / 2;
  const int top = area.top + (area.bottom - area.top - height) / 2;
  ::SetWindowPos(window, nullptr, left, top, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

HRESULT EnsureCommonControls(DWORD classes) {
  INITCOMMONCONTROLSEX controls = {sizeof(controls), classes};
  if (::InitCommonControlsEx(&controls))
    return S_OK;
  // Read at once, before another call can replace the thread's last error.
  const DWORD error = ::GetLastError();
  if (error == ERROR_CLASS_ALREADY_EXISTS)
    return S_OK;
  return HRESULT_FROM_WIN32(error);
}

}  // namespace updater::ui
