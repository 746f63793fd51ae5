// Where the enterprise companion lives: its directory under the maker's
// folder in the 32-bit Program Files, and its executable there. The
// updater starts it to fetch cloud policy and removes it on uninstall.
#ifndef BRISEL_ENTERPRISE_COMPANION_INSTALLER_PATHS_WIN_H_
#define BRISEL_ENTERPRISE_COMPANION_INSTALLER_PATHS_WIN_H_

#include <optional>

#include "base/files/file_path.h"

namespace enterprise_companion {

inline constexpr wchar_t kCompanyDirectoryName[] = L"Brackenfold";
inline constexpr wchar_t kCompanionDirectoryName[] =
    L"QuorviaEnterpriseCompanion";
inline constexpr wchar_t kExecutableName[] = L"enterprise_companion.exe";

// "Brackenfold\QuorviaEnterpriseCompanion" in the 32-bit Program Files
// folder; none when that folder cannot be resolved.
std::optional<base::FilePath> GetCompanionInstallDirectory();

// The companion's executable, only when the file exists.
std::optional<base::FilePath> FindExistingInstall();

}  // namespace enterprise_companion

#endif  // BRISEL_ENTERPRISE_COMPANION_INSTALLER_PATHS_WIN_H_
