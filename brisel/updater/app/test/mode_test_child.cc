// Stands in for another version's updater, an enterprise companion or this
// program's own children in the mode tests. It appends a line "PID ARGS" to
// the file that the environment variable MODE_TEST_RECORD names, deletes
// the file "remove_on_run" beside it when there is one, sleeps for good
// when a file "hang" is beside it, and exits with the number in the file
// "exit_code" beside it (0 without one).
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

std::wstring Beside(const wchar_t* name) {
  wchar_t path[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring directory(path, length);
  return directory.substr(0, directory.find_last_of(L'\\') + 1) + name;
}

}  // namespace

int wmain(int, wchar_t**) {
  wchar_t record[MAX_PATH];
  if (::GetEnvironmentVariableW(L"MODE_TEST_RECORD", record, MAX_PATH)) {
    FILE* file = _wfopen(record, L"a");
    if (file) {
      const wchar_t* arguments = ::GetCommandLineW();
      std::fwprintf(file, L"%lu %ls\n", ::GetCurrentProcessId(), arguments);
      std::fclose(file);
    }
  }
  ::DeleteFileW(Beside(L"remove_on_run").c_str());
  if (::GetFileAttributesW(Beside(L"hang").c_str()) !=
      INVALID_FILE_ATTRIBUTES) {
    ::Sleep(INFINITE);
  }
  int exit_code = 0;
  if (FILE* file = _wfopen(Beside(L"exit_code").c_str(), L"r")) {
    std::fwscanf(file, L"%d", &exit_code);
    std::fclose(file);
  }
  return exit_code;
}
