// A small program the process tests start: its first argument picks what it
// does, so a test can see exit codes, output, inherited handles, the working
// directory and the environment from inside a real child.
#include <windows.h>

#include <shellapi.h>

#include <cwchar>
#include <string>

namespace {

constexpr int kBadArguments = 90;
constexpr int kHandleUnusable = 91;
constexpr int kVariableMissing = 92;

void WriteTo(DWORD std_handle, const std::string& text) {
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(std_handle), text.data(),
              static_cast<DWORD>(text.size()), &written, nullptr);
}

std::string Narrow(const std::wstring& text) {
  if (text.empty())
    return std::string();
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(),
                                         static_cast<int>(text.size()), nullptr,
                                         0, nullptr, nullptr);
  std::string result(size, '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                        result.data(), size, nullptr, nullptr);
  return result;
}

int Run(int argc, wchar_t** argv) {
  if (argc < 2)
    return kBadArguments;
  const std::wstring mode = argv[1];
  if (mode == L"exit" && argc == 3)
    return static_cast<int>(std::wcstoul(argv[2], nullptr, 10));
  if (mode == L"echo" && argc == 3) {
    WriteTo(STD_OUTPUT_HANDLE, Narrow(argv[2]));
    return 0;
  }
  if (mode == L"echo-both" && argc == 4) {
    WriteTo(STD_OUTPUT_HANDLE, Narrow(argv[2]));
    WriteTo(STD_ERROR_HANDLE, Narrow(argv[3]));
    return 0;
  }
  if (mode == L"write-bytes" && argc == 3) {
    // A repeating alphabet, so the reader can check order and completeness.
    const unsigned long count = std::wcstoul(argv[2], nullptr, 10);
    std::string bytes(count, '\0');
    for (unsigned long i = 0; i < count; ++i)
      bytes[i] = static_cast<char>('a' + i % 26);
    WriteTo(STD_OUTPUT_HANDLE, bytes);
    return 0;
  }
  if (mode == L"sleep" && argc == 3) {
    ::Sleep(std::wcstoul(argv[2], nullptr, 10));
    return 0;
  }
  if ((mode == L"signal-event" && argc == 3) ||
      (mode == L"signal-event-after" && argc == 4)) {
    if (argc == 4)
      ::Sleep(std::wcstoul(argv[2], nullptr, 10));
    // The handle value the parent had; usable only when it was inherited.
    const auto value =
        static_cast<uintptr_t>(std::wcstoull(argv[argc - 1], nullptr, 16));
    return ::SetEvent(reinterpret_cast<HANDLE>(value)) ? 0 : kHandleUnusable;
  }
  if (mode == L"startup-info") {
    // "<flags in hex> <show window> <desktop>" as the parent set them.
    STARTUPINFOW info = {};
    info.cb = sizeof(info);
    ::GetStartupInfoW(&info);
    wchar_t text[64] = {};
    std::swprintf(text, 64, L"%lx %u ", info.dwFlags, info.wShowWindow);
    std::wstring line = text;
    line += info.lpDesktop ? (*info.lpDesktop ? info.lpDesktop : L"<empty>")
                           : L"<none>";
    WriteTo(STD_OUTPUT_HANDLE, Narrow(line));
    return 0;
  }
  if (mode == L"set-named-event" && (argc == 3 || argc == 4)) {
    // Tells a parent that did not start it directly that it ran, and (with
    // a directory) that it runs there.
    if (argc == 4) {
      wchar_t directory[MAX_PATH] = {};
      ::GetCurrentDirectoryW(MAX_PATH, directory);
      if (::lstrcmpiW(directory, argv[3]) != 0)
        return kBadArguments;
    }
    HANDLE event = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[2]);
    if (!event)
      return kHandleUnusable;
    const BOOL set = ::SetEvent(event);
    ::CloseHandle(event);
    return set ? 0 : kHandleUnusable;
  }
  if (mode == L"set-named-event-and-wait" && argc == 4) {
    // Tells the parent it is running, then stays until released, so the
    // parent can act while a launch that waits for it is still inside.
    HANDLE ready = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[2]);
    HANDLE release = ::OpenEventW(SYNCHRONIZE, FALSE, argv[3]);
    if (!ready || !release)
      return kHandleUnusable;
    ::SetEvent(ready);
    const DWORD waited = ::WaitForSingleObject(release, 30000);
    ::CloseHandle(ready);
    ::CloseHandle(release);
    return waited == WAIT_OBJECT_0 ? 0 : kBadArguments;
  }
  if (mode == L"cwd") {
    wchar_t directory[MAX_PATH] = {};
    ::GetCurrentDirectoryW(MAX_PATH, directory);
    WriteTo(STD_OUTPUT_HANDLE, Narrow(directory));
    return 0;
  }
  if (mode == L"env" && argc == 3) {
    wchar_t value[1024] = {};
    const DWORD length = ::GetEnvironmentVariableW(argv[2], value, 1024);
    if (length == 0 || length >= 1024)
      return kVariableMissing;
    WriteTo(STD_OUTPUT_HANDLE, Narrow(value));
    return 0;
  }
  return kBadArguments;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (!argv)
    return kBadArguments;
  const int result = Run(argc, argv);
  ::LocalFree(argv);
  return result;
}
