// Stands in for the updater inside a test metainstaller: writes its own path
// and its command line (UTF-16, one per line) to the file named by
// METAINSTALLER_TEST_OUTPUT and exits with METAINSTALLER_TEST_EXIT_CODE
// (0 when unset). With METAINSTALLER_TEST_HOLD_FILE it first starts a copy
// of itself that keeps its program file open without delete sharing for
// that many milliseconds, so the metainstaller cannot delete it; the copy
// signals once the file is open. A copy that cannot start is written to
// standard error and ends this one with 4.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/test/transient_start.h"

namespace {

int Hold(const wchar_t* milliseconds, const wchar_t* event_name) {
  wchar_t path[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  HANDLE self = ::CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  if (HANDLE opened = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, event_name)) {
    ::SetEvent(opened);
    ::CloseHandle(opened);
  }
  ::Sleep(static_cast<DWORD>(_wtoi(milliseconds)));
  ::CloseHandle(self);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 4 && std::wstring(argv[1]) == L"--hold")
    return Hold(argv[2], argv[3]);
  wchar_t path[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  if (const wchar_t* hold = _wgetenv(L"METAINSTALLER_TEST_HOLD_FILE")) {
    const std::wstring event_name = L"Local\\metainstaller_test_hold_" +
                                    std::to_wstring(::GetCurrentProcessId());
    HANDLE opened = ::CreateEventW(nullptr, TRUE, FALSE, event_name.c_str());
    std::wstring command =
        std::wstring(L"\"") + path + L"\" --hold " + hold + L" " + event_name;
    const std::wstring shown = command;
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    if (!transient_start::StartWithRetry(
            L"metainstaller_test_updater", shown.c_str(), [&] {
              return ::CreateProcessW(path, command.data(), nullptr, nullptr,
                                      FALSE, 0, nullptr, nullptr, &startup,
                                      &process);
            })) {
      std::fwprintf(stderr, L"cannot start %ls: error %lu\n", shown.c_str(),
                    ::GetLastError());
      return 4;
    }
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    ::WaitForSingleObject(opened, 30000);
    ::CloseHandle(opened);
  }
  if (const wchar_t* output = _wgetenv(L"METAINSTALLER_TEST_OUTPUT")) {
    FILE* file = _wfopen(output, L"wb");
    if (!file)
      return 3;
    const std::wstring text =
        std::wstring(path) + L"\n" + ::GetCommandLineW() + L"\n";
    fwrite(text.data(), sizeof(wchar_t), text.size(), file);
    fclose(file);
  }
  const wchar_t* code = _wgetenv(L"METAINSTALLER_TEST_EXIT_CODE");
  return code ? _wtoi(code) : 0;
}
