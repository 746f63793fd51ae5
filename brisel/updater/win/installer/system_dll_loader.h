// Where the metainstaller's late-bound system DLLs come from. The program
// runs from a download folder, and the loader would take any DLL of its
// static imports that is not a known DLL from beside it before WMain runs;
// such DLLs are therefore imported late (delay-import libraries take the
// place of the system's import libraries at link time) and loaded from the
// system directory alone, whatever the process's search path is then.
#ifndef BRISEL_UPDATER_WIN_INSTALLER_SYSTEM_DLL_LOADER_H_
#define BRISEL_UPDATER_WIN_INSTALLER_SYSTEM_DLL_LOADER_H_

#include <windows.h>

// delayimp.h has no include guard: included here only.
#include <delayimp.h>

namespace updater {

// Loads the named DLL from the system directory only; null when it is not
// there.
HMODULE LoadSystemDll(const char* name);

// The notification hook of the delay-import helper: before the helper would
// load a DLL by its own search, it loads it with `LoadSystemDll`. A DLL that
// is not in the system directory ends the process rather than letting the
// helper search the folder the program lies in.
FARPROC WINAPI LoadDelayImportFromSystemDirectory(unsigned notification,
                                                  PDelayLoadInfo info);

}  // namespace updater

#endif  // BRISEL_UPDATER_WIN_INSTALLER_SYSTEM_DLL_LOADER_H_
