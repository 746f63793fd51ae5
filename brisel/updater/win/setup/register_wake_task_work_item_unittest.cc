/*
 * Exercises the wake task against the real task scheduler in the user scope: an ignored failure
 * inside a work item list, a second setup of the same version, rollback, and removal with no task
 * present. The tests share the machine's scheduler state, so TearDown() clears leftovers between
 * them. Where Wine can't register the task, a test skips its remaining checks.
 */
#include "brisel/updater/win/setup/register_wake_task_work_item.h"

#include <string>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/wine.h"
#include "base/win/com_apartment_scope.h"
#include "brisel/installer/util/work_item_list.h"
#include "brisel/updater/updater_version.h"
#include "brisel/updater/util/util.h"
#include "brisel/updater/win/task_scheduler.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

class RegisterWakeTaskWorkItemTest : public testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test runs without COM.
  void SetUp() override { ASSERT_TRUE(com_.Succeeded()); }
  void TearDown() override {
    // Whatever a test left registered goes, with the emptied folders.
    for (int i = 0; i < 4 && !FindWakeTaskName(UpdaterScope::kUser).empty();
         ++i) {
      // Removes one task per pass. The limit of four passes ends the loop even if a deletion keeps
      // failing.
      UnregisterWakeTask(UpdaterScope::kUser);
    }
  }

  static base::CommandLine WakeCommandLine() {
    base::CommandLine command_line(
        base::FilePath(L"C:\\Users\\u\\AppData\\Local\\Brackenfold\\"
                       L"QuorviaUpdater\\152.4.0.30\\updater.exe"));
    command_line.AppendSwitch("wake");
    return command_line;
  }

  // A member, so the apartment outlives TearDown(), which still makes COM calls.
  base::win::ComApartmentScope com_{
      base::win::ComApartmentScope::Apartment::kMultiThreaded};
};

// Setup appends the item with its failure ignored: where no task can be
// registered the list still succeeds, and nothing is left behind.
TEST_F(RegisterWakeTaskWorkItemTest, IgnoredFailureNeverFailsTheList) {
  auto list = installer::NewWorkItemList();
  auto item = std::make_unique<RegisterWakeTaskWorkItem>(WakeCommandLine(),
                                                         UpdaterScope::kUser);
  // Kept because the list takes ownership below; it stays valid as long as `list` lives.
  RegisterWakeTaskWorkItem* raw = item.get();
  installer::SetIgnoreFailure(raw, true);
  list->AppendWorkItem(std::move(item));
  EXPECT_TRUE(installer::ExecuteWorkItem(list.get()));
  if (base::test::IsRunningUnderWine()) {
    EXPECT_TRUE(raw->registered_task_name().empty());
    EXPECT_TRUE(FindWakeTaskName(UpdaterScope::kUser).empty());
  }
  // Outside Wine the task may have been registered, and the last check then proves that the
  // rollback deleted it.
  installer::RollbackWorkItem(list.get());
  SKIP_UNDER_WINE(
      "principals and run levels answer E_NOTIMPL, so no wake task is "
      "registered");
  EXPECT_TRUE(FindWakeTaskName(UpdaterScope::kUser).empty());
}

TEST_F(RegisterWakeTaskWorkItemTest, RegistersOnceAndUndoDeletesItsOwn) {
  RegisterWakeTaskWorkItem first(WakeCommandLine(), UpdaterScope::kUser);
  const bool registered = installer::ExecuteWorkItem(&first);
  SKIP_UNDER_WINE(
      "principals and run levels answer E_NOTIMPL, so no wake task is "
      "registered");
  ASSERT_TRUE(registered);
  const std::wstring name = first.registered_task_name();
  EXPECT_TRUE(name.starts_with(
      GetTaskNamePrefix(UpdaterScope::kUser, base::Version(kUpdaterVersion)) +
      L"{"));
  // A GUID in text form has 38 characters: 32 hex digits, 4 hyphens and 2 braces.
  EXPECT_EQ(name.size(),
            std::wstring(L"QuorviaUpdaterTaskUser152.4.0.30").size() + 38);
  EXPECT_EQ(FindWakeTaskName(UpdaterScope::kUser), name);

  // A second setup of the version keeps the task, and its undo deletes none.
  RegisterWakeTaskWorkItem second(WakeCommandLine(), UpdaterScope::kUser);
  ASSERT_TRUE(installer::ExecuteWorkItem(&second));
  // The empty name shows that Perform() took its early return, so the rollback below has nothing
  // to delete.
  EXPECT_TRUE(second.registered_task_name().empty());
  installer::RollbackWorkItem(&second);
  EXPECT_EQ(FindWakeTaskName(UpdaterScope::kUser), name);

  base::SharedRef<TaskScheduler> scheduler =
      GetTaskService(UpdaterScope::kUser, true);
  ASSERT_TRUE(scheduler);
  TaskScheduler::TaskInfo info;
  ASSERT_TRUE(scheduler->ReadTaskInfo(name, &info));
  EXPECT_EQ(info.description, L"QuorviaUpdater Task User 152.4.0.30");
  EXPECT_EQ(info.trigger_types, TaskScheduler::kTriggerAtLogon |
                                    TaskScheduler::kTriggerDailyEveryHour);

  // The first item did register the task, so its undo is the one that removes it.
  installer::RollbackWorkItem(&first);
  EXPECT_TRUE(FindWakeTaskName(UpdaterScope::kUser).empty());
}

TEST_F(RegisterWakeTaskWorkItemTest, UnregisterWithoutATaskLogsIt) {
  base::test::ScopedLogCapture log;
  UnregisterWakeTask(UpdaterScope::kUser);
  bool logged = false;
  // Compares the whole message, so the text in UnregisterWakeTask() must change together with this
  // one.
  for (const auto& [severity, line] : log.lines)
    logged |= line == "Empty task name during uninstall.";
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace updater
