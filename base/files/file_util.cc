#include "base/files/file_util.h"

#include <winternl.h>

#include <io.h>
#include <share.h>
#include <shlwapi.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/check_op.h"
#include "base/files/file_enumerator.h"
#include "base/files/temp_file_util.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/metrics/histogram_functions.h"
#include "base/strings/utf_string_conversions.h"
#include "base/threading/platform_thread.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/win/scoped_handle.h"

namespace base {

namespace {

std::atomic<internal::BackupDeleter> g_backup_deleter{nullptr};

// Delete, copy and move refuse paths this long or longer.
bool IsTooLongPath(const FilePath& path) {
  return path.value().length() >= MAX_PATH;
}

constexpr int kReplaceMoveAttempts = 3;
constexpr TimeDelta kReplaceMoveRetryDelay = Milliseconds(50);

// Outcomes recorded in "Windows.ReplaceFileResult".
enum ReplaceFileResult {
  kReplaceSucceeded = 0,
  kUnableToMoveReplacementMoveFailed = 2,
  kUnableToMoveReplacementMoveSucceeded = 3,
  kUnableToMoveReplacement2RestoreFailed = 4,
  kUnableToMoveReplacement2Restored = 5,
  kFileNotFoundMoveFailed = 6,
  kFileNotFoundMoveSucceeded = 7,
  kOtherErrorMoveFailed = 8,
  kOtherErrorMoveSucceeded = 9,
  kUnableToMoveReplacement2NoBackupMoveFailed = 10,
  kUnableToMoveReplacement2NoBackupMoveSucceeded = 11,
  kUnableToMoveReplacement2RetriedMoveSucceeded = 12,
  kReplaceFileResultCount = 13,
};

void RecordReplaceFileResult(ReplaceFileResult result) {
  UmaHistogramExactLinear("Windows.ReplaceFileResult", result,
                          kReplaceFileResultCount);
}

File CreateBackupFile(const FilePath& dir, FilePath* path) {
  return CreateAndOpenTemporaryFileInDirWithFlags(
      dir, path,
      File::kRead | File::kWrite | File::kExclusiveRead |
          File::kExclusiveWrite | File::kCanDeleteOnClose,
      FilePath::StringType());
}

BOOL WINAPI RenameOver(LPCWSTR from, LPCWSTR to) {
  // No copy: only a rename within the volume is atomic.
  return ::MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING);
}

constexpr internal::ReplaceFileCalls kSystemReplaceFileCalls = {
    &RenameOver,  &CreateBackupFile, &::ReplaceFileW,
    &::MoveFileW, &::CopyFileW,      &::DeleteFileW};

const internal::ReplaceFileCalls* g_replace_file_calls =
    &kSystemReplaceFileCalls;

const RepeatingCallback<void(const FilePath::StringType&)>*
    g_delete_entry_hook = nullptr;

void RunDeleteEntryHook(const FilePath::StringType& name) {
  if (g_delete_entry_hook) {
    g_delete_entry_hook->Run(name);
  }
}

bool PathExistsUnblocked(const FilePath& path) {
  return ::GetFileAttributesW(path.value().c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Tries the move a few times; a lock held briefly by a scanner or indexer
// often lets go within that time.
bool MoveWithRetry(const internal::ReplaceFileCalls& calls,
                   const FilePath& from,
                   const FilePath& to) {
  for (int attempt = 0; attempt < kReplaceMoveAttempts; ++attempt) {
    if (calls.move_file(from.value().c_str(), to.value().c_str())) {
      return true;
    }
    if (attempt + 1 < kReplaceMoveAttempts) {
      PlatformThread::Sleep(kReplaceMoveRetryDelay);
    }
  }
  return false;
}

// Puts `from` at `to` when `to` does not exist, by a move or else a copy; on
// success `from` no longer exists.
bool MoveOrCopyToMissing(const internal::ReplaceFileCalls& calls,
                         const FilePath& from,
                         const FilePath& to) {
  if (MoveWithRetry(calls, from, to)) {
    return true;
  }
  if (!calls.copy_file(from.value().c_str(), to.value().c_str(), TRUE)) {
    return false;
  }
  calls.delete_file(from.value().c_str());
  return true;
}

// After a failed replace, makes sure the destination exists again: from the
// backup when the system left the old content there, else from `from`.
// Answers whether `to` now holds `from`'s content.
bool RecoverDestination(const internal::ReplaceFileCalls& calls,
                        const FilePath& from,
                        const FilePath& backup,
                        const FilePath& to) {
  if (!PathExistsUnblocked(to)) {
    if (!backup.empty() && PathExistsUnblocked(backup) &&
        MoveOrCopyToMissing(calls, backup, to)) {
      return false;
    }
    if (!PathExistsUnblocked(to) && MoveOrCopyToMissing(calls, from, to)) {
      return true;
    }
  }
  return false;
}

void DeleteBackup(const internal::ReplaceFileCalls& calls,
                  const FilePath& backup,
                  const FilePath& to) {
  // A backup is only dropped while the destination exists, so the old
  // content is never lost with it.
  if (backup.empty() || !PathExistsUnblocked(to)) {
    return;
  }
  const DWORD last_error = ::GetLastError();
  // A scanner that has just opened the backup lets go soon.
  bool deleted = false;
  for (int attempt = 0; attempt < kReplaceMoveAttempts && !deleted; ++attempt) {
    deleted = calls.delete_file(backup.value().c_str()) ||
              ::GetLastError() == ERROR_FILE_NOT_FOUND;
    if (!deleted && attempt + 1 < kReplaceMoveAttempts) {
      PlatformThread::Sleep(kReplaceMoveRetryDelay);
    }
  }
  if (!deleted && PathExistsUnblocked(backup)) {
    // The backup holds the replaced content: it must not stay behind
    // unnoticed. The pool keeps trying for longer; without one, say so.
    const internal::BackupDeleter deleter = g_backup_deleter.load();
    const bool posted = deleter && deleter(backup);
    LOG_IF(ERROR, !posted) << "Failed to delete the replaced content in "
                           << backup;
  }
  ::SetLastError(last_error);
}

// Clears the read-only bit, when set.
bool MakeWritable(const FilePath& path, DWORD attributes) {
  if (!(attributes & FILE_ATTRIBUTE_READONLY)) {
    return true;
  }
  return ::SetFileAttributesW(path.value().c_str(),
                              attributes & ~FILE_ATTRIBUTE_READONLY) != 0;
}

// Deleting never follows a link, not even one that appears while the walk
// goes on: each entry is opened relative to its parent's handle without
// following a reparse point, what the handle is decides whether it is
// entered, and it is deleted through that handle. A directory that became a
// junction is removed as a link, and a directory moved away once listed is
// emptied where it went; no path is resolved again.

using NtCreateFileFunction = NTSTATUS(NTAPI*)(PHANDLE handle,
                                              ACCESS_MASK access,
                                              POBJECT_ATTRIBUTES attributes,
                                              PIO_STATUS_BLOCK status,
                                              PLARGE_INTEGER allocation_size,
                                              ULONG file_attributes,
                                              ULONG share_access,
                                              ULONG disposition,
                                              ULONG options,
                                              PVOID ea_buffer,
                                              ULONG ea_length);
using RtlNtStatusToDosErrorFunction = ULONG(NTAPI*)(NTSTATUS status);

struct RelativeOpenCalls {
  NtCreateFileFunction create_file;
  RtlNtStatusToDosErrorFunction status_to_error;
};

const RelativeOpenCalls& GetRelativeOpenCalls() {
  static const RelativeOpenCalls calls = [] {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    CHECK(ntdll);
    RelativeOpenCalls found = {
        reinterpret_cast<NtCreateFileFunction>(
            reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtCreateFile"))),
        reinterpret_cast<RtlNtStatusToDosErrorFunction>(reinterpret_cast<void*>(
            ::GetProcAddress(ntdll, "RtlNtStatusToDosError")))};
    CHECK(found.create_file && found.status_to_error);
    return found;
  }();
  return calls;
}

// Entries below this depth are not deleted: the walk holds a handle and a
// listing buffer for each level, and a tree from elsewhere may be built
// deeper than any path could name.
constexpr int kMaxDeleteDepth = 512;
constexpr DWORD kListingBufferSize = 16 * 1024;
constexpr DWORD kShareAll =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The rights to delete an entry that was listed with `attributes`: a
// directory is listed too, and a read-only entry is made writable first.
DWORD DeleteAccessFor(DWORD attributes) {
  DWORD access = DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    access |= FILE_LIST_DIRECTORY;
  }
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    access |= FILE_WRITE_ATTRIBUTES;
  }
  return access;
}

// Opens `name` in the directory `parent` as it is, a link as the link.
win::ScopedHandle OpenEntryInDirectory(HANDLE parent,
                                       const FilePath::StringType& name,
                                       DWORD access,
                                       DWORD* error) {
  const RelativeOpenCalls& calls = GetRelativeOpenCalls();
  UNICODE_STRING object_name;
  object_name.Buffer = const_cast<wchar_t*>(name.c_str());
  object_name.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  object_name.MaximumLength = object_name.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &object_name, OBJ_CASE_INSENSITIVE,
                             parent, nullptr);
  IO_STATUS_BLOCK io_status = {};
  HANDLE handle = nullptr;
  const NTSTATUS status =
      calls.create_file(&handle, access, &attributes, &io_status, nullptr, 0,
                        kShareAll, FILE_OPEN,
                        FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT |
                            FILE_SYNCHRONOUS_IO_NONALERT,
                        nullptr, 0);
  if (status < 0) {
    *error = calls.status_to_error(status);
    return win::ScopedHandle();
  }
  return win::ScopedHandle(handle);
}

DWORD DeleteEntriesOfDirectory(HANDLE directory,
                               const FilePath::StringType& pattern,
                               bool recursive,
                               int depth);

// False when the open `handle` is known to be on another file than the
// entry `name` it was opened by: Wine opens a host symbolic link to a file
// as its target, lists it as a plain file, and deletes the target through
// such a handle. A name that cannot be read counts as the entry's.
bool HandleIsOnEntry(HANDLE handle, const FilePath::StringType& name) {
  constexpr DWORD kMaxNameBytes = 64 * 1024;
  alignas(FILE_NAME_INFO) unsigned char small[1024];
  std::vector<uint64_t> large;
  auto* info = reinterpret_cast<FILE_NAME_INFO*>(small);
  if (!::GetFileInformationByHandleEx(handle, FileNameInfo, info,
                                      sizeof(small))) {
    if (::GetLastError() != ERROR_MORE_DATA ||
        info->FileNameLength > kMaxNameBytes) {
      return true;
    }
    const DWORD size = sizeof(FILE_NAME_INFO) + info->FileNameLength;
    large.resize(size / sizeof(uint64_t) + 1);
    info = reinterpret_cast<FILE_NAME_INFO*>(large.data());
    if (!::GetFileInformationByHandleEx(
            handle, FileNameInfo, info,
            static_cast<DWORD>(large.size() * sizeof(uint64_t)))) {
      return true;
    }
  }
  std::wstring_view path(info->FileName,
                         info->FileNameLength / sizeof(wchar_t));
  const size_t slash = path.find_last_of(L"\\/");
  if (slash != std::wstring_view::npos) {
    path.remove_prefix(slash + 1);
  }
  return ::CompareStringOrdinal(path.data(), static_cast<int>(path.size()),
                                name.data(), static_cast<int>(name.size()),
                                TRUE) == CSTR_EQUAL;
}

// Deletes the entry open as `handle`, which was listed with `listed`
// attributes. A directory, unless it is a reparse point, is emptied first
// when `recursive`; without recursion it is left alone when `skip_directory`
// (a pattern's match) and else deleted only when empty.
DWORD DeleteOpenEntry(HANDLE handle,
                      DWORD listed,
                      const FilePath::StringType& pattern,
                      bool recursive,
                      bool skip_directory,
                      int depth) {
  FILE_ATTRIBUTE_TAG_INFO tag = {};
  if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag,
                                      sizeof(tag))) {
    return ::GetLastError();
  }
  const DWORD attributes = tag.FileAttributes;
  const bool is_directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  const bool is_link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  // Listed as a link but opened as something else: the handle may be on
  // what the link points to, so it is neither entered nor deleted.
  if ((listed & FILE_ATTRIBUTE_REPARSE_POINT) && !is_link) {
    return ERROR_REPARSE_TAG_MISMATCH;
  }
  if (is_directory && !recursive && skip_directory) {
    return ERROR_SUCCESS;
  }
  if (is_directory && recursive && !is_link &&
      (listed & FILE_ATTRIBUTE_DIRECTORY)) {
    const DWORD error =
        DeleteEntriesOfDirectory(handle, pattern, true, depth + 1);
    if (error != ERROR_SUCCESS) {
      return error;
    }
  }
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    constexpr DWORD kSettable =
        FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
        FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
        FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    FILE_BASIC_INFO basic = {};
    basic.FileAttributes = attributes & kSettable;
    if (basic.FileAttributes == 0) {
      basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    }
    if (!::SetFileInformationByHandle(handle, FileBasicInfo, &basic,
                                      sizeof(basic))) {
      return ::GetLastError();
    }
  }
  FILE_DISPOSITION_INFO disposition = {TRUE};
  if (!::SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                    sizeof(disposition))) {
    return ::GetLastError();
  }
  return ERROR_SUCCESS;
}

