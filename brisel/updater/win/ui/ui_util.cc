/*
 * Wraps Win32 window, system parameter and registry calls so that callers get a plain result
 * instead of handling each failure themselves. The functions share no state and can be called in
 * any order. A failed query counts as no text, no high contrast or light mode, while setting the
 * icon reports its failure as an HRESULT.
 */
#include "brisel/updater/win/ui/ui_util.h"

#include <vector>

#include "base/check.h"
#include "base/logging.h"

namespace updater::ui {

HRESULT SetWindowIcon(HWND window, int icon_id, HICON* icon) {
  CHECK(window);
  CHECK(icon);
  *icon = nullptr;
  // Loaded without LR_SHARED, so the handle has to be released with DestroyIcon.
  HICON loaded = static_cast<HICON>(
      ::LoadImageW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(icon_id),
                   IMAGE_ICON, ::GetSystemMetrics(SM_CXICON),
                   ::GetSystemMetrics(SM_CYICON), LR_DEFAULTCOLOR));
  if (!loaded) {
    const DWORD error = ::GetLastError();
    // A failure without an error code is still a failure.
    const HRESULT hr = error ? HRESULT_FROM_WIN32(error) : E_FAIL;
    VLOG(1) << "SetWindowIcon - LoadImage failed " << hr;
    return hr;
  }
  ::SendMessageW(window, WM_SETICON, ICON_BIG,
                 reinterpret_cast<LPARAM>(loaded));
  *icon = loaded;
  return S_OK;
}

bool GetDialogItemText(HWND dialog, int control_id, std::wstring* text) {
  text->clear();
  HWND control = ::GetDlgItem(dialog, control_id);
  if (!control)
    return false;
  const int length = ::GetWindowTextLengthW(control);
  if (length <= 0)
    return false;
  std::vector<wchar_t> buffer(static_cast<size_t>(length) + 1);
  // For "Hello" the length is 5 and the size passed is 6, because it counts the terminator; the
  // call returns 5, and that count is what gets copied.
  const int read = ::GetWindowTextW(control, buffer.data(), length + 1);
  if (read <= 0)
    return false;
  text->assign(buffer.data(), static_cast<size_t>(read));
  return true;
}

bool IsHighContrastOn() {
  HIGHCONTRASTW high_contrast = {sizeof(high_contrast)};
  return ::SystemParametersInfoW(SPI_GETHIGHCONTRAST, sizeof(high_contrast),
                                 &high_contrast, 0) &&
         (high_contrast.dwFlags & HCF_HIGHCONTRASTON);
}

bool IsDarkModeEnabled() {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(
          HKEY_CURRENT_USER,
          L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
          0, KEY_READ, &key) != ERROR_SUCCESS) {
    return false;
  }
  DWORD value = 1;
  DWORD type = 0;
  DWORD size = sizeof(value);
  const LONG result =
      ::RegQueryValueExW(key, L"AppsUseLightTheme", nullptr, &type,
                         reinterpret_cast<BYTE*>(&value), &size);
  ::RegCloseKey(key);
  // A value longer than four bytes makes the query fail, and a shorter one leaves size below 4, so
  // neither can pass as a 0.
  return result == ERROR_SUCCESS && type == REG_DWORD &&
         size == sizeof(value) && value == 0;
}

}  // namespace updater::ui
