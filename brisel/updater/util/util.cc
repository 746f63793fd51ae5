#include "brisel/updater/util/util.h"

#include <windows.h>

#include <shlobj.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <set>
#include <string>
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
#include "base/synchronization/lock.h"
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

using NtStatus = LONG;
constexpr NtStatus kStatusNotImplemented = static_cast<NtStatus>(0xC0000002);
constexpr NtStatus kStatusInvalidInfoClass = static_cast<NtStatus>(0xC0000003);
constexpr NtStatus kStatusInfoLengthMismatch =
    static_cast<NtStatus>(0xC0000004);
constexpr int kFileProcessIdsUsingFileInformation = 47;

struct IoStatus {
  union {
    NtStatus status;
    void* pointer;
  };
  ULONG_PTR information;
};

FARPROC NtdllFunction(const char* name) {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll ? ::GetProcAddress(ntdll, name) : nullptr;
}

enum class Users {
  kNone,
  kSome,
  // The system has no such query (Wine).
  kNotAnswered,
  kUnknown,
};

// Whether a process other than this one has the file of `handle` open. The
// query's own handle is one of this process's, so this process's handles
// are not seen.
Users OtherProcessesUsingFile(HANDLE handle) {
  using Query = NtStatus(NTAPI*)(HANDLE, IoStatus*, void*, ULONG, int);
  static const auto query =
      reinterpret_cast<Query>(NtdllFunction("NtQueryInformationFile"));
  if (!query) {
    return Users::kUnknown;
  }
  // The count, then the ids from the second slot on; room for 64 processes
  // at first, and more than 65536 is no answer to trust.
  for (size_t capacity = 64; capacity <= 65536; capacity *= 4) {
    std::vector<ULONG_PTR> buffer(capacity + 1);
    IoStatus io = {};
    const NtStatus status =
        query(handle, &io, buffer.data(),
              static_cast<ULONG>(buffer.size() * sizeof(ULONG_PTR)),
              kFileProcessIdsUsingFileInformation);
    if (status == kStatusInfoLengthMismatch) {
      continue;
    }
    if (status == kStatusNotImplemented || status == kStatusInvalidInfoClass) {
      return Users::kNotAnswered;
    }
    if (status < 0) {
      return Users::kUnknown;
    }
    const ULONG count = *reinterpret_cast<const ULONG*>(buffer.data());
    if (count > capacity) {
      return Users::kUnknown;
    }
    const ULONG_PTR self = ::GetCurrentProcessId();
    return std::any_of(buffer.begin() + 1, buffer.begin() + 1 + count,
                       [self](ULONG_PTR pid) { return pid != self; })
               ? Users::kSome
               : Users::kNone;
  }
  return Users::kUnknown;
}

