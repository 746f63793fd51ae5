// Helpers for the file tests.
#ifndef BASE_FILES_TEST_FILE_TEST_UTIL_H_
#define BASE_FILES_TEST_FILE_TEST_UTIL_H_

#include "base/files/file_path.h"

namespace base::test {

// Makes `link` a new directory that is a junction to `target`.
bool CreateJunction(const FilePath& link, const FilePath& target);

}  // namespace base::test

#endif  // BASE_FILES_TEST_FILE_TEST_UTIL_H_
