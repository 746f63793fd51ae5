/*
 * Starts a command line directly or through the desktop shell, depending on whether there is
 * elevation to drop. The shell route needs program and parameters apart, so the line is split and
 * joined again.
 */
#include "brisel/updater/util/de_elevated_launch.h"

#include <windows.h>

#include <shlobj.h>

#include <optional>
#include <vector>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/process/launch.h"
#include "base/win/desktop_shell.h"
#include "brisel/updater/util/legacy_command_line.h"
#include "brisel/updater/util/win_util.h"

namespace updater {

HRESULT RunDeElevatedCmdLine(const std::wstring& command_line) {
  if (!::IsUserAnAdmin() || !IsUACOn()) {
    const base::Process process =
        base::LaunchProcess(command_line, base::ProcessLaunchOptions());
    if (process.IsValid()) {
      return S_OK;
    }
    // HRESULT_FROM_WIN32(0) is S_OK, so a failed launch that left no error code must return E_FAIL
    // instead.
    const DWORD error = ::GetLastError();
    return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
  }
  const std::optional<std::vector<std::wstring>> args =
      CommandLineToArgv(command_line);
  if (!args) {
    return E_INVALIDARG;
  }
  const base::FilePath program((*args)[0]);
  std::wstring parameters;
  for (size_t i = 1; i < args->size(); ++i) {
    if (i > 1) {
      parameters += L" ";
    }
    // Splitting removed the quotes; without new ones an argument such as "a b" would arrive as
    // two.
    parameters += base::QuoteArgument((*args)[i]);
  }
  base::win::ShellExecuteRequest request;
  request.working_directory = program.DirName();
  return base::win::ShellExecuteViaDesktopShell(program, parameters, request);
}

}  // namespace updater
