// Deletion that tries again on the thread pool while a file stays busy (an
// open handle, a scanner, a lingering child process).
#ifndef BASE_FILES_DELETE_WITH_RETRY_H_
#define BASE_FILES_DELETE_WITH_RETRY_H_

#include "base/files/file_path.h"
#include "base/functional/callback.h"

namespace base {

// Deletes `path`; after a failure tries again on the thread pool every
// 250 ms, up to 9 attempts in all. `reply` (may be null) gets the outcome on
// the thread of the deciding attempt. Needs an installed thread pool.
void DeleteFileWithRetry(const FilePath& path,
                         bool recursive,
                         int attempt,
                         OnceCallback<void(bool)> reply);
// A callback that runs DeleteFileWithRetry from attempt 0; a given reply runs
// on the sequence that built the callback.
OnceClosure GetDeleteFileCallbackInternal(const FilePath& path,
                                          bool recursive,
                                          OnceCallback<void(bool)> reply);
OnceClosure GetDeleteFileCallback(const FilePath& path,
                                  OnceCallback<void(bool)> reply);

namespace internal {

// The backup deleter of ReplaceFile that the thread pool installs: retries
// on the pool, and logs an error if the backup still stays; false without a
// pool.
bool DeleteBackupOnPool(const FilePath& backup);

}  // namespace internal

}  // namespace base

#endif  // BASE_FILES_DELETE_WITH_RETRY_H_
