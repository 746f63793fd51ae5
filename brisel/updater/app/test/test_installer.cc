// An application installer for the installer tests, run from an unpacked
// package. Its switches say what it does: "--app" names the application,
// "--pv" writes the installed version under the application's Clients key,
// "--result", "--error", "--extra", "--text" and "--launch" write the
// installer API values, "--copy-to" copies the package's payload.txt into a
// directory together with what the installer saw (its arguments and the two
// environment variables the runner sets), "--log" leaves ".log" files in
// the package, and "--exit" is its exit code. The scope comes from the
// runner's BKFDUpdateIsMachine.
#include <windows.h>

#include <shellapi.h>

#include <cstdlib>
#include <string>

namespace {

// Returns the text after "--name=" in the first argument that has it: for "pv", "--pv=1.2" gives
// "1.2". A missing switch and an empty value both give an empty string; HasSwitch tells them
// apart.
std::wstring Switch(int argc, wchar_t** argv, const wchar_t* name) {
  const std::wstring prefix = std::wstring(L"--") + name + L"=";
  for (int i = 1; i < argc; ++i) {
    const std::wstring arg = argv[i];
    if (arg.rfind(prefix, 0) == 0) {
      return arg.substr(prefix.size());
    }
  }
  return std::wstring();
}

bool HasSwitch(int argc, wchar_t** argv, const wchar_t* name) {
  const std::wstring exact = std::wstring(L"--") + name;
  for (int i = 1; i < argc; ++i) {
    // Takes the bare switch or one with a value. The added "=" keeps a longer name from matching,
    // such as "--logs" for "log".
    if (exact == argv[i] || std::wstring(argv[i]).rfind(exact + L"=", 0) == 0) {
      return true;
    }
  }
  return false;
}

std::wstring Environment(const wchar_t* name) {
  wchar_t value[64] = {};
  const DWORD length = ::GetEnvironmentVariableW(name, value, 64);
  // On success the length leaves out the terminator; for a small buffer it is the size needed. So
  // up to 63 characters are returned, and an unset, empty or longer value reads as "<unset>".
  return length > 0 && length < 64 ? value : L"<unset>";
}

// The size is in bytes and includes the terminator, as REG_SZ data should: "1.2" is stored as (3 +
// 1) x 2 = 8 bytes.
bool WriteString(HKEY key, const wchar_t* name, const std::wstring& value) {
  return ::RegSetValueExW(
             key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
             static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) ==
         ERROR_SUCCESS;
}

bool WriteDword(HKEY key, const wchar_t* name, const std::wstring& value) {
  // Base 0 accepts decimal, 0x and octal forms. The 64-bit parse keeps values above 0x7fffffff,
  // which a 32-bit long would cap: "0x80070005" is stored as it is and "-1" as 0xffffffff.
  const DWORD number =
      static_cast<DWORD>(std::wcstoll(value.c_str(), nullptr, 0));
  return ::RegSetValueExW(key, name, 0, REG_DWORD,
                          reinterpret_cast<const BYTE*>(&number),
                          sizeof(number)) == ERROR_SUCCESS;
}

// Opens or creates the key in the 32-bit view whatever the program's own bitness, with write
// access to values only. The caller closes the handle; null means failure.
HKEY CreateKey(HKEY root, const std::wstring& path) {
  HKEY key = nullptr;
  return ::RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0,
                           KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &key,
                           nullptr) == ERROR_SUCCESS
             ? key
             : nullptr;
}

bool WriteFileText(const std::wstring& path, const std::string& text) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return false;
  }
  DWORD written = 0;
  // A short write counts as a failure too. The handle is closed before either result is returned.
  const bool ok =
      ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written,
                  nullptr) &&
      written == text.size();
  ::CloseHandle(file);
  return ok;
}

// Works per UTF-16 unit, so a character outside ASCII becomes one "?", or two when it is a
// surrogate pair.
std::string Narrow(const std::wstring& text) {
  std::string narrow;
  for (wchar_t c : text) {
    narrow.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  }
  return narrow;
}

}  // namespace