bool IsGone(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// Reads the start of a small file of the host's process files: empty when
// it is gone (its process or descriptor ended), none when it cannot be read.
std::optional<std::string> ReadStart(const std::wstring& path) {
  const base::win::ScopedHandle file(
      ::CreateFileW(path.c_str(), GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  char text[512];
  DWORD read = 0;
  if (file.IsValid() &&
      ::ReadFile(file.Get(), text, sizeof(text), &read, nullptr)) {
    return std::string(text, read);
  }
  // A read fails too once what it describes has ended.
  if (IsGone(::GetLastError()) ||
      (::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES &&
       IsGone(::GetLastError()))) {
    return std::string();
  }
  return std::nullopt;
}

// The names in a directory of the host's process files: empty when it is
// gone, none when it cannot be listed or holds more names than any real one
// does.
std::optional<std::vector<std::wstring>> ListNames(
    const std::wstring& directory) {
  WIN32_FIND_DATAW found = {};
  const HANDLE search = ::FindFirstFileW((directory + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    return IsGone(::GetLastError())
               ? std::optional<std::vector<std::wstring>>(std::in_place)
               : std::nullopt;
  }
  constexpr size_t kMostNames = 1 << 20;
  std::vector<std::wstring> names;
  bool complete = true;
  do {
    if (found.cFileName[0] == L'.') {
      continue;
    }
    if (names.size() == kMostNames) {
      complete = false;
      break;
    }
    names.push_back(found.cFileName);
  } while (::FindNextFileW(search, &found));
  complete = complete && ::GetLastError() == ERROR_NO_MORE_FILES;
  ::FindClose(search);
  if (!complete) {
    return std::nullopt;
  }
  return names;
}

constexpr wchar_t kHostProcesses[] = L"\\\\?\\unix\\proc";

// The inode numbers of the files that the Wine server `pid` holds open;
// none when they cannot be read in full.
std::optional<std::set<uint64_t>> FilesOpenInServer(const std::wstring& pid) {
  const std::wstring descriptors =
      std::wstring(kHostProcesses) + L"\\" + pid + L"\\fdinfo";
  const std::optional<std::vector<std::wstring>> numbers =
      ListNames(descriptors);
  if (!numbers) {
    return std::nullopt;
  }
  std::set<uint64_t> open;
  for (const std::wstring& number : *numbers) {
    const std::optional<std::string> info =
        ReadStart(descriptors + L"\\" + number);
    if (!info) {
      return std::nullopt;
    }
    // Closed meanwhile.
    if (info->empty()) {
      continue;
    }
    const size_t at = info->find("\nino:");
    const size_t digits =
        at == std::string::npos ? at : info->find_first_not_of(" \t", at + 5);
    const size_t end = digits == std::string::npos
                           ? digits
                           : info->find_first_not_of("0123456789", digits);
    uint64_t inode = 0;
    if (end == std::string::npos || end == digits ||
        !base::StringToUint64(
            std::string_view(*info).substr(digits, end - digits), &inode)) {
      return std::nullopt;
    }
    open.insert(inode);
  }
  return open;
}

// The ids of the host's Wine servers; none when the processes cannot be
// listed.
std::optional<std::vector<std::wstring>> WineServers() {
  const std::optional<std::vector<std::wstring>> pids =
      ListNames(kHostProcesses);
  if (!pids) {
    return std::nullopt;
  }
  std::vector<std::wstring> servers;
  for (const std::wstring& pid : *pids) {
    if (pid.find_first_not_of(L"0123456789") != std::wstring::npos) {
      continue;
    }
    // Any process may read another's name; one that ended meanwhile holds
    // nothing.
    const std::optional<std::string> name =
        ReadStart(std::wstring(kHostProcesses) + L"\\" + pid + L"\\comm");
    if (name && name->starts_with("wineserver")) {
      servers.push_back(pid);
    }
  }
  return servers;
}

std::optional<uint64_t> IndexOf(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION information = {};
  if (!::GetFileInformationByHandle(file, &information)) {
    return std::nullopt;
  }
  return (uint64_t{information.nFileIndexHigh} << 32) |
         information.nFileIndexLow;
}

// This process's program file, opened for its attributes alone.
base::win::ScopedHandle OpenProgramFile() {
  wchar_t program[MAX_PATH * 2] = {};
  const DWORD length = ::GetModuleFileNameW(
      nullptr, program, static_cast<DWORD>(std::size(program)));
  if (length == 0 || length >= std::size(program)) {
    return base::win::ScopedHandle();
  }
  return base::win::ScopedHandle(
      ::CreateFileW(program, FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// The index of this process's program file, which the server that runs
// this process holds open while it runs.
std::optional<uint64_t> ProgramIndex() {
  const base::win::ScopedHandle file = OpenProgramFile();
  return file.IsValid() ? IndexOf(file.Get()) : std::nullopt;
}

// Where the system cannot say who uses a file (Wine): a Wine server holds
// a descriptor of every file that the processes it runs have open, this
// one's included, and the host's process files list each with its inode
// number, which is what Wine gives as a file's index. Reading them opens
// nothing of those files. Only the servers that run this process count
// (another server's processes are another prefix's, another machine as
// the programs see it); they are found once, by this process's program
// file among their open files, and found again should they no longer hold
// it. None when their files cannot be read in full, or no server holds
// this process's program: then what is open cannot be seen.
std::optional<std::set<uint64_t>> FilesOpenInWine() {
  static const std::optional<uint64_t> program = ProgramIndex();
  static base::Lock* const lock = new base::Lock();
  static std::vector<std::wstring>* const own_servers =
      new std::vector<std::wstring>();
  if (!program) {
    return std::nullopt;
  }
  std::vector<std::wstring> servers;
  {
    base::AutoLock hold(*lock);
    servers = *own_servers;
  }
  std::set<uint64_t> open;
  for (const std::wstring& server : servers) {
    std::optional<std::set<uint64_t>> files = FilesOpenInServer(server);
    if (!files) {
      return std::nullopt;
    }
    open.merge(*files);
  }
  if (!servers.empty() && open.contains(*program)) {
    return open;
  }
  const std::optional<std::vector<std::wstring>> all = WineServers();
  if (!all) {
    return std::nullopt;
  }
  open.clear();
  servers.clear();
  for (const std::wstring& server : *all) {
    // One that cannot be read runs for another user: not this process.
    std::optional<std::set<uint64_t>> files = FilesOpenInServer(server);
    if (!files) {
      continue;
    }
    if (files->contains(*program)) {
      servers.push_back(server);
      open.merge(*files);
    }
  }
  if (servers.empty()) {
    return std::nullopt;
  }
  base::AutoLock hold(*lock);
  *own_servers = servers;
  return open;
}

// Whether the system says which processes use a file, as asked of this
// process's program file.
bool SystemAnswersWhoUsesFiles() {
  static const bool answers = [] {
    const base::win::ScopedHandle file = OpenProgramFile();
    return !file.IsValid() ||
           OtherProcessesUsingFile(file.Get()) != Users::kNotAnswered;
  }();
  return answers;
}

// Whether another process holds an entry of the tree open; none when that
// cannot be told. Each entry is opened for its attributes alone, sharing
// everything, which takes part in no sharing check, and the system is asked
// who uses it; a link is checked, never followed, and an entry that is gone
// is not in use.
std::optional<bool> IsTreeHeldOpenByOthers(const base::FilePath& directory) {
  const auto held_open = [](const base::FilePath& path) -> std::optional<bool> {
    const base::win::ScopedHandle handle(::CreateFileW(
        path.value().c_str(), FILE_READ_ATTRIBUTES | SYNCHRONIZE,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!handle.IsValid()) {
      return IsGone(::GetLastError()) ? std::optional<bool>(false)
                                      : std::nullopt;
    }
    switch (OtherProcessesUsingFile(handle.Get())) {
      case Users::kNone:
        return false;
      case Users::kSome:
        return true;
      case Users::kNotAnswered:
      case Users::kUnknown:
        break;
    }
    return std::nullopt;
  };
  if (const std::optional<bool> held = held_open(directory); !held || *held) {
    return held;
  }
  base::FileEnumerator entries(
      directory, /*recursive=*/true,
      base::FileEnumerator::kFiles | base::FileEnumerator::kDirectories);
  for (base::FilePath path = entries.Next(); !path.empty();
       path = entries.Next()) {
    if (const std::optional<bool> held = held_open(path); !held || *held) {
      return held;
    }
  }
  return false;
}

// The file indexes of a tree's entries, the directory's own included, as
// its listings give them, so that no entry is opened (under Wine a handle
// to a file, even for its attributes only, keeps a delete of it from
// freeing the name until the handle closes); links are not followed. None
// when a listing fails, gives no index, or the tree is larger than any
// real one.
std::optional<std::set<uint64_t>> TreeIndexes(const base::FilePath& directory) {
  constexpr size_t kMostEntries = 1 << 20;
  std::set<uint64_t> indexes;
  std::vector<base::FilePath> pending = {directory};
  while (!pending.empty()) {
    const base::FilePath next = pending.back();
    pending.pop_back();
    const base::win::ScopedHandle listing(::CreateFileW(
        next.value().c_str(), FILE_LIST_DIRECTORY | SYNCHRONIZE,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!listing.IsValid()) {
      // Gone meanwhile.
      if (IsGone(::GetLastError())) {
        continue;
      }
      return std::nullopt;
    }
    alignas(8) uint8_t buffer[16 << 10];
    FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
    while (::GetFileInformationByHandleEx(listing.Get(), kind, buffer,
                                          sizeof(buffer))) {
      kind = FileIdBothDirectoryInfo;
      for (size_t offset = 0;;) {
        const auto* entry =
            reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer + offset);
        if (sizeof(buffer) - offset <
                offsetof(FILE_ID_BOTH_DIR_INFO, FileName) ||
            entry->FileNameLength >
                sizeof(buffer) - offset -
                    offsetof(FILE_ID_BOTH_DIR_INFO, FileName)) {
          return std::nullopt;
        }
        const std::wstring_view name(entry->FileName,
                                     entry->FileNameLength / sizeof(wchar_t));
        if (name != L"..") {
          if (entry->FileId.QuadPart == 0 || indexes.size() == kMostEntries) {
            return std::nullopt;
          }
          indexes.insert(static_cast<uint64_t>(entry->FileId.QuadPart));
          if (name != L"." &&
              (entry->FileAttributes &
               (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ==
                  FILE_ATTRIBUTE_DIRECTORY) {
            pending.push_back(next.Append(name));
          }
        }
        if (entry->NextEntryOffset == 0) {
          break;
        }
        if (entry->NextEntryOffset % alignof(FILE_ID_BOTH_DIR_INFO) != 0) {
          return std::nullopt;
        }
        offset += entry->NextEntryOffset;
        if (offset >= sizeof(buffer)) {
          return std::nullopt;
        }
      }
    }
    if (::GetLastError() != ERROR_NO_MORE_FILES) {
      return std::nullopt;
    }
  }
  return indexes;
}

// Whether any process, this one included, holds an entry of the tree open,
// where the system cannot say who uses a file (Wine): the tree's listings
// give its entries' indexes, compared, once they are closed, with the
// inode numbers of what the Wine server holds open. Only inode numbers are
// compared, so a file of another file system with the same number keeps
// the tree too. None when that cannot be told.
std::optional<bool> IsTreeHeldOpenInWine(const base::FilePath& directory) {
  const std::optional<std::set<uint64_t>> indexes = TreeIndexes(directory);
  if (!indexes) {
    return std::nullopt;
  }
  if (indexes->empty()) {
    return false;
  }
  const std::optional<std::set<uint64_t>> open = FilesOpenInWine();
  if (!open) {
    return std::nullopt;
  }
  return std::any_of(indexes->begin(), indexes->end(),
                     [&](uint64_t index) { return open->contains(index); });
}

// The directories of this process's own runs are live, between their steps
// too, when nothing is held open there; what this process itself holds
// open is not seen where the system answers who uses a file.
bool IsMadeByThisProcess(const base::FilePath& directory) {
  const std::wstring name = directory.BaseName().value();
  const base::ProcessId self = ::GetCurrentProcessId();
  if (InstallTempDirOwner(name) == self) {
    return true;
  }
  for (const wchar_t* marker : kLeftoverTempDirectoryMarkers) {
    if (RunDirectoryOwner(name, Wide(kProductUpdaterName) + marker) == self) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool IsRunningUnderWine() {
  static const bool under_wine = NtdllFunction("wine_get_version") != nullptr;
  return under_wine;
}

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
  if (IsMadeByThisProcess(directory)) {
    return true;
  }
  // Asked so that no open of anyone else can fail because of it: a handle
  // with data or delete access, even for an instant, makes a concurrent
  // open that shares less fail (an installer's, which shares only reading).
  // Not knowing counts as in use: a kept directory costs only space.
  const std::optional<bool> held =
      SystemAnswersWhoUsesFiles() ? IsTreeHeldOpenByOthers(directory)
      : IsRunningUnderWine()      ? IsTreeHeldOpenInWine(directory)
                                  : std::nullopt;
  return !held || *held || IsRunFrom(directory);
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
