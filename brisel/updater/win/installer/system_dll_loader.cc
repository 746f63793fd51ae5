#include "brisel/updater/win/installer/system_dll_loader.h"

#include <string>

#include "base/check.h"

namespace updater {

HMODULE LoadSystemDll(const char* name) {
  // The names come from the program's own import descriptors: ASCII.
  std::wstring wide_name;
  for (const char* c = name; *c; ++c)
    wide_name.push_back(static_cast<unsigned char>(*c));
  return ::LoadLibraryExW(wide_name.c_str(), nullptr,
                          LOAD_LIBRARY_SEARCH_SYSTEM32);
}

FARPROC WINAPI LoadDelayImportFromSystemDirectory(unsigned notification,
                                                  PDelayLoadInfo info) {
  if (notification != dliNotePreLoadLibrary)
    return nullptr;
  HMODULE module = LoadSystemDll(info->szDll);
  // A null answer would make the helper search on its own, the program's
  // folder first.
  CHECK(module);
  return reinterpret_cast<FARPROC>(module);
}

}  // namespace updater
