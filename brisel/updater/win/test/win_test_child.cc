// The stand-in application installer and action program of the Windows
// integration tests.
//
// With arguments it is an installer: it writes what it is told into the
// application's ClientState key (32-bit view), in this order, then exits
// with the chosen code:
//   --hive=HKLM|HKCU --key=<key path>
//   --count-starts           adds 1 to the DWORD "TestStarts"
//   --record-pid             DWORD "TestPid"
//   --record-env             strings "TestEnvIsMachine", "TestEnvUsageStats"
//   --record-temp            strings "TestEnvTemp", "TestEnvTmp", DWORD
//                            "TestTempIsDirectory" (1 when TEMP names an
//                            existing directory), and leaves the file
//                            "leftover.tmp" in that directory, as an
//                            installer that unpacks there would
//   --wait-event=<name>      waits (at most two minutes) for a named event
//   --progress=<n>           DWORD "InstallerProgress"
//   --stdout=<text> --stderr=<text>
//   --dword=<name>:<value>   any number of DWORD values
//   --string=<name>:<text>   any number of REG_SZ values
//   --installerdata=<path>   string "TestInstallerData", as the updater
//                            passes the installer-data file
//   --exit=<code>
// Without arguments it is an action program whose file name says what to
// do: "exit_<code>.exe" exits with the code; "wait_<name>.exe" waits (at
// most two minutes) for the named event "Local\<name>", then exits with 0.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr DWORD kMaxWaitMs = 120000;

bool StartsWith(const std::wstring& text, const wchar_t* prefix) {
  return text.rfind(prefix, 0) == 0;
}

void WaitForEvent(const std::wstring& name) {
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, name.c_str());
  if (!event)
    ::ExitProcess(90);
  ::WaitForSingleObject(event, kMaxWaitMs);
  ::CloseHandle(event);
}

int RunAsActionProgram() {
  wchar_t path[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring name(path);
  name = name.substr(name.find_last_of(L"\\/") + 1);
  name = name.substr(0, name.rfind(L'.'));
  if (StartsWith(name, L"exit_"))
    return _wtoi(name.c_str() + 5);
  if (StartsWith(name, L"wait_")) {
    WaitForEvent(L"Local\\" + name.substr(5));
    return 0;
  }
  return 91;
}

HKEY g_key = nullptr;

void WriteDword(const std::wstring& name, DWORD value) {
  if (::RegSetValueExW(g_key, name.c_str(), 0, REG_DWORD,
                       reinterpret_cast<const BYTE*>(&value),
                       sizeof(value)) != ERROR_SUCCESS) {
    ::ExitProcess(92);
  }
}

void WriteString(const std::wstring& name, const std::wstring& value) {
  if (::RegSetValueExW(g_key, name.c_str(), 0, REG_SZ,
                       reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) *
                                          sizeof(wchar_t))) != ERROR_SUCCESS) {
    ::ExitProcess(93);
  }
}

std::wstring EnvironmentValue(const wchar_t* name) {
  wchar_t value[64] = {};
  const DWORD length = ::GetEnvironmentVariableW(name, value, 64);
  return length == 0 || length >= 64 ? L"<unset>" : std::wstring(value);
}

// A path-sized value; empty when unset.
std::wstring LongEnvironmentValue(const wchar_t* name) {
  wchar_t value[MAX_PATH * 2] = {};
  const DWORD length = ::GetEnvironmentVariableW(name, value, MAX_PATH * 2);
  return length >= MAX_PATH * 2 ? std::wstring() : std::wstring(value, length);
}

void Print(FILE* stream, const std::wstring& text) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(),
                                         static_cast<int>(text.size()), nullptr,
                                         0, nullptr, nullptr);
  std::string utf8(size, '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()),
                        utf8.data(), size, nullptr, nullptr);
  std::fwrite(utf8.data(), 1, utf8.size(), stream);
  std::fflush(stream);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2)
    return RunAsActionProgram();

  HKEY root = HKEY_CURRENT_USER;
  int exit_code = 0;
  for (int i = 1; i < argc; ++i) {
    const std::wstring arg = argv[i];
    const size_t equals = arg.find(L'=');
    const std::wstring name = arg.substr(0, equals);
    const std::wstring value =
        equals == std::wstring::npos ? L"" : arg.substr(equals + 1);
    if (name == L"--hive") {
      root = value == L"HKLM" ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
    } else if (name == L"--key") {
      if (::RegCreateKeyExW(root, value.c_str(), 0, nullptr, 0,
                            KEY_READ | KEY_WRITE | KEY_WOW64_32KEY, nullptr,
                            &g_key, nullptr) != ERROR_SUCCESS) {
        return 94;
      }
    } else if (name == L"--count-starts") {
      DWORD starts = 0;
      DWORD size = sizeof(starts);
      ::RegQueryValueExW(g_key, L"TestStarts", nullptr, nullptr,
                         reinterpret_cast<BYTE*>(&starts), &size);
      WriteDword(L"TestStarts", starts + 1);
    } else if (name == L"--record-pid") {
      WriteDword(L"TestPid", ::GetCurrentProcessId());
    } else if (name == L"--record-env") {
      WriteString(L"TestEnvIsMachine",
                  EnvironmentValue(L"BKFDUpdateIsMachine"));
      WriteString(L"TestEnvUsageStats",
                  EnvironmentValue(L"BRACKENFOLD_USAGE_STATS_ENABLED"));
    } else if (name == L"--record-temp") {
      const std::wstring temp = LongEnvironmentValue(L"TEMP");
      WriteString(L"TestEnvTemp", temp);
      WriteString(L"TestEnvTmp", LongEnvironmentValue(L"TMP"));
      const DWORD attributes = ::GetFileAttributesW(temp.c_str());
      WriteDword(L"TestTempIsDirectory",
                 attributes != INVALID_FILE_ATTRIBUTES &&
                     (attributes & FILE_ATTRIBUTE_DIRECTORY));
      HANDLE leftover =
          ::CreateFileW((temp + L"\\leftover.tmp").c_str(), GENERIC_WRITE, 0,
                        nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (leftover != INVALID_HANDLE_VALUE)
        ::CloseHandle(leftover);
    } else if (name == L"--wait-event") {
      WaitForEvent(value);
    } else if (name == L"--progress") {
      WriteDword(L"InstallerProgress", wcstoul(value.c_str(), nullptr, 10));
    } else if (name == L"--stdout") {
      Print(stdout, value);
    } else if (name == L"--stderr") {
      Print(stderr, value);
    } else if (name == L"--dword" || name == L"--string") {
      const size_t colon = value.find(L':');
      if (colon == std::wstring::npos)
        return 95;
      if (name == L"--dword") {
        WriteDword(value.substr(0, colon),
                   wcstoul(value.c_str() + colon + 1, nullptr, 10));
      } else {
        WriteString(value.substr(0, colon), value.substr(colon + 1));
      }
    } else if (name == L"--installerdata") {
      WriteString(L"TestInstallerData", value);
    } else if (name == L"--exit") {
      exit_code = _wtoi(value.c_str());
    } else {
      return 96;
    }
  }
  if (g_key)
    ::RegCloseKey(g_key);
  return exit_code;
}
