/*
 * Joins the installer path, the caller's arguments and the optional data file into one command
 * line, or returns an empty string when the extension does not fit. The caller's arguments go in
 * as they are, so they must already be quoted; the paths are quoted here.
 */
#include "brisel/updater/util/installer_command_line.h"

#include "base/command_line.h"
#include "base/files/path_registry.h"
#include "base/strings/string_util.h"
#include "base/strings/utf_string_conversions.h"

namespace updater {
namespace {

// Only the path's side is lower-cased, so the extension must be passed in lower case, with its
// dot.
bool HasExtension(const base::FilePath& path, std::wstring_view extension) {
  return base::ToLowerAscii(path.GetFinalExtension()) == extension;
}

}  // namespace

std::wstring BuildMsiInstallerCommandLine(
    const std::wstring& arguments,
    const std::optional<base::FilePath>& installer_data_file,
    const base::FilePath& installer) {
  if (!HasExtension(installer, L".msi")) {
    return std::wstring();
  }
  std::wstring installer_data;
  if (installer_data_file) {
    // Gives INSTALLERDATA="C:\dir\file": public MSI properties have upper-case names, and the
    // quotes go around the value alone.
    installer_data =
        L" " +
        base::ConvertUTF8ToWide(base::ToUpperAscii(kInstallerDataSwitch)) +
        L"=" + base::QuoteArgument(installer_data_file->value());
  }
  // By its full path: a bare name is searched for in the updater's and the
  // current directory first.
  base::FilePath system_directory;
  if (!base::PathRegistry::Get(base::SystemDirectory, &system_directory)) {
    return std::wstring();
  }
  return L"\"" + system_directory.Append(L"msiexec.exe").value() + L"\" " +
         arguments + installer_data + L" REBOOT=ReallySuppress /qn /i " +
         base::QuoteArgument(installer.value()) + L" /log " +
         base::QuoteArgument(installer.AddExtension(L".log").value());
}

std::wstring BuildExeInstallerCommandLine(
    const std::wstring& arguments,
    const std::optional<base::FilePath>& installer_data_file,
    const base::FilePath& installer) {
  if (!HasExtension(installer, L".exe")) {
    return std::wstring();
  }
  std::wstring installer_data;
  if (installer_data_file) {
    base::CommandLine data_switch{base::FilePath()};
    // The empty program leaves just the switch in the text, and the command-line class does the
    // quoting, as in --installerdata="C:\t\d.dat".
    data_switch.AppendSwitchWide(kInstallerDataSwitch,
                                 installer_data_file->value());
    installer_data = L" " + data_switch.ArgumentsToString();
  }
  return base::QuoteArgument(installer.value()) + L" " + arguments +
         installer_data;
}

}  // namespace updater
