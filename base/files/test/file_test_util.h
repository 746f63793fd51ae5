// Helpers for the file tests.
#ifndef BASE_FILES_TEST_FILE_TEST_UTIL_H_
#define BASE_FILES_TEST_FILE_TEST_UTIL_H_

#include "base/files/file_path.h"

namespace base::test {

// Makes `link` a new directory that is a junction to `target`.
bool CreateJunction(const FilePath& link, const FilePath& target);

// Under Wine only (false elsewhere): makes `link` a symbolic link of the
// host's file system to `target`, with the host's own tool, or removes
// `link` again. Wine lists such a link as a reparse point but opens it as
// what it points to, and cannot remove it itself.
bool CreateHostSymbolicLinkUnderWine(const FilePath& link,
                                     const FilePath& target);
bool RemoveHostSymbolicLinkUnderWine(const FilePath& link);

}  // namespace base::test

#endif  // BASE_FILES_TEST_FILE_TEST_UTIL_H_
