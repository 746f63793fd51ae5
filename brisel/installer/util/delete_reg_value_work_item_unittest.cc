/*
 * Deletes values through the item and checks the value, the status and in places the log, then
 * rolls back and checks again. Two cases install a hook in the registry reading helper that
 * changes the value between the size query and the read, which makes such a race repeatable.
 * Others cover missing keys and values and the two registry views.
 */
#include "brisel/installer/util/delete_reg_value_work_item.h"

#include <windows.h>

#include <vector>

#include "base/functional/bind.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/scoped_verbose_logging.h"
#include "brisel/installer/util/registry_util.h"
#include "brisel/installer/util/test/log_lines.h"
#include "brisel/installer/util/test/registry_test_util.h"
#include "brisel/updater/test/scoped_updater_registry.h"
#include "gtest/gtest.h"

namespace installer {
namespace {

using test::RegValue;

constexpr wchar_t kDeleteValueKey[] = L"Software\\DeleteValueTest";

// Reads from the fixed test key; a false result is how the tests see that a value is gone.
bool ReadTestValue(const wchar_t* name, RegValue* value) {
  return test::ReadRegValue(HKEY_CURRENT_USER, kDeleteValueKey, 0, name, value);
}

TEST(DeleteRegValueWorkItemTest, EachSampleIsRestoredByteForByte) {
  updater::test::ScopedUpdaterRegistry registry;
  for (const auto& [name, old_value] : test::SampleValues()) {
    SCOPED_TRACE(testing::Message() << "value " << name.size());
    test::WriteRegValue(HKEY_CURRENT_USER, kDeleteValueKey, 0, name.c_str(),
                        old_value);
    // Each sample gets its own item, because the status and the saved data belong to a single run.
    DeleteRegValueWorkItem item(HKEY_CURRENT_USER, kDeleteValueKey, 0, name);
    ASSERT_TRUE(ExecuteWorkItem(&item));
    EXPECT_EQ(item.status(), DeleteRegValueWorkItem::kDeleted);
    RegValue value;
    EXPECT_FALSE(ReadTestValue(name.c_str(), &value));
    RollbackWorkItem(&item);
    ASSERT_TRUE(ReadTestValue(name.c_str(), &value));
    EXPECT_EQ(value, old_value);
  }
}

TEST(DeleteRegValueWorkItemTest, MissingValueOrKeyIsNoChange) {
  updater::test::ScopedUpdaterRegistry registry;
  test::WriteRegValue(HKEY_CURRENT_USER, kDeleteValueKey, 0, L"other",
                      RegValue{REG_DWORD, {1, 0, 0, 0}});
  // The first key exists but lacks v, the second is missing altogether. One fails in the query and
  // the other in the open, and both must end in the same status.
  for (const wchar_t* key : {kDeleteValueKey, L"Software\\Missing"}) {
    // The expected line is written with VLOG, so it reaches the capture only while verbose logging
    // is on.
    base::test::ScopedVerboseLogging verbose;
    base::test::ScopedLogCapture log;
    DeleteRegValueWorkItem item(HKEY_CURRENT_USER, key, 0, L"v");
    ASSERT_TRUE(ExecuteWorkItem(&item));
    EXPECT_EQ(item.status(), DeleteRegValueWorkItem::kDidNotExist);
    RollbackWorkItem(&item);
    EXPECT_TRUE(
        test::HasLine(log, "rollback: setting unchanged, nothing to do"));
    RegValue value;
    EXPECT_FALSE(ReadTestValue(L"v", &value));
  }
}

TEST(DeleteRegValueWorkItemTest, ValueGrownBeforeTheReadIsRestoredWhole) {
  updater::test::ScopedUpdaterRegistry registry;
  test::WriteRegValue(HKEY_CURRENT_USER, kDeleteValueKey, 0, L"v",
                      RegValue{REG_BINARY, {1}});
  // The value grows from 1 byte to 9000 after its size was asked for, so a buffer of the first
  // size cannot hold it and the helper has to try again with more room.
  const RegValue grown{REG_BINARY, std::vector<uint8_t>(9000, 0x41)};
  SetRegistryValueReadHookForTesting(base::BindRepeating(
      [](const RegValue* grown) {
        test::WriteRegValue(HKEY_CURRENT_USER, kDeleteValueKey, 0, L"v",
                            *grown);
      },
      &grown));
  DeleteRegValueWorkItem item(HKEY_CURRENT_USER, kDeleteValueKey, 0, L"v");
  // The result is checked only after the hook is gone, because a failing ASSERT_TRUE leaves the
  // test at once and would let the hook act on later tests.
  const bool executed = ExecuteWorkItem(&item);
  SetRegistryValueReadHookForTesting({});
  ASSERT_TRUE(executed);
  RollbackWorkItem(&item);
  RegValue value;
  ASSERT_TRUE(ReadTestValue(L"v", &value));
  EXPECT_EQ(value, grown);
}

TEST(DeleteRegValueWorkItemTest, UnreadableValueFailsAndStays) {
  updater::test::ScopedUpdaterRegistry registry;
  const RegValue old_value{REG_BINARY, {1, 2}};
  test::WriteRegValue(HKEY_CURRENT_USER, kDeleteValueKey, 0, L"v", old_value);
  // The read after the size query fails for another reason than a grown
  // value: here the value is gone and comes back after the failed item.
  SetRegistryValueReadHookForTesting(base::BindRepeating([] {
    // By now the item's own query has found the value, so its loss counts as a failed save and not
    // as kDidNotExist.
    ASSERT_EQ(::RegDeleteKeyValueW(HKEY_CURRENT_USER, kDeleteValueKey, L"v"),
              ERROR_SUCCESS);
  }));
  base::test::ScopedLogCapture log;
  DeleteRegValueWorkItem item(HKEY_CURRENT_USER, kDeleteValueKey, 0, L"v");
  const bool executed = ExecuteWorkItem(&item);
  SetRegistryValueReadHookForTesting({});
  EXPECT_FALSE(executed);
  EXPECT_EQ(item.status(), DeleteRegValueWorkItem::kUnchanged);
  EXPECT_TRUE(test::HasLineContaining(log, "Failed to save original value v"));
  // With the old value in place again, a rollback that wrote anything different or removed the
  // value would show in the last check.
  test::WriteRegValue(HKEY_CURRENT_USER, kDeleteValueKey, 0, L"v", old_value);
  RollbackWorkItem(&item);
  RegValue value;
  ASSERT_TRUE(ReadTestValue(L"v", &value));
  EXPECT_EQ(value, old_value);
}

TEST(DeleteRegValueWorkItemTest, DeletesInTheNamedViewOnly) {
  for (const REGSAM view : test::kBothViews) {
    SCOPED_TRACE(view);
    const REGSAM other = test::OtherView(view);
    test::ScopedMachineTestKey key;
    const RegValue old_value{REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}};
    // Both views start with the same value, so the later read from the other view fails if the
    // deletion reached across.
    for (const REGSAM v : {view, other})
      test::WriteRegValue(HKEY_LOCAL_MACHINE, key.path(), v, L"v", old_value);
    DeleteRegValueWorkItem item(HKEY_LOCAL_MACHINE, key.path(), view, L"v");
    ASSERT_TRUE(ExecuteWorkItem(&item));
    RegValue value;
    EXPECT_FALSE(
        test::ReadRegValue(HKEY_LOCAL_MACHINE, key.path(), view, L"v", &value));
    EXPECT_TRUE(test::ReadRegValue(HKEY_LOCAL_MACHINE, key.path(), other, L"v",
                                   &value));
    RollbackWorkItem(&item);
    ASSERT_TRUE(
        test::ReadRegValue(HKEY_LOCAL_MACHINE, key.path(), view, L"v", &value));
    EXPECT_EQ(value, old_value);
  }
}

}  // namespace
}  // namespace installer
