// A child for the process tests. "ready <event handle in hex> [any...]" sets
// the inherited event once it runs and then stays (two minutes at most) until
// it is ended; "signal <event name>" sets a named event and exits. Extra
// arguments are for the command line the parent reads back.
// "read-loop <ready event> <stop event> <held> <read> <result>" (events as
// inherited handles in hex) holds <held> open and opens and reads <read>
// over and over, as an installer reads its package (both opened sharing
// reading only; every other open of <read> is for reading and writing,
// sharing nothing, as a program writing its own file opens it), until the
// stop event is set, then writes
// "<opens> <failed opens> <first error>" to <result>.
#include <windows.h>

#include <shellapi.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <string>

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (!argv || argc < 3) {
    return 90;
  }
  const std::wstring mode = argv[1];
  if (mode == L"ready") {
    const auto value =
        static_cast<uintptr_t>(std::wcstoull(argv[2], nullptr, 16));
    if (!::SetEvent(reinterpret_cast<HANDLE>(value))) {
      return 91;
    }
    ::Sleep(120000);
    return 0;
  }
  if (mode == L"read-loop" && argc == 7) {
    const auto event = [&](int i) {
      return reinterpret_cast<HANDLE>(
          static_cast<uintptr_t>(std::wcstoull(argv[i], nullptr, 16)));
    };
    const HANDLE held =
        ::CreateFileW(argv[4], GENERIC_READ, FILE_SHARE_READ, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held == INVALID_HANDLE_VALUE || !::SetEvent(event(2))) {
      return 91;
    }
    unsigned long opens = 0;
    unsigned long failures = 0;
    DWORD first_error = 0;
    // Two minutes at most, should the parent never stop it.
    const ULONGLONG end = ::GetTickCount64() + 120000;
    while (::WaitForSingleObject(event(3), 0) == WAIT_TIMEOUT &&
           ::GetTickCount64() < end) {
      const bool exclusive = ++opens % 2 == 0;
      const HANDLE file = ::CreateFileW(
          argv[5], exclusive ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ,
          exclusive ? 0 : FILE_SHARE_READ, nullptr, OPEN_EXISTING,
          FILE_ATTRIBUTE_NORMAL, nullptr);
      if (file == INVALID_HANDLE_VALUE) {
        if (failures++ == 0) {
          first_error = ::GetLastError();
        }
        continue;
      }
      char byte = 0;
      DWORD read = 0;
      ::ReadFile(file, &byte, 1, &read, nullptr);
      ::CloseHandle(file);
    }
    char text[64];
    const int length = std::snprintf(text, sizeof(text), "%lu %lu %lu", opens,
                                     failures, first_error);
    const HANDLE result =
        ::CreateFileW(argv[6], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    const bool wrote = result != INVALID_HANDLE_VALUE &&
                       ::WriteFile(result, text, static_cast<DWORD>(length),
                                   &written, nullptr) &&
                       written == static_cast<DWORD>(length);
    if (result != INVALID_HANDLE_VALUE) {
      ::CloseHandle(result);
    }
    ::CloseHandle(held);
    return wrote ? 0 : 92;
  }
  if (mode == L"signal") {
    HANDLE event = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[2]);
    return event && ::SetEvent(event) ? 0 : 91;
  }
  return 90;
}
