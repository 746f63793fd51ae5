/*
 * Changes one entry in the running program's import table so that its calls to CreateProcessA
 * reach a wrapper that retries failed starts. The patching function goes from the module's base
 * through its PE headers to the import descriptors, finds the function by name and swaps the
 * address in the matching slot. The old address is saved before the slot changes, so the wrapper
 * has a target from the first call that reaches it. Calling it again finds the wrapper in place
 * and changes nothing.
 */
#include "base/test/death_test_start.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/test/transient_start.h"

namespace base::test {
namespace {

using CreateProcessAFunction = decltype(&::CreateProcessA);

// What the import slot held before. The wrapper must call through it: a call by name would go
// through the changed slot and come back to the wrapper.
CreateProcessAFunction g_create_process = nullptr;

BOOL WINAPI CreateProcessAWithRetry(LPCSTR application,
                                    LPSTR command_line,
                                    LPSECURITY_ATTRIBUTES process_attributes,
                                    LPSECURITY_ATTRIBUTES thread_attributes,
                                    BOOL inherit_handles,
                                    DWORD flags,
                                    LPVOID environment,
                                    LPCSTR directory,
                                    LPSTARTUPINFOA startup,
                                    LPPROCESS_INFORMATION process) {
  const std::string shown =
      command_line ? command_line : (application ? application : "");
  const std::wstring name(shown.begin(), shown.end());
  const BOOL started = transient_start::StartWithRetry(
      L"death test", name.c_str(),
      [&] {
        return g_create_process(application, command_line, process_attributes,
                                thread_attributes, inherit_handles, flags,
                                environment, directory, startup, process);
      },
      stdout);
  if (!started) {
    // Read before any output, which could change it; the caller gets it back below.
    const DWORD error = ::GetLastError();
    std::fprintf(stdout,
                 "death test: cannot start %s (error %lu); GoogleTest ends "
                 "the program\n",
                 shown.c_str(), error);
    // The abort that follows in GoogleTest may drop buffered output.
    std::fflush(stdout);
    ::SetLastError(error);
  }
  return started;
}

// The import tables' entries are 8 bytes but need not be 8-byte aligned
// (the linker packs them on 4 bytes), so they are copied, not dereferenced.
ULONG_PTR ReadEntry(const BYTE* at) {
  ULONG_PTR value;
  std::memcpy(&value, at, sizeof(value));
  return value;
}

}  // namespace

bool RetryFailedDeathTestStarts() {
  auto* program = reinterpret_cast<BYTE*>(::GetModuleHandleW(nullptr));
  IMAGE_DOS_HEADER dos;
  std::memcpy(&dos, program, sizeof(dos));
  IMAGE_NT_HEADERS nt;
  std::memcpy(&nt, program + dos.e_lfanew, sizeof(nt));
  const IMAGE_DATA_DIRECTORY& imports =
      nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (imports.Size == 0)
    return false;
  const ULONG_PTR wrapper =
      reinterpret_cast<ULONG_PTR>(&CreateProcessAWithRetry);
  for (const BYTE* at = program + imports.VirtualAddress;;
       at += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
    IMAGE_IMPORT_DESCRIPTOR module;
    std::memcpy(&module, at, sizeof(module));
    // The descriptor array has no count; an entry without a name ends it.
    if (!module.Name)
      return false;
    // After loading, the slots hold addresses; only this second table still has the names.
    if (!module.OriginalFirstThunk)
      continue;
    const BYTE* names = program + module.OriginalFirstThunk;
    BYTE* slot = program + module.FirstThunk;
    for (; ReadEntry(names);
         names += sizeof(ULONG_PTR), slot += sizeof(ULONG_PTR)) {
      const ULONG_PTR name = ReadEntry(names);
      if (IMAGE_SNAP_BY_ORDINAL(name))
        continue;
      // The hint (2 bytes), then the name.
      const char* function =
          reinterpret_cast<const char*>(program + name + sizeof(WORD));
      if (std::strcmp(function, "CreateProcessA") != 0)
        continue;
      const ULONG_PTR current = ReadEntry(slot);
      // Already routed. Saving the wrapper as its own target would make it call itself without
      // end.
      if (current == wrapper)
        return true;
      DWORD protection = 0;
      if (!::VirtualProtect(slot, sizeof(wrapper), PAGE_READWRITE,
                            &protection)) {
        return false;
      }
      g_create_process = reinterpret_cast<CreateProcessAFunction>(current);
      std::memcpy(slot, &wrapper, sizeof(wrapper));
      ::VirtualProtect(slot, sizeof(wrapper), protection, &protection);
      return true;
    }
  }
}

}  // namespace base::test
