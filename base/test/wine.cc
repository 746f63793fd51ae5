/*
 * Tells Wine from Windows by an export only Wine's ntdll.dll has, looked up just once.
 */
#include "base/test/wine.h"

#include <windows.h>

namespace base::test {

bool IsRunningUnderWine() {
  static const bool under_wine = [] {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return under_wine;
}

}  // namespace base::test