// Deletes the entries of the open `directory` that match `pattern`; a
// Windows error code, the first failure's, or 0.
DWORD DeleteEntriesOfDirectory(HANDLE directory,
                               const FilePath::StringType& pattern,
                               bool recursive,
                               int depth) {
  if (depth > kMaxDeleteDepth) {
    return ERROR_FILENAME_EXCED_RANGE;
  }
  const bool match_all = pattern == L"*";
  std::vector<uint64_t> buffer(kListingBufferSize / sizeof(uint64_t));
  DWORD result = ERROR_SUCCESS;
  FILE_INFO_BY_HANDLE_CLASS info_class = FileFullDirectoryRestartInfo;
  while (::GetFileInformationByHandleEx(directory, info_class, buffer.data(),
                                        kListingBufferSize)) {
    info_class = FileFullDirectoryInfo;
    const auto* entry =
        reinterpret_cast<const FILE_FULL_DIR_INFO*>(buffer.data());
    for (;;) {
      const FilePath::StringType name(entry->FileName,
                                      entry->FileNameLength / sizeof(wchar_t));
      const DWORD listed = entry->FileAttributes;
      const bool listed_directory = (listed & FILE_ATTRIBUTE_DIRECTORY) != 0;
      if (name != FilePath::kCurrentDirectory &&
          name != FilePath::kParentDirectory &&
          (recursive || !listed_directory) &&
          (match_all || ::PathMatchSpecW(name.c_str(), pattern.c_str()))) {
        RunDeleteEntryHook(name);
        DWORD this_result = ERROR_SUCCESS;
        win::ScopedHandle handle = OpenEntryInDirectory(
            directory, name, DeleteAccessFor(listed), &this_result);
        if (handle.IsValid()) {
          this_result = HandleIsOnEntry(handle.Get(), name)
                            ? DeleteOpenEntry(handle.Get(), listed, pattern,
                                              recursive, true, depth)
                            : ERROR_REPARSE_TAG_MISMATCH;
        }
        if (this_result == ERROR_FILE_NOT_FOUND ||
            this_result == ERROR_PATH_NOT_FOUND) {
          this_result = ERROR_SUCCESS;
        }
        if (result == ERROR_SUCCESS) {
          result = this_result;
        }
      }
      if (entry->NextEntryOffset == 0) {
        break;
      }
      entry = reinterpret_cast<const FILE_FULL_DIR_INFO*>(
          reinterpret_cast<const uint8_t*>(entry) + entry->NextEntryOffset);
    }
  }
  const DWORD error = ::GetLastError();
  if (error != ERROR_NO_MORE_FILES && result == ERROR_SUCCESS) {
    result = error;
  }
  return result;
}

