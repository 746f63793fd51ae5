/*
 * Tests that the item writes the right bytes and type, and that its rollback puts back exactly
 * what was there. Items run through ExecuteWorkItem and RollbackWorkItem, alone or in a list, and
 * the registry is read back separately to check them. The read hook changes the old value at the
 * one moment between its size query and its read, which makes those races repeatable. The fixture
 * works in a redirected registry; the view test at the end uses the real HKEY_LOCAL_MACHINE.
 */
#include "brisel/installer/util/set_reg_value_work_item.h"

#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/functional/bind.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/scoped_verbose_logging.h"
#include "brisel/installer/util/registry_util.h"
#include "brisel/installer/util/test/log_lines.h"
#include "brisel/installer/util/test/registry_test_util.h"
#include "brisel/installer/util/work_item_list.h"
#include "brisel/updater/test/scoped_updater_registry.h"
#include "gtest/gtest.h"

namespace installer {
namespace {

using test::RegValue;

constexpr wchar_t kSetValueKey[] = L"Software\\SetValueTest";

// `size` counts bytes, not elements. For a character array sizeof fits directly and includes the
// NUL: 12 for L"hello".
template <typename T>
std::vector<uint8_t> Bytes(const T* data, size_t size) {
  const auto* begin = reinterpret_cast<const uint8_t*>(data);
  return std::vector<uint8_t>(begin, begin + size);
}

// Removes the hook at the end of the scope, because it is global and would otherwise run in later
// tests too.
class ScopedReadHook {
 public:
  explicit ScopedReadHook(base::RepeatingCallback<void()> hook) {
    SetRegistryValueReadHookForTesting(std::move(hook));
  }
  ~ScopedReadHook() { SetRegistryValueReadHookForTesting({}); }
};

class SetRegValueWorkItemTest : public testing::Test {
 protected:
  // Writing this value also creates the key, which the item needs because it opens the key and
  // does not create it. The value doubles as a neighbour that a rollback must leave alone.
  void SetUp() override {
    test::WriteRegValue(HKEY_CURRENT_USER, kSetValueKey, 0, L"unrelated",
                        RegValue{REG_DWORD, {9, 0, 0, 0}});
  }
  bool Read(const wchar_t* name, RegValue* value) {
    return test::ReadRegValue(HKEY_CURRENT_USER, kSetValueKey, 0, name, value);
  }
  // Constructed with the fixture, hence before SetUp, so that even the first write goes to the
  // redirected registry.
  updater::test::ScopedUpdaterRegistry registry_;
};

TEST_F(SetRegValueWorkItemTest, NewValuesOfEachTypeAndTheirUndo) {
  // Four different bytes, so a wrong byte order would show: the stored data is 04 03 02 01.
  const DWORD dword = 0x01020304;
  // A negative number fills the upper half with FF bytes, so a value cut to 32 bits would not
  // match.
  const int64_t qword = -2;
  const wchar_t text[] = L"hello";
  auto list = NewWorkItemList();
  list->AppendSetRegValueItem(HKEY_CURRENT_USER, kSetValueKey, 0, L"s",
                              std::wstring(text), false);
  list->AppendSetRegValueItem(HKEY_CURRENT_USER, kSetValueKey, 0, L"d", dword,
                              false);
  list->AppendSetRegValueItem(HKEY_CURRENT_USER, kSetValueKey, 0, L"q", qword,
                              false);
  ASSERT_TRUE(ExecuteWorkItem(list.get()));
  RegValue value;
  ASSERT_TRUE(Read(L"s", &value));
  EXPECT_EQ(value, (RegValue{REG_SZ, Bytes(text, sizeof(text))}));
  ASSERT_TRUE(Read(L"d", &value));
  EXPECT_EQ(value, (RegValue{REG_DWORD, Bytes(&dword, 4)}));
  ASSERT_TRUE(Read(L"q", &value));
  EXPECT_EQ(value, (RegValue{REG_QWORD, Bytes(&qword, 8)}));

  RollbackWorkItem(list.get());
  // None of the three existed before, so the rollback deletes them instead of restoring anything.
  for (const wchar_t* name : {L"s", L"d", L"q"})
    EXPECT_FALSE(Read(name, &value)) << name;
  EXPECT_TRUE(Read(L"unrelated", &value));
}

// The new value is a string each time, so both the type and the bytes of each sample have to come
// back from the saved copy.
TEST_F(SetRegValueWorkItemTest, OverwriteOfEachSampleIsUndoneByteForByte) {
  for (const auto& [name, old_value] : test::SampleValues()) {
    SCOPED_TRACE(testing::Message() << "value " << name.size());
    test::WriteRegValue(HKEY_CURRENT_USER, kSetValueKey, 0, name.c_str(),
                        old_value);
    SetRegValueWorkItem item(HKEY_CURRENT_USER, kSetValueKey, 0, name,
                             std::wstring(L"new"), /*overwrite=*/true);
    ASSERT_TRUE(ExecuteWorkItem(&item));
    EXPECT_EQ(item.status(), SetRegValueWorkItem::kOverwritten);
    RegValue value;
    ASSERT_TRUE(Read(name.c_str(), &value));
    EXPECT_EQ(value.type, static_cast<DWORD>(REG_SZ));
    RollbackWorkItem(&item);
    EXPECT_EQ(item.status(), SetRegValueWorkItem::kRolledBack);
    ASSERT_TRUE(Read(name.c_str(), &value));
    EXPECT_EQ(value, old_value);
  }
}

TEST_F(SetRegValueWorkItemTest, WithoutOverwriteAnExistingValueStays) {
  const RegValue old_value{REG_BINARY, {1, 2, 3}};
  test::WriteRegValue(HKEY_CURRENT_USER, kSetValueKey, 0, L"v", old_value);
  // The line checked at the end is logged with VLOG, so verbose logging must be on before the
  // rollback.
  base::test::ScopedVerboseLogging verbose;
  base::test::ScopedLogCapture log;
  SetRegValueWorkItem item(HKEY_CURRENT_USER, kSetValueKey, 0, L"v", DWORD{5},
                           /*overwrite=*/false);
  // Leaving the value alone counts as success; only the status tells that nothing was written.
  ASSERT_TRUE(ExecuteWorkItem(&item));
  EXPECT_EQ(item.status(), SetRegValueWorkItem::kUnchanged);
  RollbackWorkItem(&item);
  RegValue value;
  ASSERT_TRUE(Read(L"v", &value));
  EXPECT_EQ(value, old_value);
  EXPECT_TRUE(test::HasLine(log, "rollback: setting unchanged, nothing to do"));
}

TEST_F(SetRegValueWorkItemTest, MissingKeyFails) {
  SetRegValueWorkItem item(HKEY_CURRENT_USER, L"Software\\Missing", 0, L"v",
                           DWORD{5}, /*overwrite=*/true);
  // The item must fail, and it must not create the key on the way.
  EXPECT_FALSE(ExecuteWorkItem(&item));
  EXPECT_FALSE(test::KeyExists(HKEY_CURRENT_USER, L"Software\\Missing", 0));
}

TEST_F(SetRegValueWorkItemTest, CallbackSeesTheExistingText) {
  struct Case {
    RegValue old_value;
    std::wstring expected_seen;
  };
  const wchar_t text[] = L"a;b";
  // The first case is ordinary terminated text. The second is REG_SZ data of one byte, less than a
  // character, and the third is not a string; both of these must reach the callback as empty text.
  const Case cases[] = {
      {{REG_SZ, Bytes(text, sizeof(text))}, L"a;b"},
      {{REG_SZ, {0x61}}, L""},
      {{REG_DWORD, {1, 0, 0, 0}}, L""},
  };
  for (const Case& c : cases) {
    test::WriteRegValue(HKEY_CURRENT_USER, kSetValueKey, 0, L"v", c.old_value);
    // A marker that differs from each expected text, so a callback that never ran is not mistaken
    // for one that saw an empty string.
    std::wstring seen = L"not called";
    SetRegValueWorkItem item(
        HKEY_CURRENT_USER, kSetValueKey, 0, L"v",
        base::BindOnce(
            [](std::wstring* seen, const std::wstring& existing) {
              *seen = existing;
              return existing + L";c";
            },
            &seen));
    ASSERT_TRUE(ExecuteWorkItem(&item));
    EXPECT_EQ(seen, c.expected_seen);
    RegValue value;
    ASSERT_TRUE(Read(L"v", &value));
    // For "a;b" this is "a;b;c", 5 characters and (5 + 1) * 2 = 12 bytes; for the other two cases
    // it is ";c" with 6 bytes.
    const std::wstring written = c.expected_seen + L";c";
    EXPECT_EQ(
        value,
        (RegValue{REG_SZ, Bytes(written.c_str(), (written.size() + 1) * 2)}));
    RollbackWorkItem(&item);
    ASSERT_TRUE(Read(L"v", &value));
    // The rollback uses the saved bytes and not the text the callback saw, so even the one-byte
    // string and the number return unchanged.
    EXPECT_EQ(value, c.old_value);
  }
}

TEST_F(SetRegValueWorkItemTest, CallbackOnAMissingValueSeesEmptyText) {
  std::wstring seen = L"not called";
  SetRegValueWorkItem item(HKEY_CURRENT_USER, kSetValueKey, 0, L"v",
                           base::BindOnce(
                               [](std::wstring* seen, const std::wstring& s) {
                                 *seen = s;
                                 return std::wstring(L"x");
                               },
                               &seen));
  ASSERT_TRUE(ExecuteWorkItem(&item));
  EXPECT_EQ(seen, L"");
  // With no old value the status is kAdded, although a callback item always has overwriting on,
  // and so the rollback deletes the value.
  EXPECT_EQ(item.status(), SetRegValueWorkItem::kAdded);
  RollbackWorkItem(&item);
  RegValue value;
  EXPECT_FALSE(Read(L"v", &value));
}

// The old value grows between the size query and the read: the item reads
// it again with its new size, and the undo restores the grown value.
TEST_F(SetRegValueWorkItemTest, ValueGrownBeforeTheReadIsRestoredWhole) {
  // The size query sees this single byte; the hook then replaces it with 5000 bytes before the
  // first read.
  test::WriteRegValue(HKEY_CURRENT_USER, kSetValueKey, 0, L"v",
                      RegValue{REG_BINARY, {1}});
  const RegValue grown{REG_BINARY, std::vector<uint8_t>(5000, 0x5a)};
  // Declared after `grown`, whose address it holds, so the hook is removed before that object goes
  // away.
  ScopedReadHook hook(base::BindRepeating(
      [](const RegValue* grown) {
        test::WriteRegValue(HKEY_CURRENT_USER, kSetValueKey, 0, L"v", *grown);
      },
      &grown));
  SetRegValueWorkItem item(HKEY_CURRENT_USER, kSetValueKey, 0, L"v", DWORD{7},
                           /*overwrite=*/true);
  ASSERT_TRUE(ExecuteWorkItem(&item));
  RegValue value;
  ASSERT_TRUE(Read(L"v", &value));
  // Shows that the item's own write came after the hook's, so the check after the rollback cannot
  // pass on the hook's value alone.
  EXPECT_EQ(value.type, static_cast<DWORD>(REG_DWORD));
  RollbackWorkItem(&item);
  ASSERT_TRUE(Read(L"v", &value));
  EXPECT_EQ(value, grown);
}

// Any other failure to read the old value fails the item before it writes.
TEST_F(SetRegValueWorkItemTest, UnreadableOldValueFailsWithoutWriting) {
  test::WriteRegValue(HKEY_CURRENT_USER, kSetValueKey, 0, L"v",
                      RegValue{REG_BINARY, {1}});
  // The existence probe and the size query still find the value; the read after them does not.
  // That error is not ERROR_MORE_DATA, so the read is not retried.
  ScopedReadHook hook(base::BindRepeating([] {
    ASSERT_EQ(::RegDeleteKeyValueW(HKEY_CURRENT_USER, kSetValueKey, L"v"),
              ERROR_SUCCESS);
  }));
  base::test::ScopedLogCapture log;
  auto list = NewWorkItemList();
  SetRegValueWorkItem* item = list->AppendSetRegValueItem(
      HKEY_CURRENT_USER, kSetValueKey, 0, L"v", DWORD{7}, /*overwrite=*/true);
  EXPECT_FALSE(ExecuteWorkItem(list.get()));
  // Perform stops before the write with the status it set at the start.
  EXPECT_EQ(item->status(), SetRegValueWorkItem::kUnchanged);
  RegValue value;
  // Had the item gone on to write, the value 7 would be here.
  EXPECT_FALSE(Read(L"v", &value));
  EXPECT_TRUE(test::HasLineContaining(log, "Failed to save original value v"));
  // Rolling back the failed list must not bring the deleted value back either.
  RollbackWorkItem(list.get());
  EXPECT_FALSE(Read(L"v", &value));
}

// The redirected roots of the fixture have one view; this runs on the real
// HKLM\Software, which has two.
TEST(SetRegValueWorkItemViewTest, WritesInTheNamedViewOnly) {
  // Each view is written once while the other serves as the control.
  for (const REGSAM view : test::kBothViews) {
    SCOPED_TRACE(view);
    const REGSAM other = test::OtherView(view);
    test::ScopedMachineTestKey key;
    // The two views start with different data under the same name, so a read or write that strays
    // into the wrong view is noticed.
    const RegValue old_value{REG_BINARY, {4, 5}};
    const RegValue other_value{REG_BINARY, {6}};
    test::WriteRegValue(HKEY_LOCAL_MACHINE, key.path(), view, L"v", old_value);
    test::WriteRegValue(HKEY_LOCAL_MACHINE, key.path(), other, L"v",
                        other_value);
    SetRegValueWorkItem item(HKEY_LOCAL_MACHINE, key.path(), view, L"v",
                             std::wstring(L"new"), /*overwrite=*/true);
    ASSERT_TRUE(ExecuteWorkItem(&item));
    RegValue value;
    // Checked while the new value is still in place; after the rollback a stray write could
    // already have been undone.
    ASSERT_TRUE(test::ReadRegValue(HKEY_LOCAL_MACHINE, key.path(), other, L"v",
                                   &value));
    EXPECT_EQ(value, other_value);
    RollbackWorkItem(&item);
    ASSERT_TRUE(
        test::ReadRegValue(HKEY_LOCAL_MACHINE, key.path(), view, L"v", &value));
    EXPECT_EQ(value, old_value);
  }
}

}  // namespace
}  // namespace installer
