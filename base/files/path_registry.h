// The process-wide lookup of well-known files and directories by integer
// key: the running program, its directory, the temp directories, Program
// Files, the application-data folders and so on. Answers come from a fixed
// chain of providers and are cached for the life of the process.
#ifndef BASE_FILES_PATH_REGISTRY_H_
#define BASE_FILES_PATH_REGISTRY_H_

#include <stdint.h>

#include "base/files/file_path.h"

namespace base {

enum PathKey : int32_t {
  ExecutableFile = 1,
  ModuleFile = 2,
  ExecutableDirectory = 3,
  ModuleDirectory = 4,
  AssetsDirectory = 5,
  TempDirectory = 6,
  HomeDirectory = 7,
  UserDesktopDirectory = 8,
  // Never cached: it follows SetCurrentDirectory.
  CurrentDirectory = 9,
  SourceTestDataRoot = 10,
  OutputTestDataRoot = 11,
  GeneratedTestDataRoot = 12,
  BaseTestData = 13,
};

enum PathKeyWin : int32_t {
  WindowsDirectory = 101,
  SystemDirectory = 102,
  ProgramFiles = 103,
  ProgramFilesX86 = 104,
  ProgramFiles6432 = 105,
  InternetCache = 106,
  CommonStartMenu = 107,
  StartMenu = 108,
  CommonStartup = 109,
  UserStartup = 110,
  RoamingAppData = 111,
  LocalAppData = 112,
  CommonAppData = 113,
  AppShortcuts = 114,
  CommonDesktop = 115,
  UserQuickLaunch = 116,
  TaskbarPins = 117,
  ImplicitAppShortcuts = 118,
  WindowsFonts = 119,
  // The Windows directory's "SystemTemp" when writable, else Program Files
  // when writable.
  SystemTempDirectory = 120,
  OneDrive = 121,
};

// The environment variable naming a source-tree root for SourceTestDataRoot.
inline constexpr char kSourceRootEnvironmentVariable[] = "ZEMBLA_SOURCE_ROOT";

class PathRegistry {
 public:
  PathRegistry() = delete;

  // True and `path` filled when some provider knows `key`. A handed-out
  // path never holds "..".
  static bool Get(int key, FilePath* path);
};

}  // namespace base

#endif  // BASE_FILES_PATH_REGISTRY_H_
