// Writing traces out with their symbols, apart from capturing them: a
// program that only captures (the handle verifier of a library) links no
// streams, no formatting and no symbol resolver.
#include "base/debug/stack_trace.h"

#include <windows.h>

#include <dbghelp.h>

#include <cstdio>
#include <string>

#include "base/check_op.h"
#include "base/debug/symbol_resolver.h"
#include "base/log_stream.h"

namespace base::debug {

// The record sizes the symbol calls of 64-bit dbghelp.dll expect.
static_assert(sizeof(SYMBOL_INFO) == 88);
static_assert(sizeof(IMAGEHLP_LINE64) == 40);
static_assert(sizeof(IMAGEHLP_MODULE64) == 1680);

namespace {

// "0x" and the address in hexadecimal, or "(nil)" for a null frame: the
// lines' form since they were first written.
std::string AddressText(const void* address) {
  return address ? logging::ToLogText(address) : std::string("(nil)");
}

}  // namespace

void StackTrace::OutputToStream(logging::LogStream* os,
                                std::string_view prefix) const {
  // An empty trace stops here, so not even the line about missing symbols is written for it.
  if (count_ > 0)
    WriteSymbolizedTrace(*this, os, prefix);
}

std::string StackTrace::ToString(std::string_view prefix) const {
  logging::LogStream stream;
  OutputToStream(&stream, prefix);
  return stream.TakeText();
}

void WriteSymbolizedTrace(const StackTrace& trace,
                          logging::LogStream* os,
                          std::string_view prefix) {
  WriteSymbolizedTrace(trace, os, prefix, SymbolResolver::Instance());
}

void WriteSymbolizedTrace(const StackTrace& trace,
                          logging::LogStream* os,
                          std::string_view prefix,
                          SymbolResolver& resolver) {
  // Read once, so the leading line and the lookups in the loop agree for the whole trace.
  const bool ready = resolver.ready();
  if (!ready)
    *os << "Symbols not available. Dumping unresolved backtrace:\n";
  size_t count = 0;
  const void* const* frames = trace.Addresses(&count);
  CHECK_LE(count, StackTrace::kMaxFrames);

  const DebugHelpFunctions& dbghelp = resolver.functions();
  const HANDLE process = ::GetCurrentProcess();
  // The debug-help functions are single-threaded, so calls to them must be serialised. The lock is
  // held across the loop and covers every lookup of this trace.
  AutoLock auto_lock(resolver.lock());
  IMAGEHLP_MODULE64 module = {};
  // The library checks this size to know which version of the record it was given, so it must be
  // set before the call.
  module.SizeOfStruct = sizeof(module);
  for (size_t i = 0; i < count; ++i) {
    const DWORD64 address = reinterpret_cast<uintptr_t>(frames[i]);
    // The symbol's name is written past the end of the fixed record, into the rest of this buffer:
    // 88 bytes plus at most 255 characters is 343, within the 600. The alignment is needed because
    // a plain char array does not promise that of the record's 64-bit fields.
    alignas(SYMBOL_INFO) char symbol_buffer[600] = {};
    auto* symbol = reinterpret_cast<SYMBOL_INFO*>(symbol_buffer);
    symbol->SizeOfStruct = sizeof(SYMBOL_INFO);
    symbol->MaxNameLen = 255;
    IMAGEHLP_LINE64 line = {};
    line.SizeOfStruct = sizeof(line);

    bool has_symbol = false;
    bool has_line = false;
    bool has_module = false;
    DWORD64 symbol_displacement = 0;
    DWORD line_displacement = 0;
    // The three lookups succeed or fail separately, so a line can have a module but no symbol.
    // When the resolver is not ready none is called, and each frame is written as "(No symbol)".
    if (ready) {
      has_symbol =
          dbghelp.sym_from_addr(process, address, &symbol_displacement, symbol);
      has_line = dbghelp.sym_get_line_from_addr64(process, address,
                                                  &line_displacement, &line);
      has_module = dbghelp.sym_get_module_info64(process, address, &module);
    }

    *os << prefix << "\t";
    if (has_module)
      *os << module.ModuleName << "!";
    // The address is the frame's own and already includes the displacement, which is its distance
    // from the symbol's start. A frame at 0x1010 in a function f that starts at 0x1000 has
    // displacement 10, in hexadecimal. The stream is then set back to decimal for the source line
    // number.
    if (has_symbol) {
      *os << symbol->Name << " [" << AddressText(frames[i]) << "+" << std::hex
          << symbol_displacement << std::dec << "]";
    } else {
      *os << "(No symbol) [" << AddressText(frames[i]) << "]";
    }
    if (has_line)
      *os << " (" << line.FileName << ":" << line.LineNumber << ")";
    *os << "\n";
  }
}

std::string ModuleRelativeAddress(const void* address) {
  char text[MAX_PATH + 32];
  HMODULE module = nullptr;
  wchar_t path[MAX_PATH];
  // The flags make the call take an address inside the module instead of a name, and leave the
  // reference count alone, so there is no handle to free. The handle is the module's load address:
  // with 0x140000000 loaded and 0x140001234 asked for, the offset is 0x1234.
  if (::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                               GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCWSTR>(address), &module) &&
      ::GetModuleFileNameW(module, path, MAX_PATH)) {
    // Moves past each separator in turn and so ends at the last path component; a path without
    // separators is kept whole.
    const wchar_t* name = path;
    for (const wchar_t* p = path; *p; ++p) {
      if (*p == L'\\' || *p == L'/')
        name = p + 1;
    }
    std::snprintf(
        text, sizeof(text), "%ls+0x%llx", name,
        static_cast<unsigned long long>(reinterpret_cast<const char*>(address) -
                                        reinterpret_cast<const char*>(module)));
  } else {
    std::snprintf(text, sizeof(text), "0x%p", address);
  }
  return text;
}

}  // namespace base::debug
