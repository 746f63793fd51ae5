// Loading Windows libraries at run time: by path, from the system directory
// only, and pinned so that a system library stays loaded for the life of the
// process. Failures return null and, when asked, the Windows error.
#ifndef BASE_NATIVE_LIBRARY_H_
#define BASE_NATIVE_LIBRARY_H_

#include <windows.h>

#include <cstdint>

#include "base/files/file_path.h"

namespace base {

// The Windows error of a failed load; 0 when there was none.
struct NativeLibraryLoadError {
  uint32_t code = 0;
};

// Loads `path` with the safe search flags (the default directories and the
// library's own directory); when that fails and `path` is absolute, loads it
// again the older way with the current directory switched to the path's
// directory for the duration of the load. A relative path never gets that
// second load, which would search the current directory and the PATH.
HMODULE LoadNativeLibraryHelper(const FilePath& path,
                                NativeLibraryLoadError* error);

// Loads `file_name` from the system directory and nowhere else. A name that
// is not one plain file name (a separator, a drive, "..") is refused with
// ERROR_INVALID_PARAMETER; a missing system directory is ERROR_NOT_FOUND.
HMODULE LoadSystemLibrary(FilePath::StringViewType file_name,
                          NativeLibraryLoadError* error);

// Takes an already loaded module at `full_path` (with its reference count
// raised) or loads it searching the system directory only.
HMODULE LoadSystemLibraryHelper(const FilePath& full_path,
                                NativeLibraryLoadError* error);

// Loads `file_name` from the system directory, when it is not loaded yet,
// and pins it: the module returned is never unloaded.
HMODULE PinSystemLibrary(FilePath::StringViewType file_name,
                         NativeLibraryLoadError* error);

void UnloadNativeLibrary(HMODULE module);

// The address of the exported `name`, or null.
void* GetFunctionPointerFromNativeLibrary(HMODULE module, const char* name);

}  // namespace base

#endif  // BASE_NATIVE_LIBRARY_H_
