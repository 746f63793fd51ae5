// Starting a program as the logged-on user through the running desktop
// shell: the shell's automation objects execute it, so the new process is
// the shell's child with the shell's (not elevated) token and session. The
// caller must have COM initialised.
#ifndef BASE_WIN_DESKTOP_SHELL_H_
#define BASE_WIN_DESKTOP_SHELL_H_

#include <windows.h>

#include <optional>
#include <string>

#include "base/files/file_path.h"

namespace base::win {

struct ShellExecuteRequest {
  // Empty: the program's default action.
  std::wstring operation;
  // Empty: the caller's current directory.
  FilePath working_directory;
  bool start_hidden = false;
};

// The HRESULT of the first step that failed; S_OK once the shell took the
// request (it starts the program asynchronously and does not report whether
// the program ran).
HRESULT ShellExecuteViaDesktopShell(const FilePath& program,
                                    const std::wstring& parameters,
                                    const ShellExecuteRequest& request);

HRESULT LaunchAsDesktopUser(const FilePath& program,
                            const std::wstring& parameters,
                            const std::optional<FilePath>& working_directory,
                            bool start_hidden);

}  // namespace base::win

#endif  // BASE_WIN_DESKTOP_SHELL_H_
