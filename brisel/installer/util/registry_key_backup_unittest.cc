/*
 * Tests that a backup taken before a key is deleted brings the same tree back. Most tests follow
 * one path: write values, Initialize the backup, delete or change the key, WriteTo, then compare
 * with a dump or a single read. They use a scoped redirected registry, except the view test, which
 * works under the real HKEY_LOCAL_MACHINE because it needs two separate views.
 */
#include "brisel/installer/util/registry_key_backup.h"

#include <windows.h>

#include <string>

#include "base/win/registry.h"
#include "brisel/installer/util/test/registry_test_util.h"
#include "brisel/updater/test/scoped_updater_registry.h"
#include "gtest/gtest.h"

namespace installer {
namespace {

using test::DumpRegTree;
using test::KeyExists;
using test::RegTree;
using test::RegValue;

constexpr wchar_t kKey[] = L"Software\\BackupTest";

// A tree three levels deep with every sample value at each level.
void WriteSampleTree(HKEY root, const std::wstring& path, REGSAM view) {
  // The key "a" gets no values of its own and exists only as the parent of "a\deep", so the copy
  // must also recurse through a key without values.
  for (const std::wstring& key :
       {path, path + L"\\b", path + L"\\a\\deep", path + L"\\a\\deep\\er"}) {
    for (const auto& [name, value] : test::SampleValues())
      test::WriteRegValue(root, key, view, name.c_str(), value);
  }
  // An empty subkey must come back too.
  base::win::RegistryKey empty(root, (path + L"\\empty").c_str(),
                               KEY_CREATE_SUB_KEY | view);
  ASSERT_TRUE(empty.Valid());
}

// With nothing to copy, both calls still succeed, and WriteTo must not create the key as a side
// effect.
TEST(RegistryKeyBackupTest, MissingKeyRestoresNothing) {
  updater::test::ScopedUpdaterRegistry registry;
  RegistryKeyBackup backup;
  ASSERT_TRUE(backup.Initialize(HKEY_CURRENT_USER, kKey, 0));
  EXPECT_FALSE(backup.has_data());
  EXPECT_TRUE(backup.WriteTo(HKEY_CURRENT_USER, kKey, 0));
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, kKey, 0));
}

TEST(RegistryKeyBackupTest, DeepTreeRoundTripsByteForByte) {
  updater::test::ScopedUpdaterRegistry registry;
  WriteSampleTree(HKEY_CURRENT_USER, kKey, 0);
  // Taken before the backup, as the reference for both comparisons below.
  const RegTree before = DumpRegTree(HKEY_CURRENT_USER, kKey, 0);
  // The keys without values ("a" and "empty") are listed once each.
  ASSERT_EQ(before.size(), 4 * test::SampleValues().size() + 2);

  RegistryKeyBackup backup;
  ASSERT_TRUE(backup.Initialize(HKEY_CURRENT_USER, kKey, 0));
  ASSERT_TRUE(backup.has_data());
  // The tree has to be gone before the restore; otherwise leftovers could make the comparison
  // pass.
  ASSERT_EQ(base::win::DeleteKeyTree(HKEY_CURRENT_USER, kKey, 0),
            ERROR_SUCCESS);
  ASSERT_FALSE(KeyExists(HKEY_CURRENT_USER, kKey, 0));

  ASSERT_TRUE(backup.WriteTo(HKEY_CURRENT_USER, kKey, 0));
  EXPECT_EQ(DumpRegTree(HKEY_CURRENT_USER, kKey, 0), before);
  // Written again over itself, nothing changes.
  ASSERT_TRUE(backup.WriteTo(HKEY_CURRENT_USER, kKey, 0));
  EXPECT_EQ(DumpRegTree(HKEY_CURRENT_USER, kKey, 0), before);
}

