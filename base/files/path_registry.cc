/*
 * Turns integer keys into directory and file paths and remembers each answer for the life of the
 * process. PathRegistry::Get looks in a locked cache first, then asks the providers in order until
 * one accepts the key, and stores what it found. Many providers build their path from another key
 * by calling Get again, so they have to run without the lock held. A provider returns false for a
 * key it does not know or can't resolve, which passes the key on to the next one.
 */
#include "base/files/path_registry.h"

#include <windows.h>

#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/environment.h"
#include "base/files/file_util.h"
#include "base/files/temp_file_util.h"
#include "base/synchronization/lock.h"

// The module that holds this code.
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace base {

namespace {

using Provider = bool (*)(int key, FilePath* path);

// The two known folders asked for, with the values of knownfolders.h: naming
// FOLDERID_* would link the system's whole table of GUIDs (40 KB) into
// programs that need none of it (the custom-action library).
constexpr KNOWNFOLDERID kFolderIdApplicationShortcuts = {
    0xa3918781,
    0xe5f2,
    0x4890,
    {0xb3, 0xd9, 0xa7, 0xe5, 0x43, 0x32, 0x32, 0x8c}};
constexpr KNOWNFOLDERID kFolderIdOneDrive = {
    0xa52bba46,
    0xe9e1,
    0x435f,
    {0xb3, 0xd9, 0x28, 0xda, 0xa6, 0x48, 0xc0, 0xf6}};

// SHGFP_TYPE_CURRENT asks for the folder's present location, which follows a user's redirection,
// rather than its default. The buffer holds MAX_PATH characters, the size this API requires.
bool ShellFolder(int csidl, FilePath* path) {
  wchar_t buffer[MAX_PATH] = {};
  if (FAILED(::SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT,
                                buffer))) {
    return false;
  }
  *path = FilePath(buffer);
  return true;
}

// The shell allocates `text`, and it has to be released with CoTaskMemFree whether or not the call
// succeeded; a null pointer is fine there. Success without a string leaves `path` alone, and Get
// then rejects it if it is empty.
bool KnownFolder(REFKNOWNFOLDERID id, FilePath* path) {
  wchar_t* text = nullptr;
  HRESULT result = ::SHGetKnownFolderPath(id, 0, nullptr, &text);
  if (SUCCEEDED(result) && text) {
    *path = FilePath(text);
  }
  ::CoTaskMemFree(text);
  return SUCCEEDED(result);
}

// A null module stands for the executable of the process; 0 is the API's failure result.
bool ModulePath(HMODULE module, FilePath* path) {
  wchar_t buffer[MAX_PATH] = {};
  if (::GetModuleFileNameW(module, buffer, MAX_PATH) == 0) {
    return false;
  }
  *path = FilePath(buffer);
  return true;
}

// GetNativeSystemInfo looks past WOW64: a 32-bit process on x64 Windows is told x64 here, where
// GetSystemInfo would say x86.
bool IsNativeX86() {
  SYSTEM_INFO info = {};
  ::GetNativeSystemInfo(&info);
  return info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_INTEL;
}

// Lets an environment variable override the source root. If it is unset or names no existing
// directory, false sends the key on to WindowsProvider, which works the root out from the
// executable's place.
bool SourceRootProvider(int key, FilePath* path) {
  if (key != SourceTestDataRoot) {
    return false;
  }
  std::optional<std::string> value =
      Environment::Create()->GetVar(kSourceRootEnvironmentVariable);
  if (!value) {
    return false;
  }
  FilePath root = FilePath::FromUTF8(*value);
  FilePath executable_dir;
  // A relative value counts from the executable's directory, not the current one. With the
  // executable in C:\out\bin, "..\src" becomes C:\out\bin\..\src, and Get later resolves the
  // parent reference.
  if (!root.IsAbsolute() &&
      PathRegistry::Get(ExecutableDirectory, &executable_dir)) {
    root = executable_dir.Append(root);
  }
  if (!DirectoryExists(root)) {
    return false;
  }
  *path = root;
  return true;
}

bool WindowsProvider(int key, FilePath* path) {
  FilePath cur;
  switch (key) {
    case ExecutableFile:
      return ModulePath(nullptr, path);
    case ModuleFile:
      // The linker places `__ImageBase` at the start of this module, and a module's handle is its
      // base address. In a DLL this gives the DLL's path, while ExecutableFile gives the host
      // program's.
      return ModulePath(reinterpret_cast<HMODULE>(&__ImageBase), path);
    case UserDesktopDirectory:
      return ShellFolder(CSIDL_DESKTOPDIRECTORY, path);
    case SourceTestDataRoot:
      if (!PathRegistry::Get(ExecutableDirectory, &cur)) {
        return false;
      }
      *path = cur.DirName().DirName();
      return true;
    case WindowsDirectory:
    case SystemDirectory: {
      wchar_t buffer[MAX_PATH] = {};
      if (key == WindowsDirectory) {
        ::GetWindowsDirectoryW(buffer, MAX_PATH);
      } else {
        ::GetSystemDirectoryW(buffer, MAX_PATH);
      }
      *path = FilePath(buffer);
      return true;
    }
    case ProgramFiles:
    case ProgramFiles6432:
      return ShellFolder(CSIDL_PROGRAM_FILES, path);
    case ProgramFilesX86:
      // 32-bit Windows has a single Program Files folder, so the ordinary id is used there.
      return ShellFolder(
          IsNativeX86() ? CSIDL_PROGRAM_FILES : CSIDL_PROGRAM_FILESX86, path);
    case InternetCache:
      return ShellFolder(CSIDL_INTERNET_CACHE, path);
    // The two Start Menu keys give the Programs folder inside the menu, not the menu's top folder.
    case CommonStartMenu:
      return ShellFolder(CSIDL_COMMON_PROGRAMS, path);
    case StartMenu:
      return ShellFolder(CSIDL_PROGRAMS, path);
    case CommonStartup:
      return ShellFolder(CSIDL_COMMON_STARTUP, path);
    case UserStartup:
      return ShellFolder(CSIDL_STARTUP, path);
    case RoamingAppData:
      return ShellFolder(CSIDL_APPDATA, path);
    case LocalAppData:
      return ShellFolder(CSIDL_LOCAL_APPDATA, path);
    case CommonAppData:
      return ShellFolder(CSIDL_COMMON_APPDATA, path);
    case AppShortcuts:
      return KnownFolder(kFolderIdApplicationShortcuts, path);
    case CommonDesktop:
      return ShellFolder(CSIDL_COMMON_DESKTOPDIRECTORY, path);
    // This key rests on RoamingAppData, and the two pinned-item keys below rest on this one, so a
    // failure at the bottom fails them all.
    case UserQuickLaunch:
      if (!PathRegistry::Get(RoamingAppData, &cur)) {
        return false;
      }
      *path = cur.Append(L"Microsoft")
                  .Append(L"Internet Explorer")
                  .Append(L"Quick Launch");
      return true;
    case TaskbarPins:
    case ImplicitAppShortcuts:
      if (!PathRegistry::Get(UserQuickLaunch, &cur)) {
        return false;
      }
      *path = cur.Append(L"User Pinned")
                  .Append(key == TaskbarPins ? L"TaskBar"
                                             : L"ImplicitAppShortcuts");
      return true;
    case WindowsFonts:
      return ShellFolder(CSIDL_FONTS, path);
    // Windows\SystemTemp is preferred, and Program Files is the fallback; each counts only if this
    // process can write to it. The first answer is cached, so a later change of permissions is not
    // noticed.
    case SystemTempDirectory:
      if (PathRegistry::Get(WindowsDirectory, &cur)) {
        cur = cur.Append(L"SystemTemp");
        if (PathIsWritable(cur)) {
          *path = cur;
          return true;
        }
      }
      if (PathRegistry::Get(ProgramFiles, &cur) && PathIsWritable(cur)) {
        *path = cur;
        return true;
      }
      return false;
    case OneDrive:
      return KnownFolder(kFolderIdOneDrive, path);
    default:
      return false;
  }
}

// Holds the keys that are derived from other keys or from file helpers rather than from shell
// folders.
bool BaseProvider(int key, FilePath* path) {
  FilePath cur;
  switch (key) {
    case ExecutableDirectory:
    case ModuleDirectory:
      if (!PathRegistry::Get(
              key == ExecutableDirectory ? ExecutableFile : ModuleFile, &cur)) {
        return false;
      }
      *path = cur.DirName();
      return true;
    case AssetsDirectory:
    case OutputTestDataRoot:
      return PathRegistry::Get(ModuleDirectory, path);
    case GeneratedTestDataRoot:
      if (!PathRegistry::Get(OutputTestDataRoot, &cur)) {
        return false;
      }
      *path = cur.Append(L"gen");
      return true;
    case BaseTestData:
      if (!PathRegistry::Get(SourceTestDataRoot, &cur)) {
        return false;
      }
      cur = cur.Append(L"base").Append(L"test").Append(L"data");
      // The directory must exist, so a program running away from a source tree gets a failure
      // instead of a dead path.
      if (!PathExists(cur)) {
        return false;
      }
      *path = cur;
      return true;
    case TempDirectory:
      return GetTempDirectory(path);
    case HomeDirectory:
      *path = GetHomeDirectory();
      return true;
    default:
      return false;
  }
}

// Order matters: SourceRootProvider comes before WindowsProvider because both answer
// SourceTestDataRoot and the first success wins.
constexpr Provider kProviders[] = {&SourceRootProvider, &WindowsProvider,
                                   &BaseProvider};

// `lock` guards `cache` and is held only for the lookup and the store.
struct Registry {
  Lock lock;
  std::unordered_map<int, FilePath> cache;
};

// The registry is never destroyed, so Get still works from destructors that run at exit.
Registry& GetRegistry() {
  // Lives until the process ends.
  static Registry* const registry = new Registry();
  return *registry;
}

}  // namespace

