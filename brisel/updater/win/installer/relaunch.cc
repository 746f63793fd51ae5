/*
 * Starts the metainstaller again at another privilege level and turns the outcome into its result.
 * The two Handle functions first refuse a command line that already carries the marker switch of
 * an earlier relaunch, then append that switch to a copy and start it through the RelaunchSystem
 * they are given, so tests can replace the system calls. Elevation goes through
 * ShellExecuteAndWait(), which waits itself; de-elevation goes through RunDeElevated(), which
 * returns a process that the handler waits for. A copy that ran to its end has its exit code
 * passed through, and a failed start becomes an HRESULT in the result's second value.
 */
#include "brisel/updater/win/installer/relaunch.h"

#include <shellapi.h>
#include <shlobj.h>

#include <string>

#include "base/check.h"
#include "base/logging.h"
#include "base/process/launch.h"
#include "base/strings/utf_string_conversions.h"
#include "base/win/com_apartment_scope.h"
#include "brisel/updater/tag/secret_tag_values.h"
#include "brisel/updater/util/small_util.h"
#include "brisel/updater/util/win_util.h"

namespace updater {
namespace {

// The two expect switches are appended to a relaunched copy and looked for on entry. Both sides
// must use the same spelling, or a copy that came up at the wrong level would relaunch itself
// again and again.
constexpr char kExpectElevatedSwitch[] = "expect-elevated";
constexpr char kExpectDeElevatedSwitch[] = "expect-de-elevated";
constexpr char kSilentSwitch[] = "silent";
constexpr char kPrefersUserSwitch[] = "prefers-user";

// Under Wine IsUserAnAdmin also answers true for an administrator's limited
// token, where Windows answers false: the token decides.
bool IsUserAnAdministrator() {
  return IsElevatedAdministrator();
}

// The tag on these command lines may carry a token and installer data.
std::string Masked(const std::wstring& text) {
  return MaskSecretTagValues(base::ConvertWideToUTF8(text));
}

// An error of 0 would convert to S_OK and make a failure look like a success, so it becomes
// E_FAIL. ERROR_CANCELLED, 1223, becomes 0x800704C7.
HRESULT HResultOf(DWORD error) {
  return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
}

// Enables a privilege for the life of the object and then puts back what
// was there.
class ScopedPrivilege {
 public:
  // Each early return leaves enabled_ false, so the destructor has nothing to undo. The token is
  // borrowed: it must stay open for the life of this object, and it needs the right to adjust and
  // query privileges.
  ScopedPrivilege(HANDLE token, const wchar_t* name) : token_(token) {
    TOKEN_PRIVILEGES privileges = {};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (!::LookupPrivilegeValueW(nullptr, name,
                                 &privileges.Privileges[0].Luid)) {
      return;
    }
    DWORD size = sizeof(previous_);
    // The call also succeeds when the token does not hold the privilege at all, and only the last
    // error then tells, so both are checked. The previous state has room for the one privilege
    // asked for.
    if (!::AdjustTokenPrivileges(token, FALSE, &privileges, sizeof(previous_),
                                 &previous_, &size) ||
        ::GetLastError() == ERROR_NOT_ALL_ASSIGNED) {
      return;
    }
    enabled_ = true;
  }
  ~ScopedPrivilege() {
    if (enabled_)
      ::AdjustTokenPrivileges(token_, FALSE, &previous_, 0, nullptr, nullptr);
  }
  bool enabled() const { return enabled_; }

