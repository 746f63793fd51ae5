// The updater program, built for the Windows GUI subsystem: no console.
#include <windows.h>

#include "brisel/updater/main/updater_main.h"

int APIENTRY wWinMain(HINSTANCE, HINSTANCE, wchar_t*, int) {
  return updater::UpdaterMain(0, nullptr);
}