// static
bool PathRegistry::Get(int key, FilePath* result) {
  // The current directory can change at any time, so it bypasses the cache.
  if (key == CurrentDirectory) {
    return GetCurrentDirectory(result);
  }
  Registry& registry = GetRegistry();
  {
    // The lock is released before the providers run. They call Get themselves:
    // GeneratedTestDataRoot, for one, goes through OutputTestDataRoot, ModuleDirectory and
    // ModuleFile.
    AutoLock lock(registry.lock);
    auto it = registry.cache.find(key);
    if (it != registry.cache.end()) {
      *result = it->second;
      return true;
    }
  }

  FilePath path;
  bool found = false;
  for (Provider provider : kProviders) {
    if (provider(key, &path)) {
      found = true;
      break;
    }
  }
  // Failures are not cached, so the next call asks the providers again. `result` is left
  // untouched.
  if (!found || path.empty()) {
    return false;
  }
  if (path.ReferencesParent()) {
    path = MakeAbsoluteFilePath(path);
    if (path.empty()) {
      return false;
    }
  }
  *result = path;
  AutoLock lock(registry.lock);
  // Two threads may have resolved the same key at once; the later store simply replaces the
  // earlier one. `path` can be moved from because `result` already has its copy.
  registry.cache[key] = std::move(path);
  return true;
}

}  // namespace base
