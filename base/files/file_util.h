// File-system operations by path (probes, directories, delete, replace, copy,
// move, the current directory) and whole-file reading and writing. Failures
// are results (false, an empty path or optional, -1); the Windows reason is
// left in the thread's last error. Everything here may block.
#ifndef BASE_FILES_FILE_UTIL_H_
#define BASE_FILES_FILE_UTIL_H_

#include <windows.h>

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "absl/functional/function_ref.h"
#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/functional/callback.h"

namespace base {

// Probes and information.

// True when the file system reports attributes for `path` (a file or a
// directory).
bool PathExists(const FilePath& path);
bool DirectoryExists(const FilePath& path);
// True when `path` opens with `directory_access` (a directory) or
// `file_access` (anything else).
bool PathHasAccess(const FilePath& path,
                   DWORD directory_access,
                   DWORD file_access);
bool PathIsWritable(const FilePath& path);
// Leaves `info` untouched on failure. A directory's size is 0.
bool GetFileInfo(const FilePath& path, FileInfo* info);
std::optional<int64_t> QueryFileSize(const FilePath& path);
// True for a name-surrogate reparse point: a symbolic link or a junction.
bool IsLink(const FilePath& path);
// Empty on failure.
FilePath MakeAbsoluteFilePath(const FilePath& path);
// `path` with its 8.3 short components expanded; empty on failure.
FilePath MakeLongFilePath(const FilePath& path);

// Creating directories.

// Creates missing parents too. True when the directory exists afterwards.
bool CreateDirectoryAndGetError(const FilePath& path, File::Error* error);
bool CreateDirectory(const FilePath& path);

// Deleting. Paths of 260 characters or more are refused.

// A missing path counts as deleted. A last component holding "*" or "?"
// deletes the matching entries of its directory (matched by their long
// names) and keeps the directory. Read-only entries are made writable first.
// A recursive delete removes links (junctions, symbolic links, any reparse
// point) as links and never enters them, also when one takes an entry's
// place while the delete goes on: each entry is opened relative to its
// parent's handle and deleted through its own.
bool DoDeleteFile(const FilePath& path, bool recursive);
bool DeleteFile(const FilePath& path);
bool DeletePathRecursively(const FilePath& path);

// Replacing.

// True when `to` now holds `from`'s content. Whatever fails, `to` holds
// either its old content or `from`'s, and no backup file is left beside it;
// a process ended in the middle leaves one of the two as well, as long as the
// first step, an atomic rename, does the work.
bool ReplaceFile(const FilePath& from, const FilePath& to, File::Error* error);

namespace internal {

// Takes a replaced file's backup that ReplaceFile could not delete and keeps
// trying for longer; false when it could not take it. Files sit below the
// thread pool, so the pool installs the one that retries there when it is
// set (see base/files/delete_with_retry.h); until then there is none.
using BackupDeleter = bool (*)(const FilePath& backup);
void SetBackupDeleter(BackupDeleter deleter);

// The steps ReplaceFile takes, replaceable so tests can make each one fail.
struct ReplaceFileCalls {
  // Renames `from` over `to` within the volume.
  BOOL(WINAPI* rename_over)(LPCWSTR from, LPCWSTR to);
  // Creates and opens a uniquely named file in `dir`, naming it in `path`.
  File (*create_backup)(const FilePath& dir, FilePath* path);
  decltype(&::ReplaceFileW) replace_file;
  decltype(&::MoveFileW) move_file;
  decltype(&::CopyFileW) copy_file;
  decltype(&::DeleteFileW) delete_file;
};

const ReplaceFileCalls& SystemReplaceFileCalls();

// While the scope lives, a delete runs `hook` with the name of each entry it
// listed, just before it deletes that entry, so that a test can change the
// tree between the listing and the delete as another process could.
class ScopedDeleteEntryHookForTesting {
 public:
  explicit ScopedDeleteEntryHookForTesting(
      RepeatingCallback<void(const FilePath::StringType& name)> hook);
  ScopedDeleteEntryHookForTesting(const ScopedDeleteEntryHookForTesting&) =
      delete;
  ScopedDeleteEntryHookForTesting& operator=(
      const ScopedDeleteEntryHookForTesting&) = delete;
  ~ScopedDeleteEntryHookForTesting();