 private:
  HANDLE token_;
  TOKEN_PRIVILEGES previous_ = {};
  bool enabled_ = false;
};

// Starts the program with the caller's own token, and lets it come to the foreground.
std::variant<base::Process, DWORD> LaunchNormally(
    const base::CommandLine& command_line) {
  base::ProcessLaunchOptions options;
  options.allow_foreground = true;
  base::Process process = base::LaunchProcess(command_line.ToString(), options);
  if (!process.IsValid())
    return ::GetLastError();
  return process;
}

}  // namespace

RelaunchSystem DefaultRelaunchSystem() {
  return {&IsUserAnAdministrator, &IsUACOn, &ShellExecuteAndWait,
          &RunDeElevated};
}

MetainstallerResult HandleRunElevated(const base::CommandLine& command_line,
                                      const RelaunchSystem& system) {
  // An administrator has nothing to gain from this path, so the caller must have checked before; a
  // wrong call ends the process.
  CHECK(!system.is_user_admin());
  // `prefers-user` says that an elevation was already given up for this run;
  // given by hand with a tag that needs an administrator, it ends the run as
  // a second elevation would.
  if (command_line.HasSwitch(kExpectElevatedSwitch) ||
      command_line.HasSwitch(kPrefersUserSwitch)) {
    VLOG(1) << "HandleRunElevated"
            << "Unexpected elevation loop! " << Masked(command_line.ToString());
    return {kUnexpectedElevationLoop, 0};
  }
  // A bare `--silent` has an empty value and is refused, because the consent prompt would break
  // the silence. Only the exact value "allow-uac" permits it.
  if (command_line.HasSwitch(kSilentSwitch) &&
      command_line.GetSwitchValueASCII(kSilentSwitch) != "allow-uac") {
    VLOG(1) << "HandleRunElevated"
            << ": cannot show an elevation prompt with `/silent`: "
            << Masked(command_line.ToString());
    return {kUnexpectedElevationLoopSilent, 0};
  }
  // The switch goes on a copy, so the caller's command line stays as it was. The program and the
  // arguments are passed on separately, as the shell wants them.
  base::CommandLine elevated = command_line;
  elevated.AppendSwitch(kExpectElevatedSwitch);
  const std::variant<DWORD, HRESULT> result = system.shell_execute_and_wait(
      elevated.GetProgram().value(), elevated.ArgumentsToString(), L"runas");
  // The variant's type, not its value, tells the outcomes apart: a DWORD is the copy's exit code
  // even when it is not 0, an HRESULT means that no exit code was obtained.
  if (const DWORD* exit_code = std::get_if<DWORD>(&result))
    return {kPassThrough, *exit_code};
  return {kElevationFailed, static_cast<uint32_t>(std::get<HRESULT>(result))};
}

MetainstallerResult HandleRunDeElevated(const base::CommandLine& command_line,
                                        const RelaunchSystem& system) {
  CHECK(system.is_user_admin());
  if (command_line.HasSwitch(kExpectDeElevatedSwitch)) {
    VLOG(1) << "HandleRunDeElevated"
            << "Unexpected de-elevation loop! "
            << Masked(command_line.ToString());
    return {kUnexpectedDeElevationLoop, 0};
  }
  base::win::ComApartmentScope com(
      base::win::ComApartmentScope::Apartment::kSingleThreaded);
  CHECK(com.Succeeded());
  base::CommandLine de_elevated = command_line;
  de_elevated.AppendSwitch(kExpectDeElevatedSwitch);
  // No process id is given, so the shell is looked up through its window.
  std::variant<base::Process, DWORD> result =
      system.run_de_elevated(de_elevated, std::nullopt);
  if (const DWORD* error = std::get_if<DWORD>(&result)) {
    return {kFailedToDeElevate,
            static_cast<uint32_t>(HRESULT_FROM_WIN32(*error))};
  }
  // The copy's code becomes this process's own, so whoever started the first process still learns
  // how the installation ended.
  int exit_code = 0;
  if (!std::get<base::Process>(result).WaitForExit(&exit_code))
    return {kFailedToDeElevate, static_cast<uint32_t>(HResultFromLastError())};
  return {kPassThrough, static_cast<uint32_t>(exit_code)};
}

// Opens the program with the given verb and blocks until it ends. The result is the exit code, or
// an HRESULT when the start or the wait failed.
std::variant<DWORD, HRESULT> ShellExecuteAndWait(const std::wstring& path,
                                                 const std::wstring& parameters,
                                                 const std::wstring& verb) {
  VLOG(1) << "ShellExecuteAndWait"
          << ": path: " << Masked(path) << ", parameters:" << Masked(parameters)
          << ", verb:" << Masked(verb);
  CHECK(!path.empty());
  // An owner for the consent prompt, centred where the user looks.
  HWND owner = ::CreateWindowExW(WS_EX_TOOLWINDOW, L"STATIC", nullptr,
                                 WS_POPUP | WS_VISIBLE, 0, 0, 0, 0, nullptr,
                                 nullptr, nullptr, nullptr);
  if (owner) {
    RECT work_area, rect;
    if (::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work_area, 0) &&
        ::GetWindowRect(owner, &rect)) {
      // The window has no size, so this is the centre of the work area: with 0 to 1920 across and
      // 0 to 1040 down, x is 960 and y is 520. Adding the area's left and top keeps it right when
      // a taskbar sits on those sides.
      const int x =
          work_area.left +
          ((work_area.right - work_area.left) - (rect.right - rect.left)) / 2;
      const int y =
          work_area.top +
          ((work_area.bottom - work_area.top) - (rect.bottom - rect.top)) / 2;
      ::SetWindowPos(owner, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    }
    ::SetForegroundWindow(owner);
  }
  SHELLEXECUTEINFOW info = {};
  info.cbSize = sizeof(info);
  // SEE_MASK_NOCLOSEPROCESS is what fills in hProcess, without which there is nothing to wait for,
  // and it makes closing that handle our duty. SEE_MASK_FLAG_NO_UI keeps the shell from showing
  // its own error box, since the error is returned instead.
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC |
               SEE_MASK_FLAG_NO_UI | SEE_MASK_NOZONECHECKS;
  info.hwnd = owner;
  info.lpVerb = verb.c_str();
  info.lpFile = path.c_str();
  info.lpParameters = parameters.c_str();
  info.nShow = SW_SHOW;
  // This value stands when the shell reports success but hands back no process, as it may when a
  // running program takes the request. Such a start counts as exit code 0.
  std::variant<DWORD, HRESULT> result = DWORD{0};
  if (!::ShellExecuteExW(&info)) {
    const DWORD error = ::GetLastError();
    ::SetLastError(error);
    VPLOG(1) << "ShellExecuteAndWait"
             << ": ::ShellExecuteEx failed";
    result = HResultOf(error);
  } else if (!info.hProcess) {
    VLOG(1) << "ShellExecuteAndWait"
            << ": Started process, PID unknown";
  } else {
    const DWORD pid = ::GetProcessId(info.hProcess);
    VLOG(1) << "ShellExecuteAndWait"
            << ": Started process, PID: " << pid;
    // Lets the new program bring its window to the front. A failure costs only that, so it is
    // logged and the wait goes on.
    if (!::AllowSetForegroundWindow(pid))
      VPLOG(1) << "ShellExecuteAndWait"
               << ": ::AllowSetForegroundWindow failed";
    DWORD exit_code = 0;
    // No time limit, as an installation may take as long as it needs.
    if (::WaitForSingleObject(info.hProcess, INFINITE) == WAIT_OBJECT_0 &&
        ::GetExitCodeProcess(info.hProcess, &exit_code)) {
      result = exit_code;
    } else {
      result = HResultOf(::GetLastError());
    }
    ::CloseHandle(info.hProcess);
  }
  if (owner)
    ::DestroyWindow(owner);
  return result;
}

std::variant<DWORD, HRESULT> ShellExecuteAndWaitRunas(
    const std::wstring& path,
    const std::wstring& parameters) {
  return ShellExecuteAndWait(path, parameters, L"runas");
}

// Maps the process's integrity level to the small numbers listed in the header. Any failure to
// read the token gives 0, which callers must treat as unknown and not as the lowest level.
int ProcessIntegrityCategory(HANDLE process) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) {
    PLOG(ERROR) << "AccessToken `token` is invalid";
    return 0;
  }
  // The label is followed by the SID it points to, so the buffer must be larger than the structure
  // itself and aligned for it.
  alignas(TOKEN_MANDATORY_LABEL) uint8_t buffer[128];
  DWORD size = 0;
  const bool read = ::GetTokenInformation(token, TokenIntegrityLevel, buffer,
                                          sizeof(buffer), &size);
  ::CloseHandle(token);
  if (!read) {
    PLOG(ERROR) << "AccessToken `token` is invalid";
    return 0;
  }
  const auto* label = reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(buffer);
  // The level is the SID's last sub-authority, hence the count minus one.
  const DWORD rid = *::GetSidSubAuthority(
      label->Label.Sid, *::GetSidSubAuthorityCount(label->Label.Sid) - 1);
  // Each bound is exclusive, so a level between two named ones counts as the lower: 0x2000 and
  // 0x2100 both give 3, and 0x3000 gives 4.
  if (rid < 0x1000)
    return 1;
  if (rid < 0x2000)
    return 2;
  if (rid < 0x3000)
    return 3;
  return 4;
}