// Windows names compare without regard to case; upper-casing both sides
// lets the lexical path tests below see two spellings as one path.
FilePath FoldCase(const FilePath& path) {
  FilePath::StringType folded = path.value();
  if (!folded.empty()) {
    const int length = ::LCMapStringEx(
        LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, path.value().data(),
        static_cast<int>(path.value().size()), folded.data(),
        static_cast<int>(folded.size()), nullptr, nullptr, 0);
    CHECK_EQ(static_cast<size_t>(length), folded.size());
  }
  return FilePath(folded);
}

bool IsWildcardName(const FilePath::StringType& name) {
  return name.find_first_of(L"*?") != FilePath::StringType::npos;
}

}  // namespace

namespace internal {

ScopedReplaceFileCallsForTesting::ScopedReplaceFileCallsForTesting(
    const ReplaceFileCalls& calls)
    : calls_(calls), previous_(g_replace_file_calls) {
  g_replace_file_calls = &calls_;
}

ScopedReplaceFileCallsForTesting::~ScopedReplaceFileCallsForTesting() {
  g_replace_file_calls = previous_;
}

const ReplaceFileCalls& SystemReplaceFileCalls() {
  return kSystemReplaceFileCalls;
}

ScopedDeleteEntryHookForTesting::ScopedDeleteEntryHookForTesting(
    RepeatingCallback<void(const FilePath::StringType& name)> hook)
    : hook_(std::move(hook)), previous_(g_delete_entry_hook) {
  g_delete_entry_hook = &hook_;
}

ScopedDeleteEntryHookForTesting::~ScopedDeleteEntryHookForTesting() {
  g_delete_entry_hook = previous_;
}

}  // namespace internal

