// The metainstaller's relaunches of itself with the same arguments: elevated
// through the shell's "runas" verb, or de-elevated with the token of the
// user's shell. A switch on the copy's command line stops a loop.
#ifndef BRISEL_UPDATER_WIN_INSTALLER_RELAUNCH_H_
#define BRISEL_UPDATER_WIN_INSTALLER_RELAUNCH_H_

#include <windows.h>

#include <optional>
#include <string>
#include <variant>

#include "base/command_line.h"
#include "base/process/process.h"
#include "brisel/updater/win/installer/installer.h"

namespace updater {

inline constexpr uint32_t kUnexpectedElevationLoop = 73113;
inline constexpr uint32_t kUnexpectedDeElevationLoop = 73114;
inline constexpr uint32_t kUnexpectedElevationLoopSilent = 73115;
inline constexpr uint32_t kElevationFailed = 73119;
inline constexpr uint32_t kFailedToDeElevate = 73120;

// What the relaunches ask of the system, behind a seam: under Wine every
// process is an administrator at high integrity, so standard users, declined
// prompts and split tokens can only be shown through it.
struct RelaunchSystem {
  bool (*is_user_admin)() = nullptr;
  // Whether an administrator's processes run with a split token: then a
  // per-user install is relaunched with the shell's filtered token.
  bool (*is_uac_active)() = nullptr;
  // An exit code or an HRESULT.
  std::variant<DWORD, HRESULT> (*shell_execute_and_wait)(
      const std::wstring& path,
      const std::wstring& parameters,
      const std::wstring& verb) = nullptr;
  // A process or a Windows error.
  std::variant<base::Process, DWORD> (*run_de_elevated)(
      const base::CommandLine& command_line,
      std::optional<DWORD> shell_pid) = nullptr;
};
// The real system.
RelaunchSystem DefaultRelaunchSystem();

MetainstallerResult HandleRunElevated(
    const base::CommandLine& command_line,
    const RelaunchSystem& system = DefaultRelaunchSystem());
MetainstallerResult HandleRunDeElevated(
    const base::CommandLine& command_line,
    const RelaunchSystem& system = DefaultRelaunchSystem());

std::variant<DWORD, HRESULT> ShellExecuteAndWait(const std::wstring& path,
                                                 const std::wstring& parameters,
                                                 const std::wstring& verb);
std::variant<DWORD, HRESULT> ShellExecuteAndWaitRunas(
    const std::wstring& path,
    const std::wstring& parameters);

std::variant<base::Process, DWORD> RunDeElevated(
    const base::CommandLine& command_line,
    std::optional<DWORD> shell_pid);

// 0 unknown, 1 untrusted, 2 low, 3 medium, 4 high and above.
int ProcessIntegrityCategory(HANDLE process);

}  // namespace updater

#endif  // BRISEL_UPDATER_WIN_INSTALLER_RELAUNCH_H_
