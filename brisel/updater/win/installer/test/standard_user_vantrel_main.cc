// A metainstaller whose rights come through the relaunch seam: Wine runs
// every process as an administrator, so other users' roads are shown through
// this program. By default it believes it runs as a standard user whose
// consent prompts are declined; with METAINSTALLER_TEST_REAL_PROMPT set it
// relaunches itself through the real "runas" verb instead, which Wine runs
// without a prompt. With METAINSTALLER_TEST_SPLIT_ADMIN set it is an
// administrator with a split token, whose de-elevated copy starts directly
// (Wine has no shell with a filtered token to borrow) and answers as the
// standard user it would be, unless the value is "stays-admin".
#include <windows.h>

#include <stdlib.h>

#include <optional>
#include <string>
#include <variant>

#include "base/at_exit.h"
#include "base/command_line.h"
#include "base/process/launch.h"
#include "base/test/transient_start.h"
#include "brisel/updater/win/installer/installer.h"
#include "brisel/updater/win/installer/relaunch.h"
#include "brisel/updater/win/installer/test/test_ping_configurator.h"

namespace {

bool IsNotAdmin() {
  return false;
}

bool IsTrue() {
  return true;
}

bool IsAdminUntilDeElevated() {
  const wchar_t* split = _wgetenv(L"METAINSTALLER_TEST_SPLIT_ADMIN");
  if (split && std::wstring(split) == L"stays-admin")
    return true;
  return !base::CommandLine::FromString(::GetCommandLineW())
              .HasSwitch("expect-de-elevated");
}

std::variant<DWORD, HRESULT> DeclinePrompt(const std::wstring&,
                                           const std::wstring&,
                                           const std::wstring&) {
  return HRESULT_FROM_WIN32(ERROR_CANCELLED);
}

std::variant<base::Process, DWORD> StartDirectly(
    const base::CommandLine& command_line,
    std::optional<DWORD>) {
  // As the test launchers do, a start that Wine fails as the new process
  // sets itself up is tried once more.
  const std::wstring command = command_line.ToString();
  base::Process process;
  if (!transient_start::StartWithRetry(
          L"standard_user_vantrel", command.c_str(), [&] {
            process =
                base::LaunchProcess(command, base::ProcessLaunchOptions());
            return process.IsValid() ? TRUE : FALSE;
          })) {
    return ::GetLastError();
  }
  return process;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, wchar_t*, int) {
  base::AtExitRegistry exit_registry;
  updater::RelaunchSystem system = updater::DefaultRelaunchSystem();
  if (_wgetenv(L"METAINSTALLER_TEST_SPLIT_ADMIN")) {
    system.is_user_admin = &IsAdminUntilDeElevated;
    system.is_uac_active = &IsTrue;
    system.run_de_elevated = &StartDirectly;
    return updater::WMain(instance, system,
                          &updater::CreateTestPingConfigurator);
  }
  system.is_user_admin = &IsNotAdmin;
  if (!_wgetenv(L"METAINSTALLER_TEST_REAL_PROMPT"))
    system.shell_execute_and_wait = &DeclinePrompt;
  return updater::WMain(instance, system, &updater::CreateTestPingConfigurator);
}
