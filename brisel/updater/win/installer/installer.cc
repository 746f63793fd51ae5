#include "brisel/updater/win/installer/installer.h"

#include <cstring>
#include <string>
#include <vector>

#include "base/check.h"
#include "base/files/file_enumerator.h"
#include "brisel/updater/tag/signed_binary.h"
#include "brisel/updater/util/com_util.h"

namespace updater {
namespace {

constexpr char kInstallSwitch[] = "install";
constexpr char kEnableLoggingSwitch[] = "enable-logging";
constexpr char kLoggingModuleSwitch[] = "vmodule";
constexpr wchar_t kDefaultVerboseLogging[] =
    L"*/components/winhttp/*=1,*/components/update_client/*=2,"
    L"*/brisel/enterprise_companion/*=2,*/brisel/updater/*=2";

}  // namespace

size_t BoundedLength(const wchar_t* text, size_t capacity) {
  if (!text || capacity < 2)
    return 0;
  size_t length = 0;
  while (length < capacity - 1 && text[length])
    ++length;
  return length;
}

bool BoundedCopy(wchar_t* destination, size_t capacity, const wchar_t* source) {
  if (!destination || capacity == 0)
    return false;
  const size_t length = source ? wcslen(source) : 0;
  if (!source || length >= capacity) {
    destination[0] = L'\0';
    return false;
  }
  memcpy(destination, source, (length + 1) * sizeof(wchar_t));
  return true;
}

bool BoundedAppend(wchar_t* destination,
                   size_t capacity,
                   const wchar_t* source) {
  if (!destination || !source || capacity == 0)
    return false;
  size_t end = 0;
  while (end < capacity && destination[end])
    ++end;
  if (end == capacity)
    return false;
  const size_t length = wcslen(source);
  if (length >= capacity - end)
    return false;
  memcpy(destination + end, source, (length + 1) * sizeof(wchar_t));
  return true;
}

bool StartsWithAsciiCaseInsensitive(const wchar_t* text,
                                    const wchar_t* prefix) {
  auto fold = [](wchar_t c) {
    return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c;
  };
  for (; *prefix; ++text, ++prefix) {
    if (!*text || fold(*text) != fold(*prefix))
      return false;
  }
  return true;
}

MetainstallerResult BuildUpdaterCommandLine(
    const base::CommandLine& command_line,
    wchar_t* buffer,
    size_t capacity) {
  CHECK(buffer);
  CHECK(capacity);
  buffer[0] = L'\0';
  base::CommandLine args = command_line;
  if (args.GetSwitchValueWide(kInstallSwitch).empty()) {
    wchar_t path[kPathBufferSize] = {};
    // The call leaves the last error alone on success: an earlier failure
    // must not read as this call's and drop the tag.
    ::SetLastError(ERROR_SUCCESS);
    const DWORD length = ::GetModuleFileNameW(nullptr, path, kPathBufferSize);
    if (length != 0 && ::GetLastError() == ERROR_SUCCESS) {
      const std::string tag = tag::BinaryReadTagString(base::FilePath(path));
      if (!tag.empty())
        args.AppendSwitchUTF8(kInstallSwitch, tag);
    }
  }
  bool has_argument = false;
  for (const std::wstring& arg : args.GetArgs())
    has_argument = has_argument || arg != L"--";
  if (args.GetSwitches().empty() && !has_argument)
    return {kInvalidOption, 0};
  if (!args.HasSwitch(kEnableLoggingSwitch))
    args.AppendSwitch(kEnableLoggingSwitch);
  if (!args.HasSwitch(kLoggingModuleSwitch))
    args.AppendSwitchWide(kLoggingModuleSwitch, kDefaultVerboseLogging);
  const std::wstring text = args.ArgumentsToString();
  if (text.size() >= kCommandLineCapacity || text.size() >= capacity)
    return {kCommandStringOverflow, 0};
  BoundedCopy(buffer, capacity, text.c_str());
  return {};
}

std::optional<base::FilePath> FindOfflineAppDirectory(
    const base::FilePath& unpack_path) {
  base::FileEnumerator enumerator(unpack_path.Append(L"bin").Append(L"Offline"),
                                  false, base::FileEnumerator::kDirectories);
  for (base::FilePath path = enumerator.Next(); !path.empty();
       path = enumerator.Next()) {
    GUID guid;
    if (GuidFromString(path.BaseName().value(), &guid))
      return path;
  }
  return std::nullopt;
}

MetainstallerResult RunUpdaterFromTemp(const wchar_t* path,
                                       const wchar_t* arguments) {
  CHECK(path && *path);
  CHECK(arguments && *arguments);
  std::vector<wchar_t> command(kCommandLineBufferSize, L'\0');
  const std::wstring quoted = base::QuoteArgument(path) + L" ";
  if (!BoundedCopy(command.data(), kCommandLineCapacity, quoted.c_str()) ||
      !BoundedAppend(command.data(), kCommandLineCapacity, arguments)) {
    return {kCommandStringOverflow, 0};
  }
  return LaunchAndWaitForUpdater(path, command.data());
}

MetainstallerResult LaunchAndWaitForUpdater(const wchar_t* path,
                                            wchar_t* command_line) {
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  if (!::CreateProcessW(path, command_line, nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                        &process)) {
    const DWORD error = ::GetLastError();
    const DWORD attributes = ::GetFileAttributesW(path);
    if (error == ERROR_PATH_NOT_FOUND)
      return {kRunSetupFailedPathNotFound, attributes};
    if (error == ERROR_FILE_NOT_FOUND)
      return {kRunSetupFailedFileNotFound, attributes};
    return {kRunSetupFailedCouldNotCreateProcess, error};
  }
  ::CloseHandle(process.hThread);
  DWORD exit_code = 0;
  if (::WaitForSingleObject(process.hProcess, INFINITE) == WAIT_OBJECT_0 &&
      ::GetExitCodeProcess(process.hProcess, &exit_code)) {
    ::CloseHandle(process.hProcess);
    return {kPassThrough, exit_code};
  }
  const DWORD error = ::GetLastError();
  ::CloseHandle(process.hProcess);
  return {kWaitForProcessFailed, error};
}

}  // namespace updater
