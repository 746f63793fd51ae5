// The process's symbol handler over the Windows debug-help library
// (dbghelp.dll): loaded and set up on the first output of a stack trace,
// then kept for the life of the process, every call under one lock.
#ifndef BASE_DEBUG_SYMBOL_RESOLVER_H_
#define BASE_DEBUG_SYMBOL_RESOLVER_H_

#include <windows.h>

#include <cstdint>
#include <string>

#include "base/synchronization/lock.h"

namespace base::debug {

// The dbghelp.dll functions the resolver calls, bound all at once. The
// records are declared by value size only, so this header needs no
// dbghelp.h.
struct DebugHelpFunctions {
  DWORD(WINAPI* sym_set_options)(DWORD) = nullptr;
  BOOL(WINAPI* sym_initialize)(HANDLE, const char*, BOOL) = nullptr;
  BOOL(WINAPI* sym_cleanup)(HANDLE) = nullptr;
  BOOL(WINAPI* sym_get_search_path_w)(HANDLE, wchar_t*, DWORD) = nullptr;
  BOOL(WINAPI* sym_set_search_path_w)(HANDLE, const wchar_t*) = nullptr;
  BOOL(WINAPI* sym_from_addr)(HANDLE, DWORD64, DWORD64*, void*) = nullptr;
  BOOL(WINAPI* sym_get_line_from_addr64)
  (HANDLE, DWORD64, DWORD*, void*) = nullptr;
  BOOL(WINAPI* sym_get_module_info64)(HANDLE, DWORD64, void*) = nullptr;
};

// Finds dbghelp.dll: the loaded module, or a load from the system directory;
// null when there is none. Tests inject one that fails.
using DebugHelpModuleLoader = HMODULE (*)();

// Binds every function of `functions` from the module `loader` gives. False
// when the library is neither loaded nor loadable, or when any of the
// functions is missing (the same failure as an import that cannot be bound).
bool LoadDebugHelpLibrary(DebugHelpModuleLoader loader,
                          DebugHelpFunctions* functions);

class SymbolResolver {
 public:
  // The process-wide resolver, set up on first use and never destroyed.
  static SymbolResolver& Instance();

  // A resolver of its own, for tests that inject the library's loader. It
  // sets up the process's symbol handler the same way `Instance` does.
  explicit SymbolResolver(DebugHelpModuleLoader loader);
  SymbolResolver(const SymbolResolver&) = delete;
  SymbolResolver& operator=(const SymbolResolver&) = delete;

  // True when dbghelp.dll is usable and the symbol handler was set up;
  // never changes after construction.
  bool ready() const { return ready_; }
  // The last Windows error of the set-up; 0 after a successful one.
  uint32_t setup_error() const { return setup_error_; }

  // Serialises every use of the symbol handler.
  Lock& lock() { return lock_; }
  const DebugHelpFunctions& functions() const { return functions_; }

 private:
  bool StartSymbolHandler();
  bool AppendProgramDirectoryToSearchPath();

  DebugHelpFunctions functions_;
  Lock lock_;
  bool ready_ = false;
  uint32_t setup_error_ = 0;
};

}  // namespace base::debug

#endif  // BASE_DEBUG_SYMBOL_RESOLVER_H_
