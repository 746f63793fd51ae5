// A metainstaller that believes it runs as a standard user whose consent
// prompts are declined: Wine runs every process as an administrator, so the
// roads of a standard user are shown through this program. With
// METAINSTALLER_TEST_REAL_PROMPT set it relaunches itself through the real
// "runas" verb instead, which Wine runs without a prompt.
#include <windows.h>

#include <stdlib.h>

#include <string>
#include <variant>

#include "base/at_exit.h"
#include "brisel/updater/win/installer/installer.h"
#include "brisel/updater/win/installer/relaunch.h"

namespace {

bool IsNotAdmin() {
  return false;
}

std::variant<DWORD, HRESULT> DeclinePrompt(const std::wstring&,
                                           const std::wstring&,
                                           const std::wstring&) {
  return HRESULT_FROM_WIN32(ERROR_CANCELLED);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, wchar_t*, int) {
  base::AtExitRegistry exit_registry;
  updater::RelaunchSystem system = updater::DefaultRelaunchSystem();
  system.is_user_admin = &IsNotAdmin;
  if (!_wgetenv(L"METAINSTALLER_TEST_REAL_PROMPT"))
    system.shell_execute_and_wait = &DeclinePrompt;
  return updater::WMain(instance, system);
}