// Without administrator rights there is nothing to drop and the program starts normally. Otherwise
// the shell's token is examined, and if it is one of a split pair the program is started with a
// duplicate of it.
std::variant<base::Process, DWORD> RunDeElevated(
    const base::CommandLine& command_line,
    std::optional<DWORD> shell_pid) {
  if (!::IsUserAnAdmin())
    return LaunchNormally(command_line);
  DWORD pid = shell_pid.value_or(0);
  // A given id is used as it is, even 0, which then ends in the refusal below.
  if (!shell_pid) {
    if (HWND shell = ::GetShellWindow())
      ::GetWindowThreadProcessId(shell, &pid);
  }
  if (pid == 0)
    return DWORD{ERROR_ACCESS_DENIED};

  bool split = false;
  if (HANDLE shell =
          ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)) {
    HANDLE token = nullptr;
    if (::OpenProcessToken(shell, TOKEN_QUERY, &token)) {
      TOKEN_ELEVATION_TYPE type = TokenElevationTypeDefault;
      DWORD size = 0;
      // The default type means that the user's token has no linked counterpart, so the shell has
      // no lesser token to borrow.
      split = ::GetTokenInformation(token, TokenElevationType, &type,
                                    sizeof(type), &size) &&
              type != TokenElevationTypeDefault;
      ::CloseHandle(token);
    }
    ::CloseHandle(shell);
  }
  if (!split)
    return LaunchNormally(command_line);

  {
    HANDLE shell = ::OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid);
    const int category = shell ? ProcessIntegrityCategory(shell) : 0;
    if (shell)
      ::CloseHandle(shell);
    // A shell of unknown level, 0, or at high integrity, 4, is refused, as its token would not
    // bring the program down to the user's level.
    if (category < 1 || category > 3)
      return DWORD{ERROR_ACCESS_DENIED};
  }
  HANDLE shell = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!shell)
    return ::GetLastError();
  HANDLE own_token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), MAXIMUM_ALLOWED, &own_token)) {
    const DWORD error = ::GetLastError();
    ::CloseHandle(shell);
    return error;
  }
  // Stands for a refusal until a step below replaces it with its own error or with the process.
  std::variant<base::Process, DWORD> result = DWORD{ERROR_ACCESS_DENIED};
  {
    // CreateProcessWithTokenW requires this privilege. The inner block ends the object, and so
    // restores the privilege, before own_token is closed.
    ScopedPrivilege impersonate(own_token, SE_IMPERSONATE_NAME);
    HANDLE shell_token = nullptr;
    HANDLE primary = nullptr;
    if (!impersonate.enabled()) {
      result = ::GetLastError();
    } else if (!::OpenProcessToken(shell, TOKEN_DUPLICATE, &shell_token)) {
      result = ::GetLastError();
    } else if (!::DuplicateTokenEx(shell_token, 0x18B, nullptr,
                                   SecurityAnonymous, TokenPrimary, &primary)) {
      result = ::GetLastError();
    } else {
      // CreateProcessWithTokenW may write to the command line, so it gets a buffer of our own.
      std::wstring line = command_line.ToString();
      const std::wstring program = command_line.GetProgram().value();
      STARTUPINFOW startup = {};
      startup.cb = sizeof(startup);
      PROCESS_INFORMATION info = {};
      if (!::CreateProcessWithTokenW(primary, 0, program.c_str(), line.data(),
                                     0, nullptr, nullptr, &startup, &info)) {
        result = ::GetLastError();
      } else {
        VLOG(1) << "RunDeElevated"
                << ": Started process, PID: " << info.dwProcessId;
        if (!::AllowSetForegroundWindow(info.dwProcessId))
          VPLOG(1) << "RunDeElevated"
                   << ": ::AllowSetForegroundWindow failed";
        ::CloseHandle(info.hThread);
        // The process handle is left open for the returned object, which the caller waits on; only
        // the thread's handle is closed here.
        result = base::Process(info.hProcess);
      }
    }
    if (primary)
      ::CloseHandle(primary);
    if (shell_token)
      ::CloseHandle(shell_token);
  }
  ::CloseHandle(own_token);
  ::CloseHandle(shell);
  return result;
}

}  // namespace updater
