// The entry point of test metainstallers that run as the real program does,
// but send their install-error ping where the test says.
#include <windows.h>

#include "base/at_exit.h"
#include "brisel/updater/win/installer/installer.h"
#include "brisel/updater/win/installer/relaunch.h"
#include "brisel/updater/win/installer/test/test_ping_configurator.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, wchar_t*, int) {
  base::AtExitRegistry exit_registry;
  return updater::WMain(instance, updater::DefaultRelaunchSystem(),
                        &updater::CreateTestPingConfigurator);
}
