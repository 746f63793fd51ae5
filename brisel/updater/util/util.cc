#include "brisel/updater/util/util.h"

#include <windows.h>

#include <shlobj.h>

#include <algorithm>
#include <iterator>
#include <string_view>
#include <vector>

#include "base/files/file.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/files/path_for_log.h"
#include "base/files/path_registry.h"
#include "base/files/temp_file_util.h"
#include "base/logging.h"
#include "base/process/process.h"
#include "base/process/process_iterator.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/string_util.h"
#include "base/strings/utf_string_conversions.h"
#include "base/win/access_token.h"
#include "base/win/scoped_handle.h"

namespace updater {
namespace {

std::wstring Wide(std::string_view ascii) {
  return std::wstring(ascii.begin(), ascii.end());
}

std::wstring WithoutWhitespace(std::wstring_view text) {
  std::wstring result;
  for (wchar_t c : text) {
    if (!(c < 0x80 && base::IsAsciiWhitespace(static_cast<char>(c)))) {
      result.push_back(c);
    }
  }
  return result;
}

std::optional<base::FilePath> Under(std::optional<base::FilePath> directory,
                                    std::wstring_view name) {
  if (!directory) {
    return std::nullopt;
  }
  return directory->Append(name);
}

// A directory that a failed rollback kept has a mark beside it: a file named
// after it, this suffix and the scope's tag. Beside it, so that the kept
// files stay as the rollback left them.
constexpr wchar_t kRollbackKeptSuffix[] = L".rollback-kept-";

// "system", or "user-" and the user's SID: user scopes of several users
// may share one base directory.
std::optional<std::wstring> RollbackKeptTag(UpdaterScope scope) {
  if (scope == UpdaterScope::kSystem) {
    return L"system";
  }
  const std::optional<base::win::AccessToken> token =
      base::win::AccessToken::FromCurrentProcess();
  if (!token) {
    return std::nullopt;
  }
  const std::optional<std::wstring> sid = token->User().ToSddlString();
  if (!sid) {
    return std::nullopt;
  }
  return L"user-" + *sid;
}

bool IsRollbackKept(const base::FilePath& directory) {
  return !base::FileEnumerator(
              directory.DirName(), /*recursive=*/false,
              base::FileEnumerator::kFiles,
              directory.BaseName().value() + kRollbackKeptSuffix + L"*")
              .Next()
              .empty();
}

bool IsRunFrom(const base::FilePath& directory) {
  const std::wstring prefix =
      directory.StripTrailingSeparators().value() + L"\\";
  base::ProcessIterator processes(nullptr);
  for (const base::ProcessEntry* entry = processes.NextAccepted(); entry;
       entry = processes.NextAccepted()) {
    const base::Process process = base::Process::Open(
        entry->th32ProcessID, PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE);
    // An ended process that is still listed while handles to it remain
    // holds nothing.
    if (!process.IsValid() ||
        ::WaitForSingleObject(process.Handle(), 0) != WAIT_TIMEOUT) {
      continue;
    }
    wchar_t image[MAX_PATH * 2] = {};
    DWORD size = static_cast<DWORD>(std::size(image));
    if (::QueryFullProcessImageNameW(process.Handle(), 0, image, &size) &&
        size > prefix.size() &&
        ::CompareStringOrdinal(image, static_cast<int>(prefix.size()),
                               prefix.c_str(), static_cast<int>(prefix.size()),
                               TRUE) == CSTR_EQUAL) {
      return true;
    }
  }
  return false;
}

// An open that shares nothing fails while any other handle reads, writes,
// deletes or traverses the entry; a link is checked, never followed.
bool IsHeldOpen(const base::FilePath& path) {
  const base::win::ScopedHandle handle(::CreateFileW(
      path.value().c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  return !handle.IsValid() && ::GetLastError() == ERROR_SHARING_VIOLATION;
}

}  // namespace

std::optional<base::FilePath> GetInstallDirectory(UpdaterScope scope) {
  base::FilePath base_directory;
  if (!base::PathRegistry::Get(scope == UpdaterScope::kSystem
                                   ? base::ProgramFiles6432
                                   : base::LocalAppData,
                               &base_directory)) {
    LOG(ERROR) << "Can't retrieve app data directory.";
    return std::nullopt;
  }
  return base_directory.AppendUTF8(kMakerDirectoryName)
      .AppendUTF8(kProductUpdaterName);
}

std::optional<base::FilePath> GetVersionedInstallDirectory(
    UpdaterScope scope,
    const base::Version& version) {
  const std::optional<base::FilePath> install_directory =
      GetInstallDirectory(scope);
  if (!install_directory) {
    return std::nullopt;
  }
  return install_directory->AppendUTF8(version.GetString());
}

std::optional<base::FilePath> GetUpdaterExecutablePath(
    UpdaterScope scope,
    const base::Version& version) {
  return Under(GetVersionedInstallDirectory(scope, version), kExecutableName);
}

std::optional<base::FilePath> GetCrashDatabasePath(UpdaterScope scope) {
  return Under(GetVersionedInstallDirectory(scope),
               kCrashDatabaseDirectoryName);
}

std::optional<base::FilePath> EnsureCrashDatabasePath(UpdaterScope scope) {
  const std::optional<base::FilePath> path = GetCrashDatabasePath(scope);
  if (!path || !base::CreateDirectory(*path)) {
    return std::nullopt;
  }
  return path;
}

std::optional<base::FilePath> GetCrxCacheDirectory(UpdaterScope scope) {
  return Under(GetInstallDirectory(scope), kCrxCacheDirectoryName);
}

std::optional<base::FilePath> GetLogFilePath(UpdaterScope scope) {
  return Under(GetInstallDirectory(scope), kLogFileName);
}

std::optional<base::FilePath> GetHistoryFilePath(UpdaterScope scope) {
  return Under(GetInstallDirectory(scope), kHistoryFileName);
}

std::optional<base::FilePath> GetLegacyUpdaterExePath(UpdaterScope scope) {
  base::FilePath base_directory;
  if (!base::PathRegistry::Get(scope == UpdaterScope::kSystem
                                   ? base::ProgramFilesX86
                                   : base::LocalAppData,
                               &base_directory)) {
    LOG(ERROR) << "Can't retrieve ZemblaUpdate base directory.";
    return std::nullopt;
  }
  return base_directory.AppendUTF8(kMakerDirectoryName)
      .Append(kLegacyUpdaterDirectoryName)
      .Append(kLegacyUpdaterExeName);
}

base::FilePath GetUpdaterExeName() {
  return base::FilePath(kExecutableName);
}

std::optional<base::FilePath> GetInstallTempBaseDirectory() {
  base::FilePath temp_directory;
  if (::IsUserAnAdmin()
          ? !base::PathRegistry::Get(base::SystemTempDirectory, &temp_directory)
          : !base::GetTempDirectory(&temp_directory)) {
    return std::nullopt;
  }
  return temp_directory;
}

std::optional<base::ProcessId> RunDirectoryOwner(std::wstring_view name,
                                                 std::wstring_view prefix) {
  if (!name.starts_with(prefix)) {
    return std::nullopt;
  }
  name.remove_prefix(prefix.size());
  const size_t separator = name.find(L'_');
  if (separator == std::wstring_view::npos || separator == 0 ||
      separator + 1 == name.size()) {
    return std::nullopt;
  }
  const auto all_digits = [](std::wstring_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](wchar_t c) { return c >= L'0' && c <= L'9'; });
  };
  const std::wstring_view pid = name.substr(0, separator);
  if (!all_digits(pid) || !all_digits(name.substr(separator + 1))) {
    return std::nullopt;
  }
  unsigned value = 0;
  if (!base::StringToUint(base::ConvertWideToUTF8(pid), &value)) {
    return std::nullopt;
  }
  return static_cast<base::ProcessId>(value);
}

std::optional<base::ProcessId> InstallTempDirOwner(std::wstring_view name) {
  return RunDirectoryOwner(name, Wide(kMakerDirectoryName));
}

// A process that cannot be opened for a reason other than its absence
// (another user's) counts as alive; so does one that started no later than
// the directory, give or take the file system's coarsest time stamps: only
// a process that started clearly after the directory is another one with a
// reused id.
bool RunDirectoryOwnerAlive(base::ProcessId pid, base::Time made) {
  const base::Process process =
      base::Process::Open(pid, PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE);
  if (!process.IsValid()) {
    return ::GetLastError() != ERROR_INVALID_PARAMETER;
  }
  int exit_code = 0;
  if (process.WaitForExitWithTimeout(base::TimeDelta(), &exit_code)) {
    return false;
  }
  const base::Time started = process.CreationTime();
  constexpr base::TimeDelta kTimeStampSlack = base::Seconds(2);
  return started.is_null() || made.is_null() ||
         started <= made + kTimeStampSlack;
}

bool IsDirectoryInUse(const base::FilePath& directory) {
  if (IsHeldOpen(directory)) {
    return true;
  }
  base::FileEnumerator entries(
      directory, /*recursive=*/true,
      base::FileEnumerator::kFiles | base::FileEnumerator::kDirectories);
  for (base::FilePath path = entries.Next(); !path.empty();
       path = entries.Next()) {
    if (IsHeldOpen(path)) {
      return true;
    }
  }
  return IsRunFrom(directory);
}

namespace {

// Deletes the directories in `base_directory` that a run made with
// CreateTemporaryDirInDir and `prefix`, once that run has ended and nothing
// uses them any more.
void DeleteDirectoriesOfEndedRuns(const base::FilePath& base_directory,
                                  const std::wstring& prefix) {
  std::vector<base::FilePath> stale;
  base::FileEnumerator(base_directory, /*recursive=*/false,
                       base::FileEnumerator::kDirectories, prefix + L"*")
      .ForEach([&](const base::FilePath& path) {
        const std::optional<base::ProcessId> pid =
            RunDirectoryOwner(path.BaseName().value(), prefix);
        base::FileInfo info;
        if (!pid || !base::GetFileInfo(path, &info) ||
            RunDirectoryOwnerAlive(*pid, info.creation_time)) {
          return;
        }
        if (IsRollbackKept(path)) {
          LOG(WARNING) << "The files that a failed rollback could not put "
                          "back are kept in "
                       << base::PathForLog(path);
          return;
        }
        // A child of the run, such as the updater that the metainstaller
        // started from it, may outlive the process that made it.
        if (IsDirectoryInUse(path)) {
          VLOG(1) << "Keeping the directory of an earlier run that is still "
                     "in use: "
                  << base::PathForLog(path);
          return;
        }
        stale.push_back(path);
      });
  for (const base::FilePath& path : stale) {
    VLOG(1) << "Deleting the directory of an earlier run: "
            << base::PathForLog(path);
    if (!base::DeletePathRecursively(path)) {
      VLOG(1) << "Cannot delete " << base::PathForLog(path);
    }
  }
}

}  // namespace

void DeleteStaleInstallTempDirs(const base::FilePath& base_directory) {
  DeleteDirectoriesOfEndedRuns(base_directory, Wide(kMakerDirectoryName));
}

void DeleteStaleUpdateClientTempDirs(const base::FilePath& temp_directory) {
  for (const wchar_t* marker : kRunTempDirectoryMarkers) {
    DeleteDirectoriesOfEndedRuns(temp_directory,
                                 Wide(kProductUpdaterName) + marker);
  }
}

bool KeepRollbackBackups(UpdaterScope scope, const base::FilePath& directory) {
  const std::optional<std::wstring> tag = RollbackKeptTag(scope);
  if (!tag) {
    return false;
  }
  const base::win::ScopedHandle mark(::CreateFileW(
      (directory.StripTrailingSeparators().value() + kRollbackKeptSuffix + *tag)
          .c_str(),
      GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
      nullptr));
  return mark.IsValid();
}

void DeleteKeptRollbackBackups(UpdaterScope scope,
                               const base::FilePath& base_directory) {
  const std::optional<std::wstring> tag = RollbackKeptTag(scope);
  if (!tag) {
    return;
  }
  const std::wstring suffix = kRollbackKeptSuffix + *tag;
  std::vector<base::FilePath> marks;
  base::FileEnumerator(base_directory, /*recursive=*/false,
                       base::FileEnumerator::kFiles,
                       Wide(kMakerDirectoryName) + L"*" + suffix)
      .ForEach([&](const base::FilePath& mark) { marks.push_back(mark); });
  for (const base::FilePath& mark : marks) {
    const std::wstring name = mark.BaseName().value();
    // A short (8.3) name can match the pattern as well.
    if (!name.ends_with(suffix)) {
      continue;
    }
    const std::wstring kept_name = name.substr(0, name.size() - suffix.size());
    if (!InstallTempDirOwner(kept_name)) {
      continue;
    }
    const base::FilePath kept = base_directory.Append(kept_name);
    VLOG(1) << "Deleting the files that an earlier rollback kept: "
            << base::PathForLog(kept);
    if (base::DeletePathRecursively(kept)) {
      base::DeleteFile(mark);
    } else {
      VLOG(1) << "Cannot delete " << base::PathForLog(kept);
    }
  }
}

std::optional<base::FilePath> CreateInstallTempDir() {
  const std::optional<base::FilePath> temp_directory =
      GetInstallTempBaseDirectory();
  if (!temp_directory) {
    return std::nullopt;
  }
  // Runs that were killed never deleted theirs, nor the downloads and
  // unpacked packages of their installs.
  DeleteStaleInstallTempDirs(*temp_directory);
  base::FilePath update_client_temp;
  if (base::GetSecureTempDirectory(&update_client_temp)) {
    DeleteStaleUpdateClientTempDirs(update_client_temp);
  }
  base::FilePath new_directory;
  if (!base::CreateTemporaryDirInDir(*temp_directory, Wide(kMakerDirectoryName),
                                     &new_directory)) {
    return std::nullopt;
  }
  // Something may have removed it in between; the installer needs it.
  if (!base::DirectoryExists(new_directory) &&
      !base::CreateDirectory(new_directory)) {
    return std::nullopt;
  }
  return new_directory;
}

std::unique_ptr<base::TempDirScope> CreateSecureTempDir() {
  const std::optional<base::FilePath> path = CreateInstallTempDir();
  if (!path)
    return nullptr;
  auto scope = std::make_unique<base::TempDirScope>();
  if (!scope->Set(*path))
    return nullptr;
  return scope;
}

std::string GetUpdaterUserAgent(const base::Version& version) {
  return std::string(kProductUpdaterName) + " " + version.GetString();
}

std::wstring GetTaskDescription(UpdaterScope scope,
                                const base::Version& version) {
  return Wide(kProductUpdaterName) + L" Task " +
         (scope == UpdaterScope::kSystem ? L"System " : L"User ") +
         Wide(version.GetString());
}

std::wstring GetTaskNamePrefix(UpdaterScope scope,
                               const base::Version& version) {
  return WithoutWhitespace(GetTaskDescription(scope, version));
}

std::wstring GetServiceName(bool is_internal_service,
                            const base::Version& version) {
  return WithoutWhitespace(
      Wide(kProductUpdaterName) + L" " +
      (is_internal_service ? L"InternalService" : L"Service") + L" " +
      Wide(version.GetString()));
}

void EnumerateLeftoverTempDirectories(
    const std::function<void(const base::FilePath&)>& visitor) {
  base::FilePath temp_directory;
  if (base::GetSecureTempDirectory(&temp_directory)) {
    EnumerateLeftoverTempDirectories(temp_directory, visitor);
  }
}

void EnumerateLeftoverTempDirectories(
    const base::FilePath& temp_directory,
    const std::function<void(const base::FilePath&)>& visitor) {
  for (const wchar_t* marker : kLeftoverTempDirectoryMarkers) {
    base::FileEnumerator enumerator(
        temp_directory, /*recursive=*/false, base::FileEnumerator::kDirectories,
        L"*" + Wide(kProductUpdaterName) + marker + L"*");
    for (base::FilePath path = enumerator.Next(); !path.empty();
         path = enumerator.Next()) {
      visitor(path);
    }
  }
}

std::vector<base::FilePath> FindFilesMatching(
    const base::FilePath& directory,
    const std::function<bool(const base::FilePath&)>& predicate) {
  std::vector<base::FilePath> matches;
  if (directory.empty()) {
    return matches;
  }
  base::FileEnumerator enumerator(directory, /*recursive=*/true,
                                  base::FileEnumerator::kFiles);
  for (base::FilePath path = enumerator.Next(); !path.empty();
       path = enumerator.Next()) {
    if (predicate(path)) {
      matches.push_back(path);
    }
  }
  return matches;
}

bool IsValidAppId(std::string_view app_id) {
  if (app_id.empty() || app_id.size() > 256 || app_id.front() == '.') {
    return false;
  }
  for (const char c : app_id) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E || c == '/' || c == '\\') {
      return false;
    }
  }
  return true;
}

}  // namespace updater
