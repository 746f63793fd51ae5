// Runs a command line as the same user without elevation and answers its
// exit code: the way a person's own, unelevated programs start, for
// user-scope runs in tests and demonstrations (every process under Wine
// starts as an elevated administrator). Never shipped.
//   run_non_elevated.exe PROGRAM [ARGUMENTS...]
// The child gets the linked (limited) token of this process's token; where
// there is none (not elevated, or UAC off), it starts with this process's
// own token. Exit code: the child's, or 255 when it could not be started.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "base/test/transient_start.h"

namespace {

constexpr int kLaunchFailed = 255;

// The command line after this program's own name, as it was given.
const wchar_t* ChildCommandLine() {
  const wchar_t* line = ::GetCommandLineW();
  bool quoted = false;
  for (; *line && (quoted || (*line != L' ' && *line != L'\t')); ++line) {
    if (*line == L'"')
      quoted = !quoted;
  }
  while (*line == L' ' || *line == L'\t')
    ++line;
  return line;
}

// A primary token without elevation, or null where this process has no
// linked token to give.
HANDLE LimitedToken() {
  HANDLE own = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE,
                          &own)) {
    return nullptr;
  }
  TOKEN_ELEVATION_TYPE type = TokenElevationTypeDefault;
  DWORD size = 0;
  HANDLE limited = nullptr;
  if (::GetTokenInformation(own, TokenElevationType, &type, sizeof(type),
                            &size) &&
      type == TokenElevationTypeFull) {
    TOKEN_LINKED_TOKEN linked = {};
    if (::GetTokenInformation(own, TokenLinkedToken, &linked, sizeof(linked),
                              &size)) {
      ::DuplicateTokenEx(linked.LinkedToken, MAXIMUM_ALLOWED, nullptr,
                         SecurityImpersonation, TokenPrimary, &limited);
      ::CloseHandle(linked.LinkedToken);
    }
  }
  ::CloseHandle(own);
  return limited;
}

}  // namespace

int wmain() {
  std::wstring command_line = ChildCommandLine();
  if (command_line.empty()) {
    std::fwprintf(stderr,
                  L"usage: run_non_elevated.exe PROGRAM [ARGUMENTS...]\n");
    return 2;
  }
  STARTUPINFOW startup = {sizeof(startup)};
  PROCESS_INFORMATION process = {};
  HANDLE token = LimitedToken();
  const BOOL started = transient_start::StartWithRetry(
      L"run_non_elevated", command_line.c_str(), [&] {
        // Each try gets the command line as given: the calls may write it.
        std::wstring line = command_line;
        return token ? ::CreateProcessAsUserW(
                           token, nullptr, line.data(), nullptr, nullptr, TRUE,
                           0, nullptr, nullptr, &startup, &process)
                     : ::CreateProcessW(nullptr, line.data(), nullptr, nullptr,
                                        TRUE, 0, nullptr, nullptr, &startup,
                                        &process);
      });
  const DWORD error = ::GetLastError();
  if (token)
    ::CloseHandle(token);
  if (!started) {
    std::fwprintf(stderr, L"run_non_elevated: cannot start %ls (error %lu)\n",
                  command_line.c_str(), error);
    return kLaunchFailed;
  }
  ::CloseHandle(process.hThread);
  ::WaitForSingleObject(process.hProcess, INFINITE);
  DWORD exit_code = kLaunchFailed;
  ::GetExitCodeProcess(process.hProcess, &exit_code);
  ::CloseHandle(process.hProcess);
  return static_cast<int>(exit_code);
}
