// Starts the program its command line names, waits for it and prints its
// whole 32-bit exit code, which a Unix parent of Wine would see cut to 8
// bits:
//   exit_code_probe PROGRAM [ARGUMENTS...]
#include <windows.h>

#include <stdio.h>
#include <wchar.h>

#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    return 1;
  }
  // The rest of this process's own command line, as it was written.
  std::wstring command_line = ::GetCommandLineW();
  const wchar_t* rest = wcsstr(command_line.c_str(), argv[1]);
  if (!rest) {
    return 1;
  }
  const wchar_t* after = rest + wcslen(argv[1]);
  if (*after == L'"') {
    ++after;
  }
  std::wstring child =
      L"\"" + std::wstring(argv[1]) + L"\"" + std::wstring(after);
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  if (!::CreateProcessW(argv[1], child.data(), nullptr, nullptr, FALSE, 0,
                        nullptr, nullptr, &startup, &process)) {
    fprintf(stderr, "cannot start: %lu\n", ::GetLastError());
    return 1;
  }
  ::CloseHandle(process.hThread);
  if (::WaitForSingleObject(process.hProcess, 120000) != WAIT_OBJECT_0) {
    ::TerminateProcess(process.hProcess, 1);
    fprintf(stderr, "timed out\n");
    return 1;
  }
  DWORD exit_code = 0;
  ::GetExitCodeProcess(process.hProcess, &exit_code);
  printf("exit code: %lu\n", exit_code);
  fflush(stdout);
  return 0;
}
