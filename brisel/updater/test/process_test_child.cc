// A child for the process tests. "ready <event handle in hex> [any...]" sets
// the inherited event once it runs and then stays (two minutes at most) until
// it is ended; "signal <event name>" sets a named event and exits. Extra
// arguments are for the command line the parent reads back.
#include <windows.h>

#include <shellapi.h>

#include <cstdint>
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
  if (mode == L"signal") {
    HANDLE event = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[2]);
    return event && ::SetEvent(event) ? 0 : 91;
  }
  return 90;
}