// Covers the two null arguments of the restore at once: the default value has no name, and this
// one has no data. Its REG_BINARY type must survive all the same.
TEST(RegistryKeyBackupTest, EmptyDefaultValueKeepsNameAndType) {
  updater::test::ScopedUpdaterRegistry registry;
  test::WriteRegValue(HKEY_CURRENT_USER, kKey, 0, nullptr,
                      RegValue{REG_BINARY, {}});
  RegistryKeyBackup backup;
  ASSERT_TRUE(backup.Initialize(HKEY_CURRENT_USER, kKey, 0));
  ASSERT_EQ(base::win::DeleteKeyTree(HKEY_CURRENT_USER, kKey, 0),
            ERROR_SUCCESS);
  ASSERT_TRUE(backup.WriteTo(HKEY_CURRENT_USER, kKey, 0));
  RegValue value;
  ASSERT_TRUE(test::ReadRegValue(HKEY_CURRENT_USER, kKey, 0, nullptr, &value));
  EXPECT_EQ(value, (RegValue{REG_BINARY, {}}));
}

// The restore merges instead of replacing: "kept" goes from 1 to 2 and back to 1, while "extra",
// created after the backup, stays at 3.
TEST(RegistryKeyBackupTest, LeavesValuesThatOnlyTheDestinationHolds) {
  updater::test::ScopedUpdaterRegistry registry;
  test::WriteRegValue(HKEY_CURRENT_USER, kKey, 0, L"kept",
                      RegValue{REG_BINARY, {1}});
  RegistryKeyBackup backup;
  ASSERT_TRUE(backup.Initialize(HKEY_CURRENT_USER, kKey, 0));
  test::WriteRegValue(HKEY_CURRENT_USER, kKey, 0, L"kept",
                      RegValue{REG_BINARY, {2}});
  test::WriteRegValue(HKEY_CURRENT_USER, kKey, 0, L"extra",
                      RegValue{REG_BINARY, {3}});
  ASSERT_TRUE(backup.WriteTo(HKEY_CURRENT_USER, kKey, 0));
  const RegTree after = DumpRegTree(HKEY_CURRENT_USER, kKey, 0);
  // In the dump, values of the top key have nothing before the bar.
  EXPECT_EQ(after.at(L"|kept"), (RegValue{REG_BINARY, {1}}));
  EXPECT_EQ(after.at(L"|extra"), (RegValue{REG_BINARY, {3}}));
}

// The redirected roots have one view; the real HKLM\Software has two.
TEST(RegistryKeyBackupTest, EachViewIsBackedUpAndRestoredAlone) {
  // Each view takes a turn as the one backed up, with the opposite view as the control.
  for (const REGSAM view : test::kBothViews) {
    SCOPED_TRACE(view);
    const REGSAM other = test::OtherView(view);
    test::ScopedMachineTestKey key;
    WriteSampleTree(HKEY_LOCAL_MACHINE, key.path(), view);
    // A value that only the other view holds makes the two dumps differ.
    test::WriteRegValue(HKEY_LOCAL_MACHINE, key.path(), other, L"other view",
                        RegValue{REG_DWORD, {1, 0, 0, 0}});
    const RegTree before = DumpRegTree(HKEY_LOCAL_MACHINE, key.path(), view);
    const RegTree other_before =
        DumpRegTree(HKEY_LOCAL_MACHINE, key.path(), other);
    // Guards the test itself: if both views led to the same key, the checks below would prove
    // nothing.
    ASSERT_NE(before, other_before);

    RegistryKeyBackup backup;
    ASSERT_TRUE(
        backup.Initialize(HKEY_LOCAL_MACHINE, key.path().c_str(), view));
    ASSERT_EQ(
        base::win::DeleteKeyTree(HKEY_LOCAL_MACHINE, key.path().c_str(), view),
        ERROR_SUCCESS);
    ASSERT_TRUE(backup.WriteTo(HKEY_LOCAL_MACHINE, key.path().c_str(), view));
    EXPECT_EQ(DumpRegTree(HKEY_LOCAL_MACHINE, key.path(), view), before);
    // Neither the deletion nor the restore in one view may have touched the other.
    EXPECT_EQ(DumpRegTree(HKEY_LOCAL_MACHINE, key.path(), other), other_before);
  }
}

}  // namespace
}  // namespace installer
