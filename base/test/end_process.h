// Ends a test's helper process from another process. Under Wine a process
// that terminates itself (ExitProcess starts the same way) while another of
// its threads has I/O pending can stay for good on its last thread, its
// pipes open, so its peers never see it go; terminated by another process,
// it ends whole. So a process of the same program, started with the
// arguments "end PID CODE", terminates it.
#ifndef BASE_TEST_END_PROCESS_H_
#define BASE_TEST_END_PROCESS_H_

#include <windows.h>

#include <stdlib.h>

#include <cstdio>
#include <string>

#include "base/test/transient_start.h"

namespace base::test {

// Ends this process with `code` through a process of the same program
// (which its wmain hands to EndProcessIfAsked); ends itself only when that
// one could not.
[[noreturn]] inline void EndThisProcessFromAnother(UINT code) {
  wchar_t path[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring command = L"\"" + std::wstring(path) + L"\" end " +
                         std::to_wstring(::GetCurrentProcessId()) + L" " +
                         std::to_wstring(code);
  const std::wstring shown = command;
  STARTUPINFOW startup = {sizeof(startup)};
  PROCESS_INFORMATION info = {};
  if (transient_start::StartWithRetry(L"end_process", shown.c_str(), [&] {
        return ::CreateProcessW(nullptr, command.data(), nullptr, nullptr,
                                FALSE, 0, nullptr, nullptr, &startup, &info);
      })) {
    ::CloseHandle(info.hThread);
    // Only an ender that could not terminate this process returns.
    ::WaitForSingleObject(info.hProcess, INFINITE);
    ::CloseHandle(info.hProcess);
  } else {
    std::fwprintf(stderr, L"end_process: cannot start %ls: error %lu\n",
                  shown.c_str(), ::GetLastError());
  }
  ::TerminateProcess(::GetCurrentProcess(), code);
  ::ExitProcess(code);
}

// For a helper's wmain: with "end PID CODE" as the arguments, terminates
// PID with CODE and gives this process's exit code (0 when it did, 5 when
// PID cannot be opened, 6 when it cannot be terminated); -1 for any other
// arguments.
inline int EndProcessIfAsked(int argc, wchar_t** argv) {
  if (argc != 4 || std::wstring(argv[1]) != L"end")
    return -1;
  const HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE,
                                       static_cast<DWORD>(_wtoi(argv[2])));
  if (!process)
    return 5;
  const BOOL ended =
      ::TerminateProcess(process, static_cast<UINT>(_wtoi(argv[3])));
  ::CloseHandle(process);
  return ended ? 0 : 6;
}

}  // namespace base::test

#endif  // BASE_TEST_END_PROCESS_H_
