// Window classes and the pinned windowing library.
#ifndef BASE_WIN_WINDOW_CLASS_H_
#define BASE_WIN_WINDOW_CLASS_H_

#include <windows.h>

namespace base {
struct NativeLibraryLoadError;
}  // namespace base

namespace base::win {

// A window-class record whose instance is the module that holds
// `window_proc`.
WNDCLASSEXW FillWindowClass(const wchar_t* class_name,
                            WNDPROC window_proc,
                            UINT style = 0,
                            int class_extra_bytes = 0,
                            int window_extra_bytes = 0,
                            HCURSOR cursor = nullptr,
                            HBRUSH background = nullptr,
                            const wchar_t* menu_name = nullptr,
                            HICON large_icon = nullptr,
                            HICON small_icon = nullptr);

// "user32.dll", loaded and pinned once per process; null with the error of
// that attempt when it could not be loaded.
HMODULE PinnedUser32(NativeLibraryLoadError* error = nullptr);

}  // namespace base::win

#endif  // BASE_WIN_WINDOW_CLASS_H_
