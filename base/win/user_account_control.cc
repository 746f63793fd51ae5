/*
 * Reads the UAC policy from the registry on each call, with root and key as parameters of the
 * internal function.
 */
#include "base/win/user_account_control.h"

#include "base/location.h"
#include "base/threading/thread_restrictions.h"
#include "base/win/registry.h"

namespace base::win {

bool IsUserAccountControlOn() {
  return internal::IsUserAccountControlOnAt(
      HKEY_LOCAL_MACHINE,
      L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System");
}

namespace internal {

bool IsUserAccountControlOnAt(HKEY root, const wchar_t* subkey) {
  ScopedAllowBlocking allow_blocking(
      Location("ScopedAllowBlockingForUserAccountControl", __FILE__, __LINE__));
  RegistryKey key(root, subkey, KEY_READ);
  DWORD enable_lua = 0;
  // A missing key, a missing value or another type fails the read and counts as on.
  return key.ReadValueDW(L"EnableLUA", &enable_lua) != ERROR_SUCCESS ||
         enable_lua != 0;
}

}  // namespace internal

}  // namespace base::win
