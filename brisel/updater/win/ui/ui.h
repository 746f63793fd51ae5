// The glue between the installer's windows and their objects: dialogs made
// from resources, subclassed controls, and the helpers that show, hide,
// focus and place dialog controls and windows.
#ifndef BRISEL_UPDATER_WIN_UI_UI_H_
#define BRISEL_UPDATER_WIN_UI_UI_H_

#include <windows.h>

#include "ui/gfx/win/message_map.h"

namespace updater::ui {

INT_PTR CALLBACK DialogProc(HWND dialog,
                            UINT message,
                            WPARAM wparam,
                            LPARAM lparam);

// The object of a dialog made by CreateDialogFromResource.
class DialogImpl : public gfx::MessageMap {
 public:
  // Null before WM_INITDIALOG and after WM_NCDESTROY.
  HWND hwnd() const { return hwnd_; }

 private:
  friend INT_PTR CALLBACK DialogProc(HWND, UINT, WPARAM, LPARAM);
  HWND hwnd_ = nullptr;
};

// The dialog `dialog_id` of the program's own module, tied to `object`;
// null when it cannot be created.
HWND CreateDialogFromResource(DialogImpl* object, int dialog_id, HWND parent);

LRESULT CALLBACK SubclassProc(HWND control,
                              UINT message,
                              WPARAM wparam,
                              LPARAM lparam,
                              UINT_PTR subclass_id,
                              DWORD_PTR object);

// An existing control whose messages pass through the object's map first.
class SubclassedControl : public gfx::MessageMap {
 public:
  SubclassedControl();
  SubclassedControl(const SubclassedControl&) = delete;
  SubclassedControl& operator=(const SubclassedControl&) = delete;
  // Detaches from a window that still exists.
  ~SubclassedControl() override;

  HWND hwnd() const { return hwnd_; }

 private:
  friend bool SubclassControlWindow(SubclassedControl*, HWND);
  friend LRESULT CALLBACK
      SubclassProc(HWND, UINT, WPARAM, LPARAM, UINT_PTR, DWORD_PTR);
  HWND hwnd_ = nullptr;
};

// The subclass id of every control subclassed here.
inline constexpr UINT_PTR kSubclassId = 199;

// Attaches `control` (which must not be attached yet) to `window`; false for
// a null or dead window or a failed subclassing.
bool SubclassControlWindow(SubclassedControl* control, HWND window);

// DestroyWindow for a live window; false otherwise.
bool DestroyWindowIfAlive(HWND window);

// How a dialog shows one control in one of its states.
struct ControlState {
  bool is_ignore_entry;
  bool is_visible;
  bool is_enabled;
  bool is_button;
  bool is_default;
};
static_assert(sizeof(ControlState) == 5);

// Shows or hides and enables or disables the control; a default button also
// gets the focus and the default-button style. The control must exist.
void SetControlState(HWND dialog, int control_id, const ControlState& state);

// Moves the dialog's focus to `control` when both are given.
void FocusDialogControl(HWND dialog, HWND control);

// Sends the message to every descendant of `window`.
void SendMessageToChildren(HWND window,
                           UINT message,
                           WPARAM wparam,
                           LPARAM lparam);

// Centres `window` on `reference` when that is a live window, else on the
// work area of the nearest monitor; size, Z order and activation stay.
void CenterWindow(HWND window, HWND reference);

// InitCommonControlsEx for `classes`; S_OK also when they are registered
// already.
HRESULT EnsureCommonControls(DWORD classes);

}  // namespace updater::ui

#endif  // BRISEL_UPDATER_WIN_UI_UI_H_
