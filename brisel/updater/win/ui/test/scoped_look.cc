/*
 * Saves the user's light-theme registry value and high-contrast flags, puts both into the state a
 * test asks for, and writes the saved state back on destruction. The constructor must read before
 * it writes, because it overwrites the same key and flags. Both settings belong to the user rather
 * than to one process, so objects whose lifetimes overlap have to end in reverse order of
 * construction.
 */
#include "brisel/updater/win/ui/test/scoped_look.h"

namespace updater::ui::test {
namespace {

constexpr wchar_t kPersonalize[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";

bool SetHighContrastFlags(DWORD flags) {
  HIGHCONTRASTW high_contrast = {sizeof(high_contrast), flags, nullptr};
  return ::SystemParametersInfoW(SPI_SETHIGHCONTRAST, sizeof(high_contrast),
                                 &high_contrast, 0) != FALSE;
}

void SetAppsUseLightTheme(std::optional<DWORD> value) {
  HKEY key = nullptr;
  if (::RegCreateKeyExW(HKEY_CURRENT_USER, kPersonalize, 0, nullptr, 0,
                        KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return;
  }
  // An empty optional removes the value, which restores a user who never had it; the key stays.
  if (value) {
    ::RegSetValueExW(key, L"AppsUseLightTheme", 0, REG_DWORD,
                     reinterpret_cast<const BYTE*>(&*value), sizeof(DWORD));
  } else {
    ::RegDeleteValueW(key, L"AppsUseLightTheme");
  }
  ::RegCloseKey(key);
}

}  // namespace

ScopedLook::ScopedLook(Mode mode) {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, kPersonalize, 0, KEY_READ, &key) ==
      ERROR_SUCCESS) {
    // The key can exist without the value, so the two facts are kept apart for the destructor.
    key_existed_ = true;
    DWORD value = 0, size = sizeof(value), type = 0;
    if (::RegQueryValueExW(key, L"AppsUseLightTheme", nullptr, &type,
                           reinterpret_cast<BYTE*>(&value),
                           &size) == ERROR_SUCCESS &&
        type == REG_DWORD) {
      saved_value_ = value;
    }
    ::RegCloseKey(key);
  }
  HIGHCONTRASTW high_contrast = {sizeof(high_contrast)};
  if (::SystemParametersInfoW(SPI_GETHIGHCONTRAST, sizeof(high_contrast),
                              &high_contrast, 0)) {
    saved_high_contrast_flags_ = high_contrast.dwFlags;
  }

  SetAppsUseLightTheme(mode == Mode::kDark ? 0 : 1);
  // Only the HCF_HIGHCONTRASTON bit changes; the user's other flags pass through.
  applied_ =
      SetHighContrastFlags(mode == Mode::kHighContrast
                               ? saved_high_contrast_flags_ | HCF_HIGHCONTRASTON
                               : saved_high_contrast_flags_ &
                                     ~static_cast<DWORD>(HCF_HIGHCONTRASTON));
}

ScopedLook::~ScopedLook() {
  SetHighContrastFlags(saved_high_contrast_flags_);
  // A key that was absent before exists only because the constructor created it, so it goes as a
  // whole.
  if (key_existed_)
    SetAppsUseLightTheme(saved_value_);
  else
    ::RegDeleteKeyW(HKEY_CURRENT_USER, kPersonalize);
}

}  // namespace updater::ui::test
