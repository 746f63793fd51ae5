/*
 * Deletes key trees through the item and compares a dump taken before the deletion with one taken
 * after the rollback. Further cases cover a missing key, an empty path, disabled rollback and the
 * separation of the two registry views. The last test calls the deletion helpers directly, since
 * the items rely on them to treat missing keys and values as success.
 */
#include "brisel/installer/util/delete_reg_key_work_item.h"

#include <windows.h>

#include "brisel/installer/util/registry_util.h"
#include "brisel/installer/util/test/registry_test_util.h"
#include "brisel/installer/util/work_item_list.h"
#include "brisel/updater/test/scoped_updater_registry.h"
#include "gtest/gtest.h"

namespace installer {
namespace {

using test::DumpRegTree;
using test::KeyExists;
using test::RegValue;

constexpr wchar_t kKey[] = L"Software\\DeleteKeyTest";

// Puts the sample values on three levels, the key itself, x and x\y, so that a restore has to
// bring back subkeys as well as values.
void WriteTree(HKEY root, const std::wstring& path, REGSAM view) {
  for (const std::wstring& key : {path, path + L"\\x", path + L"\\x\\y"}) {
    for (const auto& [name, value] : test::SampleValues())
      test::WriteRegValue(root, key, view, name.c_str(), value);
  }
}

TEST(DeleteRegKeyWorkItemTest, DeletesTheTreeAndUndoRestoresIt) {
  updater::test::ScopedUpdaterRegistry registry;
  WriteTree(HKEY_CURRENT_USER, kKey, 0);
  const test::RegTree before = DumpRegTree(HKEY_CURRENT_USER, kKey, 0);
  DeleteRegKeyWorkItem item(HKEY_CURRENT_USER, kKey, 0);
  ASSERT_TRUE(ExecuteWorkItem(&item));
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, kKey, 0));
  // Something written in between is replaced by the backup.
  test::WriteRegValue(HKEY_CURRENT_USER, kKey, 0, L"newcomer",
                      RegValue{REG_DWORD, {1, 0, 0, 0}});
  RollbackWorkItem(&item);
  // Equal dumps need both halves of the undo: its deletion drops the newcomer, and the backup
  // brings back the rest.
  EXPECT_EQ(DumpRegTree(HKEY_CURRENT_USER, kKey, 0), before);
}

TEST(DeleteRegKeyWorkItemTest, MissingKeyIsNotRecreatedByTheUndo) {
  updater::test::ScopedUpdaterRegistry registry;
  // Backing up and deleting a missing key both succeed, so the item does too. The undo then runs
  // with a backup of nothing and must not leave an empty key behind.
  DeleteRegKeyWorkItem item(HKEY_CURRENT_USER, kKey, 0);
  ASSERT_TRUE(ExecuteWorkItem(&item));
  RollbackWorkItem(&item);
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, kKey, 0));
}

TEST(DeleteRegKeyWorkItemTest, EmptyPathFails) {
  updater::test::ScopedUpdaterRegistry registry;
  // The item refuses an empty path before any backup or deletion, as it names no key below the
  // root.
  DeleteRegKeyWorkItem item(HKEY_CURRENT_USER, L"", 0);
  EXPECT_FALSE(ExecuteWorkItem(&item));
}

TEST(DeleteRegKeyWorkItemTest, WithoutRollbackNothingComesBack) {
  updater::test::ScopedUpdaterRegistry registry;
  WriteTree(HKEY_CURRENT_USER, kKey, 0);
  auto list = NewWorkItemList();
  // The setting is made on the list, yet the item inside has to see it: it then skips the backup,
  // and its undo has nothing to write.
  SetRollbackEnabled(list.get(), false);
  list->AppendDeleteRegKeyItem(HKEY_CURRENT_USER, kKey, 0);
  ASSERT_TRUE(ExecuteWorkItem(list.get()));
  RollbackWorkItem(list.get());
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, kKey, 0));
}

TEST(DeleteRegKeyWorkItemTest, EachViewAlone) {
  for (const REGSAM view : test::kBothViews) {
    SCOPED_TRACE(view);
    const REGSAM other = test::OtherView(view);
    test::ScopedMachineTestKey key;
    WriteTree(HKEY_LOCAL_MACHINE, key.path(), view);
    // The key exists in both views with different content, so a deletion in the wrong view would
    // show in the two checks that follow the execution.
    test::WriteRegValue(HKEY_LOCAL_MACHINE, key.path(), other, L"o",
                        RegValue{REG_DWORD, {2, 0, 0, 0}});
    const test::RegTree before =
        DumpRegTree(HKEY_LOCAL_MACHINE, key.path(), view);
    DeleteRegKeyWorkItem item(HKEY_LOCAL_MACHINE, key.path(), view);
    ASSERT_TRUE(ExecuteWorkItem(&item));
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, key.path(), view));
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, key.path(), other));
    RollbackWorkItem(&item);
    EXPECT_EQ(DumpRegTree(HKEY_LOCAL_MACHINE, key.path(), view), before);
  }
}

TEST(RegistryUtilTest, MissingKeysAndValuesCountAsDeleted) {
  updater::test::ScopedUpdaterRegistry registry;
  EXPECT_TRUE(DeleteRegistryKey(HKEY_CURRENT_USER, L"Software\\Missing", 0));
  EXPECT_TRUE(
      DeleteRegistryValue(HKEY_CURRENT_USER, L"Software\\Missing", 0, L"v"));
  // Now the key exists without v, so the next call meets a missing value and no longer a missing
  // key.
  test::WriteRegValue(HKEY_CURRENT_USER, kKey, 0, L"other",
                      RegValue{REG_DWORD, {1, 0, 0, 0}});
  EXPECT_TRUE(DeleteRegistryValue(HKEY_CURRENT_USER, kKey, 0, L"v"));
  EXPECT_TRUE(DeleteRegistryValue(HKEY_CURRENT_USER, kKey, 0, L"other"));
  RegValue value;
  EXPECT_FALSE(
      test::ReadRegValue(HKEY_CURRENT_USER, kKey, 0, L"other", &value));
  WriteTree(HKEY_CURRENT_USER, kKey, 0);
  // One call for the top key has to take x and x\y along, since the item makes no calls for
  // subkeys.
  EXPECT_TRUE(DeleteRegistryKey(HKEY_CURRENT_USER, kKey, 0));
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, kKey, 0));
}

}  // namespace
}  // namespace installer
