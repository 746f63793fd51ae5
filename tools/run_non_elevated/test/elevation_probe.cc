// Test child of run_non_elevated: prints its token's elevation type and
// whether it is elevated, its arguments and whether it inherited the
// launcher's injected start failures, then exits with the code it was given.
#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  HANDLE token = nullptr;
  TOKEN_ELEVATION_TYPE type = TokenElevationTypeDefault;
  TOKEN_ELEVATION elevation = {};
  DWORD size = 0;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token) ||
      !::GetTokenInformation(token, TokenElevationType, &type, sizeof(type),
                             &size) ||
      !::GetTokenInformation(token, TokenElevation, &elevation,
                             sizeof(elevation), &size)) {
    return 100;
  }
  ::CloseHandle(token);
  std::wprintf(L"type=%d elevated=%lu args=%d\n", static_cast<int>(type),
               elevation.TokenIsElevated, argc - 1);
  for (int i = 1; i < argc; ++i)
    std::wprintf(L"arg=%ls\n", argv[i]);
  wchar_t failed_starts[16] = {};
  std::wprintf(
      L"failed_starts=%ls\n",
      ::GetEnvironmentVariableW(L"ZEMBLA_TEST_FAILED_STARTS", failed_starts, 16)
          ? failed_starts
          : L"none");
  return argc > 1 ? _wtoi(argv[1]) : 0;
}