// The steps run in a fixed order, and a failing step that is checked ends the program with a code
// of its own, 90 to 95, which tells a test where it stopped. Otherwise "--exit" decides.
int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (!argv) {
    return 90;
  }
  wchar_t exe[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring dir = exe;
  // Drops the program's name and the backslash before it, so paths built on `dir` add their own.
  dir.resize(dir.find_last_of(L'\\'));

  const std::wstring app = Switch(argc, argv, L"app");
  // Only the exact value "1" selects the machine root; an unset variable means the user's.
  const HKEY root = Environment(L"BKFDUpdateIsMachine") == L"1"
                        ? HKEY_LOCAL_MACHINE
                        : HKEY_CURRENT_USER;
  const std::wstring base = L"Software\\Brackenfold\\Update\\";
  if (const std::wstring pv = Switch(argc, argv, L"pv"); !pv.empty()) {
    HKEY key = CreateKey(root, base + L"Clients\\" + app);
    if (!key || !WriteString(key, L"pv", pv)) {
      return 91;
    }
    ::RegCloseKey(key);
  }
  // Gates the four switches below: without "--result" they are ignored. These values go under
  // ClientState, while the version above goes under Clients.
  if (HasSwitch(argc, argv, L"result")) {
    HKEY key = CreateKey(root, base + L"ClientState\\" + app);
    if (!key ||
        !WriteDword(key, L"InstallerResult", Switch(argc, argv, L"result"))) {
      return 92;
    }
    if (HasSwitch(argc, argv, L"error")) {
      WriteDword(key, L"InstallerError", Switch(argc, argv, L"error"));
    }
    if (HasSwitch(argc, argv, L"extra")) {
      WriteDword(key, L"InstallerExtraCode1", Switch(argc, argv, L"extra"));
    }
    if (HasSwitch(argc, argv, L"text")) {
      WriteString(key, L"InstallerResultUIString", Switch(argc, argv, L"text"));
    }
    if (HasSwitch(argc, argv, L"launch")) {
      WriteString(key, L"InstallerSuccessLaunchCmdLine",
                  Switch(argc, argv, L"launch"));
    }
    ::RegCloseKey(key);
  }
  if (const std::wstring target = Switch(argc, argv, L"copy-to");
      !target.empty()) {
    ::CreateDirectoryW(target.c_str(), nullptr);
    // FALSE lets the copy replace an earlier payload. A target directory that could not be created
    // shows up here as a failed copy.
    if (!::CopyFileW((dir + L"\\payload.txt").c_str(),
                     (target + L"\\payload.txt").c_str(), FALSE)) {
      return 93;
    }
    // One name=value pair a line, so a test can compare the file as text; a variable the runner
    // did not set appears as "<unset>".
    std::string seen =
        "usagestats=" +
        Narrow(Environment(L"BRACKENFOLD_USAGE_STATS_ENABLED")) +
        "\nmachine=" + Narrow(Environment(L"BKFDUpdateIsMachine")) +
        "\ninstallerdata=" + Narrow(Switch(argc, argv, L"installerdata")) +
        "\n";
    if (!WriteFileText(target + L"\\seen.txt", seen)) {
      return 94;
    }
  }
  if (HasSwitch(argc, argv, L"log")) {
    ::CreateDirectoryW((dir + L"\\deep").c_str(), nullptr);
    // Two logs, one of them nested and with an upper-case extension, and a text file that is no
    // log, so a collector's search depth, case handling and filter can each be told from the
    // result.
    if (!WriteFileText(dir + L"\\setup.log", "top log line\n") ||
        !WriteFileText(dir + L"\\deep\\inner.LOG", "inner log line\n") ||
        !WriteFileText(dir + L"\\notes.txt", "not a log\n")) {
      return 95;
    }
  }
  // Without "--exit" the text is empty and parses as 0, the code for success.
  return static_cast<int>(
      std::wcstol(Switch(argc, argv, L"exit").c_str(), nullptr, 0));
}
