/*
 * Runs the item on directories below a fresh temporary directory for each test and checks both the
 * disk and the recorded top directory, before and after a rollback. The cases cover a target that
 * exists, several missing levels, a directory that gets content before the undo, and paths that
 * cannot become a directory.
 */
#include "brisel/installer/util/create_dir_work_item.h"

#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/test/scoped_log_capture.h"
#include "brisel/installer/util/test/log_lines.h"
#include "brisel/installer/util/work_item_list.h"
#include "gtest/gtest.h"

namespace installer {
namespace {

class CreateDirWorkItemTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(temp_.CreateUniqueTempDir()); }
  base::TempDirScope temp_;
};

TEST_F(CreateDirWorkItemTest, ExistingDirectoryRecordsNothing) {
  CreateDirWorkItem item(temp_.GetPath());
  EXPECT_TRUE(ExecuteWorkItem(&item));
  EXPECT_TRUE(item.top_created().empty());
  RollbackWorkItem(&item);
  EXPECT_TRUE(base::DirectoryExists(temp_.GetPath()));
}

TEST_F(CreateDirWorkItemTest, CreatesThreeLevelsAndUndoRemovesThem) {
  const base::FilePath top = temp_.GetPath().Append(L"a");
  const base::FilePath path = top.Append(L"b").Append(L"c");
  CreateDirWorkItem item(path);
  ASSERT_TRUE(ExecuteWorkItem(&item));
  EXPECT_TRUE(base::DirectoryExists(path));
  // Since a, b and c are all missing, the first creation that succeeds is that of a, which makes
  // it the recorded top.
  EXPECT_EQ(item.top_created(), top);
  RollbackWorkItem(&item);
  EXPECT_FALSE(base::PathExists(top));
  EXPECT_TRUE(base::DirectoryExists(temp_.GetPath()));
}

TEST_F(CreateDirWorkItemTest, UndoKeepsDirectoriesThatGotContent) {
  const base::FilePath top = temp_.GetPath().Append(L"a");
  const base::FilePath path = top.Append(L"b");
  CreateDirWorkItem item(path);
  ASSERT_TRUE(ExecuteWorkItem(&item));
  // The file keeps a from being empty, so the undo removes b, fails on a without complaint and
  // leaves f in place.
  ASSERT_TRUE(base::WriteFile(top.Append(L"f"), std::span<const uint8_t>()));
  RollbackWorkItem(&item);
  EXPECT_FALSE(base::PathExists(path));
  EXPECT_TRUE(base::PathExists(top.Append(L"f")));
}

TEST_F(CreateDirWorkItemTest, FileInTheWayFails) {
  const base::FilePath file = temp_.GetPath().Append(L"file");
  ASSERT_TRUE(base::WriteFile(file, std::span<const uint8_t>()));
  // Creating the directory reports an existing entry, and the attributes then show a file; the
  // captured log proves that this branch was taken.
  base::test::ScopedLogCapture log;
  CreateDirWorkItem item(file);
  EXPECT_FALSE(ExecuteWorkItem(&item));
  EXPECT_TRUE(test::HasLineContaining(
      log, " exists but is not a directory (attributes = "));
  EXPECT_TRUE(item.top_created().empty());
}

TEST_F(CreateDirWorkItemTest, RelativePathFails) {
  // The item refuses a relative path before it touches the disk, so nothing may appear below the
  // current directory.
  CreateDirWorkItem item(base::FilePath(L"relative\\dir"));
  EXPECT_FALSE(ExecuteWorkItem(&item));
  EXPECT_FALSE(base::PathExists(base::FilePath(L"relative")));
}

TEST_F(CreateDirWorkItemTest, FileAsAncestorFails) {
  const base::FilePath file = temp_.GetPath().Append(L"file");
  ASSERT_TRUE(base::WriteFile(file, std::span<const uint8_t>()));
  // The climb stops at the file as an existing entry, so no level is created and none is recorded.
  CreateDirWorkItem item(file.Append(L"below"));
  EXPECT_FALSE(ExecuteWorkItem(&item));
  EXPECT_TRUE(item.top_created().empty());
}

}  // namespace
}  // namespace installer
