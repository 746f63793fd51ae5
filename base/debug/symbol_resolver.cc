/*
 * Binds the dbghelp.dll functions and sets up the process's symbol handler, all within the
 * constructor. The order is fixed: bind, set options, initialise, then extend the search path, and
 * ready_ turns true only when the last step succeeds. The private steps report through their bool
 * result and leave the Windows error in setup_error_. Instance builds the shared object; a test
 * can build its own with another loader.
 */
#include "base/debug/symbol_resolver.h"

#include <string>

namespace base::debug {
namespace {

// SYMOPT_DEFERRED_LOADS | SYMOPT_UNDNAME | SYMOPT_LOAD_LINES: modules are
// read only when an address in them is first asked about.
constexpr DWORD kSymbolOptions = 0x16;
constexpr DWORD kStatusInfoLengthMismatch = 0xC0000004;
constexpr int kMaxInitializeAttempts = 3;
constexpr DWORD kSearchPathCapacity = 1024;

HMODULE FindDebugHelpModule() {
  if (HMODULE module = ::GetModuleHandleW(L"dbghelp.dll"))
    return module;
  // Only the system's copy: a dbghelp.dll beside the program is not trusted.
  return ::LoadLibraryExW(L"dbghelp.dll", nullptr,
                          LOAD_LIBRARY_SEARCH_SYSTEM32);
}

template <typename Function>
bool Bind(HMODULE module, const char* name, Function* function) {
  *function = reinterpret_cast<Function>(
      reinterpret_cast<void*>(::GetProcAddress(module, name)));
  return *function != nullptr;
}

}  // namespace

// Binds into a local table and copies it out only when every name was found, so on failure the
// caller's table keeps its former contents.
bool LoadDebugHelpLibrary(DebugHelpModuleLoader loader,
                          DebugHelpFunctions* functions) {
  HMODULE module = loader ? loader() : nullptr;
  if (!module)
    return false;
  DebugHelpFunctions bound;
  const bool all_bound =
      Bind(module, "SymSetOptions", &bound.sym_set_options) &&
      Bind(module, "SymInitialize", &bound.sym_initialize) &&
      Bind(module, "SymCleanup", &bound.sym_cleanup) &&
      Bind(module, "SymGetSearchPathW", &bound.sym_get_search_path_w) &&
      Bind(module, "SymSetSearchPathW", &bound.sym_set_search_path_w) &&
      Bind(module, "SymFromAddr", &bound.sym_from_addr) &&
      Bind(module, "SymGetLineFromAddr64", &bound.sym_get_line_from_addr64) &&
      Bind(module, "SymGetModuleInfo64", &bound.sym_get_module_info64);
  if (!all_bound)
    return false;
  *functions = bound;
  return true;
}

SymbolResolver& SymbolResolver::Instance() {
  // Created once under the language's guard for local statics; never
  // destroyed, since traces may be written during shutdown.
  static SymbolResolver* const instance =
      new SymbolResolver(&FindDebugHelpModule);
  return *instance;
}

// A library that cannot be loaded leaves ready_ false with setup_error_ still 0, so a zero error
// alone does not mean success.
SymbolResolver::SymbolResolver(DebugHelpModuleLoader loader) {
  if (!LoadDebugHelpLibrary(loader, &functions_))
    return;
  // Set before initialising, because that call lists the process's modules and the deferred-load
  // option must already hold then.
  functions_.sym_set_options(kSymbolOptions);
  bool started = StartSymbolHandler();
  if (!started && setup_error_ == ERROR_INVALID_PARAMETER) {
    // The process's handler was already set up by someone else: start over.
    functions_.sym_cleanup(::GetCurrentProcess());
    started = StartSymbolHandler();
  }
  if (started)
    ready_ = AppendProgramDirectoryToSearchPath();
}

// Retries only on kStatusInfoLengthMismatch, with three attempts in all. A success after a retry
// leaves the earlier code in setup_error_ until the search path is set.
bool SymbolResolver::StartSymbolHandler() {
  for (int attempt = 0; attempt < kMaxInitializeAttempts; ++attempt) {
    if (functions_.sym_initialize(::GetCurrentProcess(), nullptr, TRUE))
      return true;
    setup_error_ = ::GetLastError();
    if (setup_error_ != kStatusInfoLengthMismatch)
      return false;
  }
  return false;
}

bool SymbolResolver::AppendProgramDirectoryToSearchPath() {
  wchar_t search_path[kSearchPathCapacity] = {};
  if (!functions_.sym_get_search_path_w(::GetCurrentProcess(), search_path,
                                        kSearchPathCapacity)) {
    setup_error_ = ::GetLastError();
    return false;
  }
  wchar_t program[MAX_PATH] = {};
  const DWORD length = ::GetModuleFileNameW(nullptr, program, MAX_PATH);
  // A length equal to MAX_PATH means the name was cut, so it is taken as empty.
  std::wstring directory(program, length < MAX_PATH ? length : 0);
  // For C:\app\tool.exe the last separator is at index 6, and resizing to 6 leaves C:\app.
  const size_t separator = directory.find_last_of(L"\\/");
  directory.resize(separator == std::wstring::npos ? 0 : separator);

  std::wstring new_path(search_path);
  new_path += L";";
  new_path += directory;
  if (!functions_.sym_set_search_path_w(::GetCurrentProcess(),
                                        new_path.c_str())) {
    setup_error_ = ::GetLastError();
    return false;
  }
  setup_error_ = 0;
  return true;
}

}  // namespace base::debug
