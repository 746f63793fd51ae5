#include "brisel/updater/test/python3_script.h"

#include <windows.h>

#include <string>

#include "base/files/file_util.h"
#include "base/strings/utf_string_conversions.h"
#include "base/win/scoped_handle.h"

namespace updater::test {
namespace {

// Wine's own export: the host name of a DOS path, freed with HeapFree.
using WineGetUnixFileName = char*(__cdecl*)(const wchar_t*);

std::wstring QuoteArg(const std::string& arg) {
  std::wstring quoted = L"\"";
  for (char c : arg) {
    if (c == '"') {
      quoted += L'\\';
    }
    quoted += static_cast<wchar_t>(static_cast<unsigned char>(c));
  }
  return quoted + L"\"";
}

}  // namespace

std::optional<std::string> HostPath(const base::FilePath& path) {
  const auto get_unix_file_name = reinterpret_cast<WineGetUnixFileName>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"),
                       "wine_get_unix_file_name"));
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

bool StartPython3Script(const std::string& script,
                        const std::vector<std::string>& args) {
  // start.exe hands a host program to the host.
  std::wstring command_line = L"start.exe /unix " +
                              QuoteArg(ZEMBLA_HOST_PYTHON3) + L" " +
                              QuoteArg(std::string(BRISEL_UPDATER_TEST_DIR) +
                                       "/" + script);
  for (const std::string& arg : args) {
    command_line += L" " + QuoteArg(arg);
  }
  STARTUPINFOW startup_info = {sizeof(startup_info)};
  PROCESS_INFORMATION process_info = {};
  if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE,
                        0, nullptr, nullptr, &startup_info, &process_info)) {
    return false;
  }
  base::win::ScopedHandle process(process_info.hProcess);
  ::CloseHandle(process_info.hThread);
  ::WaitForSingleObject(process.Get(), INFINITE);
  return true;
}

std::optional<std::string> RunPython3Script(
    const std::string& script,
    const std::vector<std::string>& args,
    const base::FilePath& output) {
  const std::optional<std::string> output_host = HostPath(output);
  if (!output_host) {
    return std::nullopt;
  }
  std::vector<std::string> all_args = args;
  all_args.push_back(*output_host);
  if (!StartPython3Script(script, all_args)) {
    return std::nullopt;
  }
  // The host process cannot be waited for; its whole answer appears at once.
  for (int i = 0; i < 2400; ++i) {
    std::string contents;
    if (base::ReadFileContents(output, &contents)) {
      return contents;
    }
    ::Sleep(50);
  }
  return std::nullopt;
}

}  // namespace updater::test
