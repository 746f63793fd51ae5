/*
 * Loads Windows libraries by path or from the system directory, and can pin a system library in
 * memory. Names meant for the system directory are first checked and turned into a full path, and
 * an empty path tells the caller to stop with the error already stored. A module returned by a
 * load carries a reference that UnloadNativeLibrary gives back. Pinning uses NativeLibraryHandle
 * for its intermediate references, so the early returns drop what they hold.
 */
#include "base/native_library.h"

#include "base/files/file_util.h"
#include "base/files/path_registry.h"
#include "base/location.h"
#include "base/native_library_handle.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/threading/thread_priority_scope.h"

namespace base {

namespace {

void StoreError(NativeLibraryLoadError* error, DWORD code) {
  if (error)
    error->code = code;
}

// A name appended to the system directory must not lead out of it.
bool IsPlainFileName(FilePath::StringViewType name) {
  // Refuses "sub\a.dll", "sub/a.dll" and "C:a.dll". An empty name is refused too, as it names no
  // file in the directory.
  if (name.empty() || name.find_first_of(L"\\/:") != name.npos)
    return false;
  // A bare ".." has no separator and passes the test above, so it is caught here.
  return !FilePath(name).ReferencesParent();
}

// The system directory with `name` appended; empty (and the error set) when
// the name is refused or the directory is unknown.
FilePath SystemLibraryPath(FilePath::StringViewType name,
                           NativeLibraryLoadError* error) {
  if (!IsPlainFileName(name)) {
    StoreError(error, ERROR_INVALID_PARAMETER);
    return FilePath();
  }
  FilePath system_directory;
  if (!PathRegistry::Get(SystemDirectory, &system_directory) ||
      system_directory.empty()) {
    StoreError(error, ERROR_NOT_FOUND);
    return FilePath();
  }
  return system_directory.Append(name);
}

}  // namespace

HMODULE LoadNativeLibraryHelper(const FilePath& path,
                                NativeLibraryLoadError* error) {
  ScopedBlockingCall blocking_call(FROM_HERE, BlockingType::kMayBlock);
  ScopedMayLoadLibraryAtBackgroundPriority priority(FROM_HERE, nullptr);

  HMODULE module = ::LoadLibraryExW(
      path.value().c_str(), nullptr,
      LOAD_LIBRARY_SEARCH_DEFAULT_DIRS | LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR);
  if (module)
    return module;
  StoreError(error, ::GetLastError());

  // The older way lets the library's dependencies be found beside it. For a
  // relative path it would search the current directory and the PATH, where
  // anyone may have planted a library, so it is kept to absolute paths.
  if (!path.IsAbsolute())
    return nullptr;
  FilePath previous_directory;
  // The current directory belongs to the whole process, so it is switched only once the old one is
  // known, and put back only if the switch succeeded.
  bool restore_directory = false;
  if (GetCurrentDirectory(&previous_directory)) {
    const FilePath directory = path.DirName();
    if (!directory.empty())
      restore_directory = SetCurrentDirectory(directory);
  }
  module = ::LoadLibraryW(path.value().c_str());
  // The error is read before the directory is restored, because that call may overwrite the
  // thread's last error.
  if (!module)
    StoreError(error, ::GetLastError());
  if (restore_directory)
    SetCurrentDirectory(previous_directory);
  return module;
}

HMODULE LoadSystemLibrary(FilePath::StringViewType file_name,
                          NativeLibraryLoadError* error) {
  const FilePath path = SystemLibraryPath(file_name, error);
  if (path.empty())
    return nullptr;
  return LoadSystemLibraryHelper(path, error);
}

HMODULE LoadSystemLibraryHelper(const FilePath& full_path,
                                NativeLibraryLoadError* error) {
  ScopedBlockingCall blocking_call(FROM_HERE, BlockingType::kMayBlock);
  HMODULE module = nullptr;
  // Asking by full path keeps a library of the same name loaded from elsewhere from matching. With
  // flags of 0 the reference count goes up, so the caller owes one unload on this path as well as
  // after a fresh load.
  if (::GetModuleHandleExW(0, full_path.value().c_str(), &module))
    return module;
  module = ::LoadLibraryExW(full_path.value().c_str(), nullptr,
                            LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!module)
    StoreError(error, ::GetLastError());
  return module;
}

HMODULE PinSystemLibrary(FilePath::StringViewType file_name,
                         NativeLibraryLoadError* error) {
  const FilePath path = SystemLibraryPath(file_name, error);
  if (path.empty())
    return nullptr;
  ScopedBlockingCall blocking_call(FROM_HERE, BlockingType::kMayBlock);

  // First tries to pin a copy that is already loaded. Failing here usually means it is not loaded
  // yet, so no error is stored.
  NativeLibraryHandle already_loaded;
  {
    NativeLibraryHandle::Receiver receiver(&already_loaded);
    ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN, path.value().c_str(),
                         receiver.get());
  }
  // The Receiver hands the module to the handle when its block ends, so the handle can be tested
  // only after that. Releasing it keeps the destructor from unloading the module.
  if (already_loaded.is_valid())
    return already_loaded.release();

  // Holds the new reference until the pin succeeds; if pinning fails, the destructor unloads the
  // library.
  NativeLibraryHandle loaded(LoadSystemLibraryHelper(path, error));
  if (!loaded.is_valid())
    return nullptr;

  NativeLibraryHandle pinned;
  bool pin_succeeded;
  DWORD pin_error = ERROR_SUCCESS;
  {
    NativeLibraryHandle::Receiver receiver(&pinned);
    pin_succeeded = ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN,
                                         path.value().c_str(), receiver.get());
    // Read inside the block, before the Receiver's destructor runs and can disturb the last error.
    if (!pin_succeeded)
      pin_error = ::GetLastError();
  }
  if (!pin_succeeded) {
    StoreError(error, pin_error);
    return nullptr;
  }
  return loaded.release();
}

// Gives back one reference; the library leaves memory only when none remain, and a pinned one
// stays.
void UnloadNativeLibrary(HMODULE module) {
  ::FreeLibrary(module);
}

void* GetFunctionPointerFromNativeLibrary(HMODULE module, const char* name) {
  return reinterpret_cast<void*>(::GetProcAddress(module, name));
}

}  // namespace base