bool CreateDirectoryAndGetError(const FilePath& full_path, File::Error* error) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  const wchar_t* full_path_str = full_path.value().c_str();
  const DWORD attributes = ::GetFileAttributesW(full_path_str);
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      return true;
    }
    if (error) {
      *error = File::FILE_ERROR_NOT_A_DIRECTORY;
    }
    ::SetLastError(ERROR_FILE_EXISTS);
    return false;
  }

  FilePath parent_path = full_path.DirName();
  if (parent_path == full_path) {
    if (error) {
      *error = File::FILE_ERROR_NOT_FOUND;
    }
    ::SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  if (!CreateDirectoryAndGetError(parent_path, error)) {
    return false;
  }

  if (::CreateDirectoryW(full_path_str, nullptr)) {
    return true;
  }
  const DWORD error_code = ::GetLastError();
  // Another thread or process may have made it meanwhile.
  if (error_code == ERROR_ALREADY_EXISTS && DirectoryExists(full_path)) {
    return true;
  }
  if (error) {
    *error = File::OSErrorToFileError(error_code);
  }
  ::SetLastError(error_code);
  return false;
}

bool CreateDirectory(const FilePath& full_path) {
  return CreateDirectoryAndGetError(full_path, nullptr);
}

bool DoDeleteFile(const FilePath& path, bool recursive) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  if (path.empty()) {
    return true;
  }
  if (IsTooLongPath(path)) {
    ::SetLastError(ERROR_BAD_PATHNAME);
    return false;
  }

  const FilePath::StringType name = path.BaseName().value();
  if (IsWildcardName(name)) {
    // The directory is the caller's; only what is below it is walked.
    DWORD error_code = ERROR_SUCCESS;
    win::ScopedHandle directory(
        ::CreateFileW(path.DirName().value().c_str(),
                      FILE_LIST_DIRECTORY | SYNCHRONIZE, kShareAll, nullptr,
                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (directory.IsValid()) {
      error_code =
          DeleteEntriesOfDirectory(directory.Get(), name, recursive, 0);
    } else {
      error_code = ::GetLastError();
      if (error_code == ERROR_FILE_NOT_FOUND ||
          error_code == ERROR_PATH_NOT_FOUND) {
        error_code = ERROR_SUCCESS;
      }
    }
    if (error_code == ERROR_SUCCESS) {
      return true;
    }
    ::SetLastError(error_code);
    return false;
  }

  DWORD error_code = ERROR_SUCCESS;
  const DWORD attributes = ::GetFileAttributesW(path.value().c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    error_code = ::GetLastError();
  } else {
    // The path's last component is opened as it is, a link as the link.
    win::ScopedHandle handle(::CreateFileW(
        path.value().c_str(), DeleteAccessFor(attributes), kShareAll, nullptr,
        OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    error_code = handle.IsValid() ? DeleteOpenEntry(handle.Get(), attributes,
                                                    L"*", recursive, false, 0)
                                  : ::GetLastError();
  }
  if (error_code == ERROR_SUCCESS || error_code == ERROR_FILE_NOT_FOUND ||
      error_code == ERROR_PATH_NOT_FOUND) {
    return true;
  }
  ::SetLastError(error_code);
  return false;
}

bool DeleteFile(const FilePath& path) {
  return DoDeleteFile(path, false);
}

bool DeletePathRecursively(const FilePath& path) {
  return DoDeleteFile(path, true);
}

bool ReplaceFile(const FilePath& from, const FilePath& to, File::Error* error) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  const internal::ReplaceFileCalls& calls = *g_replace_file_calls;

  // One rename over the destination is atomic: a process that dies at any
  // moment leaves the old file or the new one, never neither. The system's
  // replace below moves the destination aside before it moves the new file
  // in, so it is kept for what a rename cannot do.
  if (calls.rename_over(from.value().c_str(), to.value().c_str())) {
    RecordReplaceFileResult(kReplaceSucceeded);
    return true;
  }

  // Only the backup's name is reserved; the system creates the backup.
  FilePath backup;
  {
    File backup_file = calls.create_backup(to.DirName(), &backup);
    if (backup_file.IsValid()) {
      backup_file.DeleteOnClose(true);
      backup_file.Close();
    } else {
      backup.clear();
    }
  }

  if (calls.replace_file(to.value().c_str(), from.value().c_str(),
                         backup.empty() ? nullptr : backup.value().c_str(),
                         REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)) {
    DeleteBackup(calls, backup, to);
    RecordReplaceFileResult(kReplaceSucceeded);
    return true;
  }
  const DWORD replace_error = ::GetLastError();

  if (replace_error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2 && !backup.empty()) {
    // The old destination now lies under the backup name.
    if (MoveWithRetry(calls, from, to)) {
      DeleteBackup(calls, backup, to);
      RecordReplaceFileResult(kUnableToMoveReplacement2RetriedMoveSucceeded);
      return true;
    }
    bool restored = MoveWithRetry(calls, backup, to);
    // A destination left missing is restored by a copy of the backup, or
    // failing that given the new content.
    if (!restored && !PathExistsUnblocked(to)) {
      restored = MoveOrCopyToMissing(calls, backup, to);
    }
    RecordReplaceFileResult(restored ? kUnableToMoveReplacement2Restored
                                     : kUnableToMoveReplacement2RestoreFailed);
    if (!restored && RecoverDestination(calls, from, backup, to)) {
      DeleteBackup(calls, backup, to);
      return true;
    }
    DeleteBackup(calls, backup, to);
    ::SetLastError(replace_error);
    return false;
  }

  // Succeeds only when the destination does not exist.
  const bool moved =
      calls.move_file(from.value().c_str(), to.value().c_str()) != 0;
  const DWORD move_error = ::GetLastError();
  ReplaceFileResult result = kReplaceSucceeded;
  if (replace_error == ERROR_UNABLE_TO_MOVE_REPLACEMENT) {
    result = moved ? kUnableToMoveReplacementMoveSucceeded
                   : kUnableToMoveReplacementMoveFailed;
  } else if (replace_error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
    result = moved ? kUnableToMoveReplacement2NoBackupMoveSucceeded
                   : kUnableToMoveReplacement2NoBackupMoveFailed;
  } else if (replace_error == ERROR_FILE_NOT_FOUND) {
    result = moved ? kFileNotFoundMoveSucceeded : kFileNotFoundMoveFailed;
  } else if (replace_error != ERROR_SUCCESS) {
    result = moved ? kOtherErrorMoveSucceeded : kOtherErrorMoveFailed;
  }
  RecordReplaceFileResult(result);
  if (moved || RecoverDestination(calls, from, backup, to)) {
    DeleteBackup(calls, backup, to);
    return true;
  }
  DeleteBackup(calls, backup, to);
  if (error) {
    File::Error replace_file_error = File::OSErrorToFileError(replace_error);
    *error = replace_file_error == File::FILE_ERROR_NOT_FOUND
                 ? File::OSErrorToFileError(move_error)
                 : replace_file_error;
  }
  ::SetLastError(replace_error);
  return false;
}

bool DoCopyFile(const FilePath& from, const FilePath& to, bool fail_if_exists) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  if (from.ReferencesParent() || to.ReferencesParent()) {
    return false;
  }
  if (IsTooLongPath(from) || IsTooLongPath(to)) {
    return false;
  }
  if (!::CopyFileW(from.value().c_str(), to.value().c_str(), fail_if_exists)) {
    return false;
  }
  // The copy is ours to change later, even when the source was read-only.
  const DWORD attributes = ::GetFileAttributesW(to.value().c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return false;
  }
  MakeWritable(to, attributes);
  return true;
}

bool CopyFilePath(const FilePath& from, const FilePath& to) {
  return DoCopyFile(from, to, false);
}

bool DoCopyDirectory(const FilePath& from,
                     const FilePath& to,
                     bool recursive,
                     bool fail_if_exists) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  if (IsTooLongPath(from) || IsTooLongPath(to)) {
    return false;
  }

  // Refuse a copy into the source itself.
  FilePath real_to_path = to;
  if (PathExistsUnblocked(real_to_path)) {
    real_to_path = MakeAbsoluteFilePath(real_to_path);
  } else {
    real_to_path = MakeAbsoluteFilePath(real_to_path.DirName());
  }
  FilePath real_from_path = MakeAbsoluteFilePath(from);
  if (real_to_path.empty() || real_from_path.empty()) {
    return false;
  }
  real_to_path = FoldCase(real_to_path);
  real_from_path = FoldCase(real_from_path);
  if (real_to_path == real_from_path || real_from_path.IsParent(real_to_path)) {
    return false;
  }

  int traverse_type = FileEnumerator::kFiles;
  if (recursive) {
    traverse_type |= FileEnumerator::kDirectories;
  }
  FileEnumerator traversal(from, recursive, traverse_type);

  if (!PathExistsUnblocked(from)) {
    return false;
  }

  // With a recursive copy into an existing directory, the source's top level
  // goes inside it.
  FilePath from_path_base = from;
  if (recursive && DirectoryExists(to)) {
    from_path_base = from.DirName();
  }

  FilePath current = from;
  const DWORD from_attributes = ::GetFileAttributesW(from.value().c_str());
  bool current_is_directory = from_attributes != INVALID_FILE_ATTRIBUTES &&
                              (from_attributes & FILE_ATTRIBUTE_DIRECTORY);
  while (!current.empty()) {
    FilePath target_path(to);
    if (from_path_base != current &&
        !from_path_base.AppendRelativePart(current, &target_path)) {
      return false;
    }
    if (current_is_directory) {
      if (!DirectoryExists(target_path) &&
          !::CreateDirectoryW(target_path.value().c_str(), nullptr)) {
        return false;
      }
    } else if (!DoCopyFile(current, target_path, fail_if_exists)) {
      return false;
    }
    current = traversal.Next();
    if (!current.empty()) {
      current_is_directory = traversal.GetInfo().IsDirectory();
    }
  }
  return true;
}

