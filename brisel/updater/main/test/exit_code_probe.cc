// Starts the program its command line names, waits for it and prints its
// whole 32-bit exit code, which a Unix parent of Wine would see cut to 8
// bits; then waits until every process it started (a crash handler, say)
// has ended too, so the caller reads files no process still writes:
//   exit_code_probe PROGRAM [ARGUMENTS...]
#include <windows.h>

#include <stdio.h>
#include <wchar.h>

#include <string>
#include <vector>

namespace {

// Prints the job's processes still running, by id and program, so that a
// wait that gave up says what it waited for.
void PrintJobProcesses(HANDLE job) {
  std::vector<char> buffer(sizeof(JOBOBJECT_BASIC_PROCESS_ID_LIST) +
                           256 * sizeof(ULONG_PTR));
  auto* list =
      reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(buffer.data());
  if (!::QueryInformationJobObject(job, JobObjectBasicProcessIdList, list,
                                   static_cast<DWORD>(buffer.size()),
                                   nullptr)) {
    fprintf(stderr, "  (the job's processes cannot be listed: %lu)\n",
            ::GetLastError());
    return;
  }
  for (DWORD i = 0; i < list->NumberOfProcessIdsInList; ++i) {
    const DWORD pid = static_cast<DWORD>(list->ProcessIdList[i]);
    wchar_t path[MAX_PATH] = L"?";
    DWORD size = MAX_PATH;
    HANDLE process =
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process) {
      if (!::QueryFullProcessImageNameW(process, 0, path, &size)) {
        wcscpy(path, L"?");
      }
      ::CloseHandle(process);
    }
    fprintf(stderr, "  still running: %lu %ls\n", pid, path);
  }
}

}  // namespace

#include "base/test/transient_start.h"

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
  // The child and whatever it starts belong to one job, which tells its
  // port when the last of them has ended.
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  HANDLE port = ::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  JOBOBJECT_ASSOCIATE_COMPLETION_PORT association = {job, port};
  if (!job || !port ||
      !::SetInformationJobObject(job,
                                 JobObjectAssociateCompletionPortInformation,
                                 &association, sizeof(association))) {
    fprintf(stderr, "cannot make the job: %lu\n", ::GetLastError());
    return 1;
  }
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  if (!transient_start::StartWithRetry(L"exit_code_probe", child.c_str(), [&] {
        std::wstring line = child;
        return ::CreateProcessW(argv[1], line.data(), nullptr, nullptr, FALSE,
                                CREATE_SUSPENDED, nullptr, nullptr, &startup,
                                &process);
      })) {
    fprintf(stderr, "cannot start: %lu\n", ::GetLastError());
    return 1;
  }
  if (!::AssignProcessToJobObject(job, process.hProcess)) {
    fprintf(stderr, "cannot join the job: %lu\n", ::GetLastError());
    ::TerminateProcess(process.hProcess, 1);
    return 1;
  }
  ::ResumeThread(process.hThread);
  ::CloseHandle(process.hThread);
  // Generous: a crash under Wine waits tens of seconds for its minidump.
  constexpr DWORD kWaitMilliseconds = 240000;
  if (::WaitForSingleObject(process.hProcess, kWaitMilliseconds) !=
      WAIT_OBJECT_0) {
    fprintf(stderr, "timed out: the child did not end within %lu s\n",
            kWaitMilliseconds / 1000);
    PrintJobProcesses(job);
    ::TerminateJobObject(job, 1);
    return 1;
  }
  DWORD exit_code = 0;
  ::GetExitCodeProcess(process.hProcess, &exit_code);
  // One limit for all that follows, however many processes start and end
  // meanwhile (each is a message).
  const ULONGLONG deadline = ::GetTickCount64() + kWaitMilliseconds;
  DWORD message = 0;
  ULONG_PTR key = 0;
  OVERLAPPED* overlapped = nullptr;
  do {
    const ULONGLONG now = ::GetTickCount64();
    if (now >= deadline ||
        !::GetQueuedCompletionStatus(port, &message, &key, &overlapped,
                                     static_cast<DWORD>(deadline - now))) {
      fprintf(stderr,
              "the child's processes did not end within %lu s (its exit "
              "code: %lu)\n",
              kWaitMilliseconds / 1000, exit_code);
      PrintJobProcesses(job);
      ::TerminateJobObject(job, 1);
      return 1;
    }
  } while (message != JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO);
  printf("exit code: %lu\n", exit_code);
  fflush(stdout);
  return 0;
}
