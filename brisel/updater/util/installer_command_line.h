// The command lines that start an application's installer: ".msi" packages
// through msiexec, ".exe" installers directly. The installer data travels as
// the path of a file.
#ifndef BRISEL_UPDATER_UTIL_INSTALLER_COMMAND_LINE_H_
#define BRISEL_UPDATER_UTIL_INSTALLER_COMMAND_LINE_H_

#include <optional>
#include <string>

#include "base/files/file_path.h"

namespace updater {

// The switch (and, upper-cased, the MSI property) that names the file.
inline constexpr char kInstallerDataSwitch[] = "installerdata";

// Empty unless `installer` ends in ".msi" (any case); empty too when the
// system directory, which holds msiexec, is unknown.
std::wstring BuildMsiInstallerCommandLine(
    const std::wstring& arguments,
    const std::optional<base::FilePath>& installer_data_file,
    const base::FilePath& installer);

// Empty unless `installer` ends in ".exe" (any case).
std::wstring BuildExeInstallerCommandLine(
    const std::wstring& arguments,
    const std::optional<base::FilePath>& installer_data_file,
    const base::FilePath& installer);

}  // namespace updater

#endif  // BRISEL_UPDATER_UTIL_INSTALLER_COMMAND_LINE_H_