bool MoveUnsafe(const FilePath& from, const FilePath& to) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  if (IsTooLongPath(from) || IsTooLongPath(to)) {
    return false;
  }
  if (::MoveFileExW(from.value().c_str(), to.value().c_str(),
                    MOVEFILE_COPY_ALLOWED | MOVEFILE_REPLACE_EXISTING)) {
    return true;
  }
  const DWORD last_error = ::GetLastError();
  if (DirectoryExists(from) && CopyAndDeleteDirectory(from, to)) {
    return true;
  }
  ::SetLastError(last_error);
  return false;
}

bool MovePath(const FilePath& from, const FilePath& to) {
  if (from.ReferencesParent() || to.ReferencesParent()) {
    return false;
  }
  return MoveUnsafe(from, to);
}

bool CopyAndDeleteDirectory(const FilePath& from, const FilePath& to) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  return DoCopyDirectory(from, to, true, false) && DoDeleteFile(from, true);
}

FILE* OpenFile(const FilePath& filename, std::string_view mode) {
  // The stream's handle must never reach a child process: "N" goes before
  // the character-set suffix, if any.
  std::wstring w_mode = ConvertUTF8ToWide(mode);
  size_t comma = w_mode.find(L',');
  CHECK(w_mode.substr(0, comma).find(L'N') == std::wstring::npos)
      << "OpenFile adds N itself";
  w_mode.insert(comma == std::wstring::npos ? w_mode.size() : comma, L"N");
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  return _wfsopen(filename.value().c_str(), w_mode.c_str(), _SH_DENYNO);
}