 private:
  const RepeatingCallback<void(const FilePath::StringType& name)> hook_;
  const RepeatingCallback<void(const FilePath::StringType& name)>* const
      previous_;
};

// ReplaceFile uses `calls` while the scope lives.
class ScopedReplaceFileCallsForTesting {
 public:
  explicit ScopedReplaceFileCallsForTesting(const ReplaceFileCalls& calls);
  ScopedReplaceFileCallsForTesting(const ScopedReplaceFileCallsForTesting&) =
      delete;
  ScopedReplaceFileCallsForTesting& operator=(
      const ScopedReplaceFileCallsForTesting&) = delete;
  ~ScopedReplaceFileCallsForTesting();

 private:
  const ReplaceFileCalls calls_;
  const ReplaceFileCalls* const previous_;
};

}  // namespace internal

// Copying and moving. Paths of 260 characters or more are refused.

// The copy is writable even when the source is read-only.
bool DoCopyFile(const FilePath& from, const FilePath& to, bool fail_if_exists);
bool CopyFilePath(const FilePath& from, const FilePath& to);
bool DoCopyDirectory(const FilePath& from,
                     const FilePath& to,
                     bool recursive,
                     bool fail_if_exists);
// Replaces an existing `to`; a directory that cannot be moved is copied and
// deleted.
bool MoveUnsafe(const FilePath& from, const FilePath& to);
// MoveUnsafe unless either path refers to a parent.
bool MovePath(const FilePath& from, const FilePath& to);
bool CopyAndDeleteDirectory(const FilePath& from, const FilePath& to);

// The current directory.
bool GetCurrentDirectory(FilePath* path);
bool SetCurrentDirectory(const FilePath& path);

// Whole-file reading and writing. Writes here are not atomic; see
// ImportantFileWriter for that.

// A stdio stream for `mode` (UTF-8, such as "rb"), never inherited by child
// processes; null on failure. `mode` must not already hold "N".
FILE* OpenFile(const FilePath& path, std::string_view mode);
// Reads all of `stream` through `resize` (takes the new size, returns the
// storage). False for a null stream, a stream error, or more than `max_size`
// bytes, in which case the target holds the first `max_size`.
bool ReadStreamToSpanWithMaxSize(
    FILE* stream,
    size_t max_size,
    absl::FunctionRef<std::span<uint8_t>(size_t)> resize);

// Empties `contents` (when given) and reads the whole file into it as raw
// bytes. False, with nothing read, for a path that refers to a parent
// directory or a file that cannot be opened or read; after a failed open or
// read the thread's last Windows error is that of the failing call. The
// second form also fails for a file larger than `max_size`, leaving its first
// `max_size` bytes.
bool ReadFileContents(const FilePath& path, std::string* contents);
bool ReadFileContents(const FilePath& path,
                      std::string* contents,
                      size_t max_size);
// One read of up to `buffer`'s size; the count read, empty on failure.
std::optional<uint64_t> ReadFile(const FilePath& path,
                                 std::span<uint8_t> buffer);
std::optional<uint64_t> ReadFileToSpan(const FilePath& path,
                                       std::span<uint8_t> buffer);
// The count read, or -1.
int ReadFileToBuffer(const FilePath& path, char* buffer, int max_size);
// Creates or truncates `path`; true when every byte was written.
bool WriteFile(const FilePath& path, std::span<const uint8_t> data);
bool WriteFileFromSpan(const FilePath& path, std::span<const uint8_t> data);

}  // namespace base

#endif  // BASE_FILES_FILE_UTIL_H_
