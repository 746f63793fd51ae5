// The entry point of the metainstaller program.
#include <windows.h>

#include "base/at_exit.h"
#include "brisel/updater/win/installer/installer.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, wchar_t*, int) {
  base::AtExitRegistry exit_registry;
  return updater::WMain(instance);
}