bool ReadStreamToSpanWithMaxSize(
    FILE* stream,
    size_t max_size,
    absl::FunctionRef<std::span<uint8_t>(size_t)> resize) {
  if (!stream) {
    return false;
  }
  fseek(stream, 0, SEEK_SET);
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);

  size_t chunk_size = 65535;
  LARGE_INTEGER file_size;
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  if (handle != INVALID_HANDLE_VALUE && ::GetFileSizeEx(handle, &file_size) &&
      file_size.QuadPart > 0) {
    chunk_size = static_cast<size_t>(file_size.QuadPart);
  }
  chunk_size = std::min(chunk_size, max_size);
  if (chunk_size < std::numeric_limits<size_t>::max()) {
    // One byte more shows that the end was reached.
    ++chunk_size;
  }
  size_t offset = 0;
  std::span<uint8_t> target = resize(chunk_size);
  while (true) {
    size_t read = fread(target.data() + offset, 1, chunk_size, stream);
    if (read == 0) {
      break;
    }
    if (read > max_size - offset) {
      resize(max_size);
      return false;
    }
    chunk_size = 65536;
    offset += read;
    if (feof(stream)) {
      break;
    }
    target = resize(offset + chunk_size);
  }
  const bool error = ferror(stream) != 0;
  resize(offset);
  return !error;
}

