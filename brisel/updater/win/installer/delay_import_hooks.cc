// The delay-import helper's hooks for the metainstaller programs: every DLL
// they import late comes from the system directory. Linked as an object into
// each program, so these definitions, not the runtime's empty ones, are what
// the helper reads.
#include "brisel/updater/win/installer/system_dll_loader.h"

PfnDliHook __pfnDliNotifyHook2 = updater::LoadDelayImportFromSystemDirectory;
PfnDliHook __pfnDliFailureHook2 = nullptr;
