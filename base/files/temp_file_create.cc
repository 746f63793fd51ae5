// Making temporary files and directories, apart from where they go and the
// execute denial of files opened in them: a program that opens files
// (base::File) links no name generator.
#include "base/files/temp_file_util.h"

#include <windows.h>

#include <string>

#include "base/files/file_util.h"
#include "base/location.h"
#include "base/rand_util.h"
#include "base/strings/utf_string_conversions.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/uuid.h"

namespace base {

namespace {

constexpr int kMaxTempFileAttempts = 100;
constexpr int kMaxTempDirAttempts = 50;
constexpr wchar_t kDefaultTempDirPrefix[] = L"VarnelTemp";

}  // namespace

File CreateAndOpenTemporaryFileInDirWithFlags(
    const FilePath& dir,
    FilePath* temp_file,
    uint32_t flags,
    const FilePath::StringType& prefix) {
  // Tells the threading code that this thread may block on the disk.
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  FilePath path;
  File file;
  // A failure of whatever kind uses up one attempt, and the next one gets a new name. After the
  // last, `file` still holds the error of that attempt.
  for (int attempt = 0; attempt < kMaxTempFileAttempts; ++attempt) {
    path = dir.Append(prefix + ConvertUTF8ToWide(GenerateRandomUuidString()) +
                      L".tmp");
    // kCreateNew makes the open fail when the name is taken, so an existing file is not opened by
    // mistake.
    file.Initialize(path, flags | File::kCreateNew);
    if (file.IsValid()) {
      break;
    }
  }
  // Returns before `temp_file` is written, so the caller's path keeps its old value on failure.
  if (!file.IsValid()) {
    return file;
  }
  wchar_t long_path[MAX_PATH];
  // The long form can be looked up only for a file that exists, hence after the creation. A result
  // of 0 is a failure and one above MAX_PATH is the buffer size needed; in both cases the path
  // used for the open is returned instead.
  DWORD length = ::GetLongPathNameW(path.value().c_str(), long_path, MAX_PATH);
  if (length > 0 && length <= MAX_PATH) {
    *temp_file = FilePath(std::wstring_view(long_path, length));
  } else {
    *temp_file = path;
  }
  return file;
}

File CreateAndOpenTemporaryFileInDir(const FilePath& dir,
                                     FilePath* temp_file,
                                     uint32_t extra_flags,
                                     const FilePath::StringType& prefix) {
  return CreateAndOpenTemporaryFileInDirWithFlags(
      dir, temp_file,
      extra_flags | File::kRead | File::kWrite | File::kExclusiveRead |
          File::kExclusiveWrite | File::kCanDeleteOnClose,
      prefix);
}

bool CreateTemporaryFileInDir(const FilePath& dir, FilePath* temp_file) {
  // The temporary File is destroyed at the end of the statement, so the caller gets the name and
  // no open handle.
  return CreateAndOpenTemporaryFileInDir(dir, temp_file, 0,
                                         FilePath::StringType())
      .IsValid();
}

bool CreateTemporaryFile(FilePath* path) {
  FilePath temp_dir;
  return GetTempDirectory(&temp_dir) &&
         CreateTemporaryFileInDir(temp_dir, path);
}

bool CreateTemporaryDirInDir(const FilePath& base_dir,
                             const FilePath::StringType& prefix,
                             FilePath* new_dir) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  for (int attempt = 0; attempt < kMaxTempDirAttempts; ++attempt) {
    // With prefix "pre", process 1234 and random number 567 the name is "pre1234_567". The process
    // number keeps running processes apart, the random one separates calls within a process.
    FilePath path =
        base_dir.Append(prefix + std::to_wstring(::GetCurrentProcessId()) +
                        L"_" + std::to_wstring(RandomInt(0, 2147483647)));
    // CreateDirectoryW fails on an existing name, so success means that this call made the
    // directory.
    if (::CreateDirectoryW(path.value().c_str(), nullptr)) {
      *new_dir = path;
      return true;
    }
  }
  return false;
}

bool CreateNewTempDirectory(const FilePath::StringType& prefix,
                            FilePath* new_temp_path) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  FilePath system_temp_dir;
  if (!GetSecureTempDirectory(&system_temp_dir)) {
    return false;
  }
  return CreateTemporaryDirInDir(
      system_temp_dir, prefix.empty() ? kDefaultTempDirPrefix : prefix,
      new_temp_path);
}

FilePath::StringType ScopedDirPrefix() {
  return L"scoped_dir";
}

}  // namespace base