bool ReadFileContents(const FilePath& path, std::string* contents) {
  return ReadFileContents(path, contents, std::numeric_limits<size_t>::max());
}

bool ReadFileContents(const FilePath& path,
                      std::string* contents,
                      size_t max_size) {
  if (contents) {
    contents->clear();
  }
  if (path.ReferencesParent()) {
    return false;
  }
  FILE* file = OpenFile(path, "rb");
  if (!file) {
    return false;
  }
  std::string local_contents;
  const bool read_status = ReadStreamToSpanWithMaxSize(
      file, max_size, [&local_contents](size_t size) {
        local_contents.resize(size);
        return std::span<uint8_t>(
            reinterpret_cast<uint8_t*>(local_contents.data()), size);
      });
  if (contents) {
    *contents = std::move(local_contents);
  }
  // Keep the read's error for the caller to classify.
  const DWORD last_error = ::GetLastError();
  fclose(file);
  ::SetLastError(last_error);
  return read_status;
}

std::optional<uint64_t> ReadFile(const FilePath& path,
                                 std::span<uint8_t> buffer) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  CHECK_LE(buffer.size(),
           static_cast<size_t>(std::numeric_limits<int32_t>::max()));
  win::ScopedHandle file(::CreateFileW(
      path.value().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
      nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file.IsValid()) {
    return std::nullopt;
  }
  DWORD read = 0;
  if (!::ReadFile(file.Get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                  &read, nullptr)) {
    return std::nullopt;
  }
  return read;
}

