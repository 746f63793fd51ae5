// Runs a python3 script on the host from a test under Wine, so that files
// the code under test writes are read back by an independent reader.
#ifndef BASE_TEST_HOST_PYTHON3_H_
#define BASE_TEST_HOST_PYTHON3_H_

#include <windows.h>

#include <cstdio>

#include <optional>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/test/transient_start.h"
#include "base/win/scoped_handle.h"

namespace base::test {

// The host path of a Windows path; nothing when Wine cannot tell it.
inline std::optional<std::string> HostPath(const FilePath& path) {
  // Wine's own export: the host name of a DOS path, freed with HeapFree.
  using WineGetUnixFileName = char*(__cdecl*)(const wchar_t*);
  const auto get_unix_file_name =
      reinterpret_cast<WineGetUnixFileName>(::GetProcAddress(
          ::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name"));
  if (!get_unix_file_name) {
    return std::nullopt;
  }
  char* name = get_unix_file_name(path.value().c_str());
  if (!name) {
    return std::nullopt;
  }
  std::string result(name);
  ::HeapFree(::GetProcessHeap(), 0, name);
  return result;
}

inline std::wstring QuoteHostArg(const std::string& arg) {
  std::wstring quoted = L"\"";
  for (char c : arg) {
    if (c == '"') {
      quoted += L'\\';
    }
    quoted += static_cast<wchar_t>(static_cast<unsigned char>(c));
  }
  return quoted + L"\"";
}

// Starts the host's `python3` with `script` (host paths) and `args`, and
// returns once the launcher is done; false when it could not be started.
inline bool StartHostPython3(const std::string& python3,
                             const std::string& script,
                             const std::vector<std::string>& args) {
  // start.exe hands a host program to the host.
  std::wstring command_line =
      L"start.exe /unix " + QuoteHostArg(python3) + L" " + QuoteHostArg(script);
  for (const std::string& arg : args) {
    command_line += L" " + QuoteHostArg(arg);
  }
  STARTUPINFOW startup_info = {sizeof(startup_info)};
  PROCESS_INFORMATION process_info = {};
  // Under Wine a start now and then fails with ERROR_INTERNAL_ERROR as the
  // new process sets itself up, and works when tried again: such a start is
  // tried once more, 250 ms later, and said on standard error.
  if (!transient_start::StartWithRetry(
          L"StartHostPython3", command_line.c_str(), [&] {
            return ::CreateProcessW(nullptr, command_line.data(), nullptr,
                                    nullptr, FALSE, 0, nullptr, nullptr,
                                    &startup_info, &process_info);
          })) {
    std::fprintf(stderr, "start of start.exe for %s failed (error %lu)\n",
                 script.c_str(), ::GetLastError());
    return false;
  }
  win::ScopedHandle process(process_info.hProcess);
  ::CloseHandle(process_info.hThread);
  // The launcher hands the program over and ends; one that hangs is not
  // waited for past a minute.
  return ::WaitForSingleObject(process.Get(), 60 * 1000) == WAIT_OBJECT_0;
}

// Runs the script with `args` and the host path of `output` last, and
// returns what the script left in `output`; nothing when it could not be
// started or left nothing within two minutes. Wine cannot wait for a host
// process, so the script's answer is the file, which it must move into
// place whole (os.replace).
inline std::optional<std::string> RunHostPython3(
    const std::string& python3,
    const std::string& script,
    const std::vector<std::string>& args,
    const FilePath& output) {
  const std::optional<std::string> output_host = HostPath(output);
  if (!output_host) {
    return std::nullopt;
  }
  std::vector<std::string> all_args = args;
  all_args.push_back(*output_host);
  if (!StartHostPython3(python3, script, all_args)) {
    return std::nullopt;
  }
  // The host process cannot be waited for; its whole answer appears at once.
  for (int i = 0; i < 2400; ++i) {
    std::string contents;
    if (ReadFileContents(output, &contents)) {
      return contents;
    }
    ::Sleep(50);
  }
  return std::nullopt;
}

}  // namespace base::test

#endif  // BASE_TEST_HOST_PYTHON3_H_
