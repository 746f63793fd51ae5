// Starting a program as the interactive, non-elevated user when the updater
// itself runs as an elevated administrator.
#ifndef BRISEL_UPDATER_UTIL_DE_ELEVATED_LAUNCH_H_
#define BRISEL_UPDATER_UTIL_DE_ELEVATED_LAUNCH_H_

#include <windows.h>

#include <string>

namespace updater {

// Without elevation to shed (not an administrator, or UAC off) the command
// line starts directly; otherwise through the desktop shell, which runs it
// with the shell's token. COM must be initialised on this thread.
HRESULT RunDeElevatedCmdLine(const std::wstring& command_line);

}  // namespace updater

#endif  // BRISEL_UPDATER_UTIL_DE_ELEVATED_LAUNCH_H_
