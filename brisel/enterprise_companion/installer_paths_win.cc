/*
 * Builds the companion's path under the 32-bit Program Files folder and looks on disk for its
 * executable there. Nothing is cached, so each call sees the current state.
 */
#include "brisel/enterprise_companion/installer_paths_win.h"

#include "base/files/file_util.h"
#include "base/files/path_registry.h"
#include "base/logging.h"

namespace enterprise_companion {

std::optional<base::FilePath> GetCompanionInstallDirectory() {
  base::FilePath program_files;
  if (!base::PathRegistry::Get(base::ProgramFilesX86, &program_files)) {
    VLOG(1) << "Can't retrieve app data directory.";
    return std::nullopt;
  }
  return program_files.Append(kCompanyDirectoryName)
      .Append(kCompanionDirectoryName);
}

std::optional<base::FilePath> FindExistingInstall() {
  const std::optional<base::FilePath> directory =
      GetCompanionInstallDirectory();
  // An unresolved folder and a missing file both end as nullopt, so a caller can't tell them
  // apart.
  if (!directory) {
    return std::nullopt;
  }
  const base::FilePath executable = directory->Append(kExecutableName);
  if (!base::PathExists(executable)) {
    return std::nullopt;
  }
  return executable;
}

}  // namespace enterprise_companion
