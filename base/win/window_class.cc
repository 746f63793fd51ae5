/*
 * Prepares window classes for registration and gives access to a user32.dll that stays loaded. The
 * two functions are independent: FillWindowClass builds a fresh record on each call, while
 * PinnedUser32 keeps its first result for the process.
 */
#include "base/win/window_class.h"

#include "base/check.h"
#include "base/native_library.h"

namespace base::win {

WNDCLASSEXW FillWindowClass(const wchar_t* class_name,
                            WNDPROC window_proc,
                            UINT style,
                            int class_extra_bytes,
                            int window_extra_bytes,
                            HCURSOR cursor,
                            HBRUSH background,
                            const wchar_t* menu_name,
                            HICON large_icon,
                            HICON small_icon) {
  WNDCLASSEXW window_class = {};
  window_class.cbSize = sizeof(window_class);
  window_class.style = style;
  window_class.lpfnWndProc = window_proc;
  window_class.cbClsExtra = class_extra_bytes;
  window_class.cbWndExtra = window_extra_bytes;
  // The module that holds the window procedure owns the class.
  HMODULE module = nullptr;
  // The address of the procedure identifies the module, so code in a DLL gets that DLL and not the
  // program. The reference count is left alone, so the caller must keep the module loaded.
  CHECK(::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                 GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                             reinterpret_cast<const char*>(window_proc),
                             &module));
  window_class.hInstance = module;
  window_class.hIcon = large_icon;
  window_class.hCursor = cursor;
  window_class.hbrBackground = background;
  window_class.lpszMenuName = menu_name;
  window_class.lpszClassName = class_name;
  window_class.hIconSm = small_icon;
  return window_class;
}

HMODULE PinnedUser32(NativeLibraryLoadError* error) {
  struct Pinned {
    HMODULE module;
    NativeLibraryLoadError error;
  };
  // The first caller does the loading while other threads wait; a failure is kept and not tried
  // again.
  static const Pinned pinned = [] {
    Pinned result = {};
    result.module = PinSystemLibrary(L"user32.dll", &result.error);
    return result;
  }();
  // `error` is left untouched on success.
  if (!pinned.module && error)
    *error = pinned.error;
  return pinned.module;
}

}  // namespace base::win