std::optional<uint64_t> ReadFileToSpan(const FilePath& path,
                                       std::span<uint8_t> buffer) {
  return ReadFile(path, buffer);
}

int ReadFileToBuffer(const FilePath& path, char* buffer, int max_size) {
  if (max_size < 0) {
    return -1;
  }
  std::optional<uint64_t> read =
      ReadFile(path, std::span<uint8_t>(reinterpret_cast<uint8_t*>(buffer),
                                        static_cast<size_t>(max_size)));
  if (!read) {
    return -1;
  }
  return static_cast<int>(*read);
}

bool WriteFile(const FilePath& path, std::span<const uint8_t> data) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  CHECK_LT(data.size(), static_cast<size_t>(1) << 32);
  win::ScopedHandle file(::CreateFileW(path.value().c_str(), GENERIC_WRITE, 0,
                                       nullptr, CREATE_ALWAYS,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.IsValid()) {
    return false;
  }
  DWORD written = 0;
  const BOOL result =
      ::WriteFile(file.Get(), data.data(), static_cast<DWORD>(data.size()),
                  &written, nullptr);
  return result && written == data.size();
}

bool WriteFileFromSpan(const FilePath& path, std::span<const uint8_t> data) {
  return WriteFile(path, data);
}

File::Error FileInfoOrError(const FilePath& path, FileInfo* info) {
  if (!PathExists(path)) {
    return File::FILE_ERROR_NOT_FOUND;
  }
  return GetFileInfo(path, info) ? File::FILE_OK : File::FILE_ERROR_FAILED;
}

namespace internal {

void SetBackupDeleter(BackupDeleter deleter) {
  g_backup_deleter.store(deleter);
}

}  // namespace internal

}  // namespace base
