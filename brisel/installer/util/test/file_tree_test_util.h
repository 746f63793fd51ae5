// File-tree fixtures of the file-conductor tests: a sample tree (nested
// directories, an empty one, a read-only file, binary content) and a
// snapshot that compares trees byte for byte.
#ifndef BRISEL_INSTALLER_UTIL_TEST_FILE_TREE_TEST_UTIL_H_
#define BRISEL_INSTALLER_UTIL_TEST_FILE_TREE_TEST_UTIL_H_

#include <map>
#include <string>

#include "base/files/file_path.h"

namespace installer::test {

// Relative path to "<dir>" or to "ro:"/"rw:" and the file's bytes.
using TreeSnapshot = std::map<std::wstring, std::string>;

// Creates `root` and a sample tree in it, with a read-only file unless
// `with_read_only_file` is false; failures fail the test.
void MakeSampleTree(const base::FilePath& root,
                    bool with_read_only_file = true);
// Writes one file with `content`, creating its directory.
void WriteTestFile(const base::FilePath& path, const std::string& content);

// Empty when `root` does not exist.
TreeSnapshot SnapshotTree(const base::FilePath& root);

// Number of entries directly in `dir`.
int CountEntries(const base::FilePath& dir);

}  // namespace installer::test

#endif  // BRISEL_INSTALLER_UTIL_TEST_FILE_TREE_TEST_UTIL_H_
