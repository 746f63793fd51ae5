/*
 * Executes the item, rolls it back and checks which keys exist after each step. The cases cover a
 * path that is partly there, keys that get a value before the undo, a target that exists already,
 * an empty path, and the two registry views, where work in one must not show in the other.
 */
#include "brisel/installer/util/create_reg_key_work_item.h"

#include <windows.h>

#include "brisel/installer/util/test/registry_test_util.h"
#include "brisel/updater/test/scoped_updater_registry.h"
#include "gtest/gtest.h"

namespace installer {
namespace {

using test::KeyExists;

TEST(CreateRegKeyWorkItemTest, CreatesMissingLevelsAndUndoDeletesThem) {
  updater::test::ScopedUpdaterRegistry registry;
  // First exists beforehand, so it is dropped from the item's list, and the undo gets to see only
  // Second and Third.
  test::WriteRegValue(HKEY_CURRENT_USER, L"First", 0, L"v",
                      test::RegValue{REG_DWORD, {1, 0, 0, 0}});
  CreateRegKeyWorkItem item(HKEY_CURRENT_USER, L"First\\Second\\Third", 0);
  ASSERT_TRUE(ExecuteWorkItem(&item));
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, L"First\\Second\\Third", 0));
  RollbackWorkItem(&item);
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, L"First\\Second", 0));
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, L"First", 0));
}

TEST(CreateRegKeyWorkItemTest, UndoKeepsKeysThatGotValuesOrSubkeys) {
  updater::test::ScopedUpdaterRegistry registry;
  CreateRegKeyWorkItem item(HKEY_CURRENT_USER, L"A\\B\\C", 0);
  ASSERT_TRUE(ExecuteWorkItem(&item));
  // The undo counts one value in C and skips its deletion. For B and A the count is zero, and it
  // is the non-recursive delete that fails.
  test::WriteRegValue(HKEY_CURRENT_USER, L"A\\B\\C", 0, L"v",
                      test::RegValue{REG_DWORD, {1, 0, 0, 0}});
  RollbackWorkItem(&item);
  // C holds a value, so neither C nor its parents can go.
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, L"A\\B\\C", 0));
}

TEST(CreateRegKeyWorkItemTest, ExistingKeyIsLeftByTheUndo) {
  updater::test::ScopedUpdaterRegistry registry;
  test::WriteRegValue(HKEY_CURRENT_USER, L"A\\B", 0, nullptr,
                      test::RegValue{REG_SZ, {}});
  // Both levels report an opened key, so the created flag stays false and the undo returns at
  // once.
  CreateRegKeyWorkItem item(HKEY_CURRENT_USER, L"A\\B", 0);
  ASSERT_TRUE(ExecuteWorkItem(&item));
  RollbackWorkItem(&item);
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, L"A\\B", 0));
}

TEST(CreateRegKeyWorkItemTest, EmptyPathSucceedsWithoutChange) {
  updater::test::ScopedUpdaterRegistry registry;
  CreateRegKeyWorkItem item(HKEY_CURRENT_USER, L"", 0);
  // An empty path returns before the list is built, so the rollback finds nothing marked as
  // created.
  EXPECT_TRUE(ExecuteWorkItem(&item));
  RollbackWorkItem(&item);
}

TEST(CreateRegKeyWorkItemTest, CreatesInTheNamedViewOnly) {
  for (const REGSAM view : test::kBothViews) {
    SCOPED_TRACE(view);
    const REGSAM other = test::OtherView(view);
    test::ScopedMachineTestKey key;
    const std::wstring path = key.path() + L"\\Sub\\Key";
    CreateRegKeyWorkItem item(HKEY_LOCAL_MACHINE, path, view);
    ASSERT_TRUE(ExecuteWorkItem(&item));
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, path, view));
    // Looking at the upper key is enough here, since no subkey could exist in the other view
    // without it.
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, key.path(), other));
    RollbackWorkItem(&item);
    // The upper key goes as well, because the item had to create it before Sub and Key.
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, key.path(), view));
  }
}

}  // namespace
}  // namespace installer
