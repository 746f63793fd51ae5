// Where scratch files and directories go and how they are named: every name
// carries a fresh random part and is created exclusively, so concurrent
// processes never share one. Processes running as an administrator without
// a linked token (the system account, services) use a secure temp directory.
#ifndef BASE_FILES_TEMP_FILE_UTIL_H_
#define BASE_FILES_TEMP_FILE_UTIL_H_

#include <stdint.h>

#include "base/files/file.h"
#include "base/files/file_path.h"

namespace base {

// The user's temp directory without trailing separators.
bool GetTempDirectory(FilePath* path);
// The user's profile directory, else the temp directory, else "C:\".
FilePath GetHomeDirectory();
// An administrator whose effective token has no linked token.
bool IsAdministratorWithoutLinkedToken();
// The secure temp directory for such administrators, else the temp
// directory.
bool GetSecureTempDirectory(FilePath* path);

// Opens `dir` \ `prefix` GUID ".tmp" with `flags` plus kCreateNew, trying
// up to 100 fresh names; `temp_file` receives the long form of the name.
// An invalid File, with the last attempt's error, when all failed.
File CreateAndOpenTemporaryFileInDirWithFlags(
    const FilePath& dir,
    FilePath* temp_file,
    uint32_t flags,
    const FilePath::StringType& prefix);
// The same, read-write, exclusive and deletable.
File CreateAndOpenTemporaryFileInDir(const FilePath& dir,
                                     FilePath* temp_file,
                                     uint32_t extra_flags,
                                     const FilePath::StringType& prefix);
// Creates an empty temporary file and leaves it on disk.
bool CreateTemporaryFileInDir(const FilePath& dir, FilePath* temp_file);
bool CreateTemporaryFile(FilePath* path);

// Creates `base_dir` \ `prefix` PID "_" random number, trying up to 50
// fresh names; parents are not created.
bool CreateTemporaryDirInDir(const FilePath& base_dir,
                             const FilePath::StringType& prefix,
                             FilePath* new_dir);
// The same in the secure temp directory; an empty prefix means
// "VarnelTemp".
bool CreateNewTempDirectory(const FilePath::StringType& prefix,
                            FilePath* new_temp_path);
// The prefix owners of a TempDirScope pass.
FilePath::StringType ScopedDirPrefix();

// Adds an entry denying execution to Everyone on `path` when it lies under
// the temp directory (or the secure one, for administrators without a
// linked token). False, with nothing changed, otherwise.
bool DenyExecuteInTempDir(const FilePath& path);

}  // namespace base

#endif  // BASE_FILES_TEMP_FILE_UTIL_H_
