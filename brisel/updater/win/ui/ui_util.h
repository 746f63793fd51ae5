// Small queries of the installer's windows: the window icon, a control's
// text, and the look the user asked for (high contrast, dark mode).
#ifndef BRISEL_UPDATER_WIN_UI_UI_UTIL_H_
#define BRISEL_UPDATER_WIN_UI_UI_UTIL_H_

#include <windows.h>

#include <string>

namespace updater::ui {

// Loads the icon `icon_id` of the program's main module at the large-icon
// size and makes it the window's big icon; the caller owns `*icon`, which
// stays null on failure.
HRESULT SetWindowIcon(HWND window, int icon_id, HICON* icon);

// The control's text; false when the control is missing or has none.
bool GetDialogItemText(HWND dialog, int control_id, std::wstring* text);

bool IsHighContrastOn();

// True only when the user's "AppsUseLightTheme" is 0; light otherwise.
bool IsDarkModeEnabled();

}  // namespace updater::ui

#endif  // BRISEL_UPDATER_WIN_UI_UI_UTIL_H_
