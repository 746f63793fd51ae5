// Checks on the windows the user interface creates.
#ifndef UI_GFX_WIN_HWND_UTIL_H_
#define UI_GFX_WIN_HWND_UTIL_H_

#include <windows.h>

namespace gfx {

// Ends the process when `window` is null: a window the interface needs could
// not be created, and `last_error` (the error of the creation) says why.
void CheckWindowCreated(HWND window, DWORD last_error);

}  // namespace gfx

#endif  // UI_GFX_WIN_HWND_UTIL_H_
