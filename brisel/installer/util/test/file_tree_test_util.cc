/*
 * Puts known files and directories on disk and reads a directory back as a map, so that a test can
 * compare two trees with one equality check. Building goes through WriteTestFile, which creates
 * parent directories as needed. A fatal assertion returns only from the helper it fires in, so the
 * caller carries on with the test marked as failed.
 */
#include "brisel/installer/util/test/file_tree_test_util.h"

#include <windows.h>

#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "gtest/gtest.h"

namespace installer::test {

void WriteTestFile(const base::FilePath& path, const std::string& content) {
  ASSERT_TRUE(base::CreateDirectory(path.DirName()));
  ASSERT_TRUE(base::WriteFile(
      path, std::span(reinterpret_cast<const uint8_t*>(content.data()),
                      content.size())));
}

void MakeSampleTree(const base::FilePath& root, bool with_read_only_file) {
  ASSERT_TRUE(base::CreateDirectory(root));
  // The explicit length of 5 keeps the bytes after the embedded NUL, which a plain C string would
  // drop.
  WriteTestFile(root.Append(L"updater.exe"), std::string("MZ\0\x01\xff", 5));
  WriteTestFile(root.Append(L"empty.txt"), "");
  WriteTestFile(root.Append(L"sub").Append(L"a.dat"), std::string(70000, 'a'));
  WriteTestFile(root.Append(L"sub").Append(L"deeper").Append(L"b.dat"), "b");
  ASSERT_TRUE(base::CreateDirectory(root.Append(L"empty_dir")));
  if (!with_read_only_file)
    return;
  const base::FilePath read_only = root.Append(L"sub").Append(L"ro.txt");
  WriteTestFile(read_only, "read only");
  // Set after the write, because a read-only file cannot be opened for writing.
  ASSERT_TRUE(
      ::SetFileAttributesW(read_only.value().c_str(), FILE_ATTRIBUTE_READONLY));
}

TreeSnapshot SnapshotTree(const base::FilePath& root) {
  TreeSnapshot snapshot;
  if (!base::PathExists(root))
    return snapshot;
  base::FileEnumerator enumerator(
      root, /*recursive=*/true,
      base::FileEnumerator::kFiles | base::FileEnumerator::kDirectories);
  for (base::FilePath path = enumerator.Next(); !path.empty();
       path = enumerator.Next()) {
    // Keeps the leading separator: root C:\t and path C:\t\sub\a.dat give \sub\a.dat.
    const std::wstring relative = path.value().substr(root.value().size());
    if (base::DirectoryExists(path)) {
      // Cannot clash with file content, which carries an "ro:" or "rw:" prefix.
      snapshot[relative] = "<dir>";
      continue;
    }
    std::string content;
    EXPECT_TRUE(base::ReadFileContents(path, &content)) << path;
    const DWORD attributes = ::GetFileAttributesW(path.value().c_str());
    snapshot[relative] =
        ((attributes & FILE_ATTRIBUTE_READONLY) ? "ro:" : "rw:") + content;
  }
  return snapshot;
}

// Does not descend: the root of the sample tree gives 4.
int CountEntries(const base::FilePath& dir) {
  int count = 0;
  base::FileEnumerator enumerator(
      dir, /*recursive=*/false,
      base::FileEnumerator::kFiles | base::FileEnumerator::kDirectories);
  for (base::FilePath path = enumerator.Next(); !path.empty();
       path = enumerator.Next()) {
    ++count;
  }
  return count;
}

}  // namespace installer::test
