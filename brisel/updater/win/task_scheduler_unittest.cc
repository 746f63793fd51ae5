/*
 * Checks the Task Scheduler wrapper in two ways: its pure conversions run from tables of cases
 * without COM, and the rest runs against a live Task Scheduler service. The fixture keeps its own
 * ITaskService connection beside the wrapper's, so tests can set up tasks and confirm results
 * without relying on the wrapper's own answers. Names of registered tasks collect in one list,
 * which the teardown uses to remove tasks before their folders. The order of expectations within a
 * test matters: those ahead of SKIP_UNDER_WINE hold under Wine as well, while those after it need
 * calls that Wine does not implement.
 */
#include "brisel/updater/win/task_scheduler.h"

#include <windows.h>

#include <taskschd.h>
#include <wrl/client.h>

#include <optional>
#include <string>
#include <vector>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/strings/utf_string_conversions.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/wine.h"
#include "base/time/time.h"
#include "base/uuid.h"
#include "base/win/com_apartment_scope.h"
#include "base/win/scoped_bstr.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

using Microsoft::WRL::ComPtr;

// The product folder lies inside the scope folder below, so cleanup has to delete this one first.
constexpr wchar_t kUserFolder[] = L"\\BrackenfoldUser\\QuorviaUpdater";
constexpr wchar_t kUserScopeFolder[] = L"\\BrackenfoldUser";
// Reason given wherever a test goes on to need the folder's task count, whether for listing, for
// lookup by name or for removing an emptied folder.
constexpr char kNoTaskCount[] =
    "IRegisteredTaskCollection::get_Count answers E_NOTIMPL, so no task is "
    "ever listed or found by name, and no folder is known to be empty";

// Matches a substring in a line of any severity, so callers can pass just the fixed start of a
// message and leave out the error text that follows it.
bool HasLineContaining(const base::test::ScopedLogCapture& log,
                       const std::string& text) {
  for (const auto& [severity, line] : log.lines) {
    if (line.find(text) != std::string::npos)
      return true;
  }
  return false;
}

TEST(TaskSchedulerTest, FormatStartBoundary) {
  struct Case {
    base::Time::Exploded time;
    const wchar_t* expected;
  };
  // The fields run year, month, day of week, day of month, hour, minute, second, millisecond. The
  // second case shows that milliseconds are cut off and not rounded: 23:59:59.999 stays 23:59:59Z
  // instead of moving to 1 March. The third shows zero padding of one-digit fields.
  const Case cases[] = {
      {{2026, 12, 2, 15, 10, 5, 0, 0}, L"2026-12-15T10:05:00Z"},
      {{2024, 2, 4, 29, 23, 59, 59, 999}, L"2024-02-29T23:59:59Z"},
      {{2027, 1, 5, 1, 0, 0, 1, 0}, L"2027-01-01T00:00:01Z"},
  };
  for (const Case& c : cases) {
    base::Time time;
    // Reading the fields as UTC keeps the expected strings independent of the time zone of the
    // machine that runs the test.
    ASSERT_TRUE(base::Time::FromUTCExploded(c.time, &time));
    EXPECT_EQ(TaskScheduler::FormatStartBoundary(time), c.expected);
  }
  // Registered at 10:00:00 UTC, the daily trigger starts five minutes later.
  base::Time registered;
  ASSERT_TRUE(
      base::Time::FromUTCExploded({2026, 12, 2, 15, 10, 0, 0, 0}, &registered));
  EXPECT_EQ(TaskScheduler::FormatStartBoundary(registered + base::Minutes(5)),
            L"2026-12-15T10:05:00Z");
}

TEST(TaskSchedulerTest, LogonTypeMapping) {
  struct Case {
    int task_logon_type;
    uint32_t expected;
  };
  // Results are bit sets compared whole, so a surplus bit fails too. S4U gives 2 | 4 = 6, and the
  // token-or-password type gives 1 | 2 = 3. The values 7 and -1 lie just outside the
  // TASK_LOGON_TYPE range of 0 to 6 and must fall back to kLogonUnknown.
  const Case cases[] = {
      {TASK_LOGON_NONE, TaskScheduler::kLogonUnknown},
      {TASK_LOGON_PASSWORD, TaskScheduler::kLogonService},
      {TASK_LOGON_S4U, TaskScheduler::kLogonService | TaskScheduler::kLogonS4U},
      {TASK_LOGON_INTERACTIVE_TOKEN, TaskScheduler::kLogonInteractive},
      {TASK_LOGON_GROUP, TaskScheduler::kLogonService},
      {TASK_LOGON_SERVICE_ACCOUNT, TaskScheduler::kLogonService},
      {TASK_LOGON_INTERACTIVE_TOKEN_OR_PASSWORD,
       TaskScheduler::kLogonInteractive | TaskScheduler::kLogonService},
      {7, TaskScheduler::kLogonUnknown},
      {-1, TaskScheduler::kLogonUnknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TaskScheduler::LogonTypeFromTaskLogonType(c.task_logon_type),
              c.expected)
        << c.task_logon_type;
  }
}

TEST(TaskSchedulerTest, RepetitionIntervals) {
  struct Case {
    const wchar_t* interval;
    std::optional<uint32_t> expected;
  };
  // Only the two supported intervals map to a bit. Letter case is ignored, but the match covers
  // the whole string, so a trailing space defeats it. Valid durations of another length, such as
  // PT30M, yield no value at all, which is distinct from a bit set of 0.
  const Case cases[] = {
      {L"PT1H", TaskScheduler::kTriggerDailyEveryHour},
      {L"pt1h", TaskScheduler::kTriggerDailyEveryHour},
      {L"Pt1H", TaskScheduler::kTriggerDailyEveryHour},
      {L"PT5H", TaskScheduler::kTriggerDailyEveryFiveHours},
      {L"pT5h", TaskScheduler::kTriggerDailyEveryFiveHours},
      {L"PT30M", std::nullopt},
      {L"PT1H ", std::nullopt},
      {L"PT2H", std::nullopt},
      {L"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TaskScheduler::TriggerTypeForInterval(c.interval), c.expected)
        << c.interval;
  }
}

// Tasks and folders of Wine's real Task Scheduler, in the user scope's
// product folder; every test removes what it made.
class TaskSchedulerServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(com_.Succeeded());
    ASSERT_TRUE(SUCCEEDED(::CoCreateInstance(CLSID_TaskScheduler, nullptr,
                                             CLSCTX_INPROC_SERVER,
                                             IID_PPV_ARGS(&service_))));
    // Four empty variants connect to the local computer as the current user. Connect has to
    // succeed before any other call on the service object.
    VARIANT empty;
    ::VariantInit(&empty);
    ASSERT_TRUE(SUCCEEDED(service_->Connect(empty, empty, empty, empty)));
  }

  void TearDown() override {
    // Inner folders come before the scope folder because Task Scheduler refuses to delete a folder
    // that still holds tasks or subfolders.
    for (const std::wstring& folder :
         {std::wstring(kUserFolder),
          std::wstring(kUserScopeFolder) + L"\\Other",
          std::wstring(kUserScopeFolder)}) {
      ComPtr<ITaskFolder> found = GetFolder(folder);
      // A folder may never have been made, or the test may already have removed it by deleting its
      // last task.
      if (!found)
        continue;
      // Only names are recorded, not their folders, so each name is tried in each folder. Failed
      // deletions are ignored: the task may live elsewhere or be gone already.
      for (const std::wstring& name : made_tasks_) {
        base::win::OwnedBstr bstr = base::win::AllocBstrFromWide(name);
        found->DeleteTask(bstr.Get(), 0);
      }
      ComPtr<ITaskFolder> root = GetFolder(L"\\");
      base::win::OwnedBstr bstr = base::win::AllocBstrFromWide(folder);
      root->DeleteFolder(bstr.Get(), 0);
    }
  }

  // Any failure comes back as null, so callers treat a folder that can't be opened as one that
  // doesn't exist.
  ComPtr<ITaskFolder> GetFolder(const std::wstring& path) {
    ComPtr<ITaskFolder> folder;
    base::win::OwnedBstr bstr = base::win::AllocBstrFromWide(path);
    if (FAILED(service_->GetFolder(bstr.Get(), &folder)))
      return nullptr;
    return folder;
  }

  // Registers a plain task straight through the Task Scheduler, without the
  // parts Wine lacks.
  // With `trigger_types`, the task gets the settings of such a task.
  void RegisterPlainTask(const std::wstring& folder_path,
                         const std::wstring& name,
                         std::optional<uint32_t> trigger_types = {}) {
    // The ASSERT macros below return from this helper only, not from the test that called it.
    ComPtr<ITaskFolder> folder = GetFolder(folder_path);
    if (!folder) {
      ComPtr<ITaskFolder> root = GetFolder(L"\\");
      base::win::OwnedBstr path = base::win::AllocBstrFromWide(folder_path);
      VARIANT empty;
      ::VariantInit(&empty);
      // One call from the root asks for the whole path. The empty variant leaves the security
      // descriptor at its default.
      ASSERT_TRUE(SUCCEEDED(root->CreateFolder(path.Get(), empty, &folder)));
    }
    ComPtr<ITaskDefinition> definition;
    ASSERT_TRUE(SUCCEEDED(service_->NewTask(0, &definition)));
    // Tests whether a value was passed, not whether bits are set: an explicit 0 still goes through
    // PutTaskSettings, while no value leaves the definition's defaults alone.
    if (trigger_types) {
      ComPtr<ITaskSettings> settings;
      ASSERT_TRUE(SUCCEEDED(definition->get_Settings(&settings)));
      // Under Wine the idle settings fail after the rest was put.
      TaskScheduler::PutTaskSettings(settings.Get(), *trigger_types, false);
    }
    // Task Scheduler rejects a definition without an action, so even a plain task gets one.
    ComPtr<IActionCollection> actions;
    ASSERT_TRUE(SUCCEEDED(definition->get_Actions(&actions)));
    ComPtr<IAction> action;
    ASSERT_TRUE(SUCCEEDED(actions->Create(TASK_ACTION_EXEC, &action)));
    ComPtr<IExecAction> exec;
    // The program path belongs to IExecAction, which has to be queried from the general action
    // interface.
    ASSERT_TRUE(SUCCEEDED(action.As(&exec)));
    base::win::OwnedBstr program =
        base::win::AllocBstrFromWide(L"C:\\windows\\system32\\cmd.exe");
    ASSERT_TRUE(SUCCEEDED(exec->put_Path(program.Get())));
    base::win::OwnedBstr bstr = base::win::AllocBstrFromWide(name);
    VARIANT empty;
    ::VariantInit(&empty);
    ComPtr<IRegisteredTask> registered;
    // An interactive token needs no stored password, so the user and password can stay empty. The
    // create-or-update flag also accepts a name that already exists.
    ASSERT_TRUE(SUCCEEDED(folder->RegisterTaskDefinition(
        bstr.Get(), definition.Get(), TASK_CREATE_OR_UPDATE, empty, empty,
        TASK_LOGON_INTERACTIVE_TOKEN, empty, &registered)));
    // Reached only once registration succeeded; TearDown deletes the tasks named here.
    made_tasks_.push_back(name);
  }

  // Asks the service directly, so a wrong answer from the wrapper can't hide itself. A missing
  // folder counts as not registered, which covers a deletion that took the folder along. GetTask
  // looks up one name and doesn't need the collection count that Wine lacks.
  bool TaskIsRegistered(const std::wstring& folder_path,
                        const std::wstring& name) {
    ComPtr<ITaskFolder> folder = GetFolder(folder_path);
    if (!folder)
      return false;
    base::win::OwnedBstr bstr = base::win::AllocBstrFromWide(name);
    ComPtr<IRegisteredTask> task;
    return SUCCEEDED(folder->GetTask(bstr.Get(), &task));
  }

  // The execution limit of a registered task as Task Scheduler saved it.
  std::wstring SavedExecutionTimeLimit(const std::wstring& folder_path,
                                       const std::wstring& name) {
    // Failures return text that is no valid duration, so a comparison with a limit such as PT55M
    // fails and shows whether the folder or a later step was the cause.
    ComPtr<ITaskFolder> folder = GetFolder(folder_path);
    if (!folder)
      return L"<no folder>";
    base::win::OwnedBstr bstr = base::win::AllocBstrFromWide(name);
    ComPtr<IRegisteredTask> task;
    ComPtr<ITaskDefinition> definition;
    ComPtr<ITaskSettings> settings;
    BSTR limit = nullptr;
    // Each call needs the object obtained by the one before it; the || chain stops at the first
    // failure, so no null pointer is used.
    if (FAILED(folder->GetTask(bstr.Get(), &task)) ||
        FAILED(task->get_Definition(&definition)) ||
        FAILED(definition->get_Settings(&settings)) ||
        FAILED(settings->get_ExecutionTimeLimit(&limit))) {
      return L"<unreadable>";
    }
    // A null BSTR stands for an empty string but must not reach the wstring constructor. The text
    // is copied before the BSTR is freed.
    const std::wstring text = limit ? limit : L"";
    ::SysFreeString(limit);
    return text;
  }

  static std::wstring UniqueName() {
    // The random UUID keeps names from colliding with tasks left by another run on the same
    // machine.
    return L"TaskSchedulerTest" +
           base::ConvertUTF8ToWide(base::GenerateRandomUuidString());
  }

  // Must stay the first member: members are destroyed in reverse order, so service_ is released
  // while COM is still initialised.
  base::win::ComApartmentScope com_{
      base::win::ComApartmentScope::Apartment::kMultiThreaded};
  ComPtr<ITaskService> service_;
  std::vector<std::wstring> made_tasks_;
};

TEST_F(TaskSchedulerServiceTest, FolderPathsPerScope) {
  base::SharedRef<TaskScheduler> user =
      GetTaskService(UpdaterScope::kUser, /*use_subfolders=*/true);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->GetTaskFolderPath(), kUserFolder);
  // Made on first use.
  EXPECT_TRUE(user->FolderExists(kUserFolder));
  base::SharedRef<TaskScheduler> root =
      GetTaskService(UpdaterScope::kUser, /*use_subfolders=*/false);
  ASSERT_TRUE(root);
  // Without subfolders the path is empty, not a backslash for the root.
  EXPECT_EQ(root->GetTaskFolderPath(), L"");
  EXPECT_FALSE(root->FolderExists(L"\\BrackenfoldNoSuchFolder"));
}

TEST_F(TaskSchedulerServiceTest, DeletingTheLastTaskRemovesBothFolders) {
  const std::wstring name = UniqueName();
  // Registered through the fixture's own connection, since the wrapper can't register tasks under
  // Wine.
  RegisterPlainTask(kUserFolder, name);
  base::SharedRef<TaskScheduler> scheduler =
      GetTaskService(UpdaterScope::kUser, true);
  ASSERT_TRUE(scheduler);
  EXPECT_TRUE(scheduler->DeleteTask(name));
  EXPECT_FALSE(TaskIsRegistered(kUserFolder, name));
  // A task that is not there counts as deleted.
  EXPECT_TRUE(scheduler->DeleteTask(name));
  // The deletion itself is checked on both platforms; only the removal of the emptied folders
  // depends on the count.
  SKIP_UNDER_WINE(kNoTaskCount);
  EXPECT_FALSE(GetFolder(kUserFolder));
  EXPECT_FALSE(GetFolder(kUserScopeFolder));
}

TEST_F(TaskSchedulerServiceTest, ScopeFolderStaysWhileItHoldsAnotherFolder) {
  const std::wstring name = UniqueName();
  RegisterPlainTask(kUserFolder, name);
  // A sibling of the product folder with a task of its own: the product folder becomes empty, but
  // the scope folder doesn't.
  RegisterPlainTask(std::wstring(kUserScopeFolder) + L"\\Other", UniqueName());
  base::SharedRef<TaskScheduler> scheduler =
      GetTaskService(UpdaterScope::kUser, true);
  ASSERT_TRUE(scheduler);
  EXPECT_TRUE(scheduler->DeleteTask(name));
  EXPECT_FALSE(TaskIsRegistered(kUserFolder, name));
  // Placed ahead of the skip because the scope folder has to survive under Wine too.
  EXPECT_TRUE(GetFolder(kUserScopeFolder));
  SKIP_UNDER_WINE(kNoTaskCount);
  EXPECT_FALSE(GetFolder(kUserFolder));
}

TEST_F(TaskSchedulerServiceTest, LookupIgnoresCaseByNameButNotByPrefix) {
  const std::wstring name = L"WakeLookup" + UniqueName();
  RegisterPlainTask(kUserFolder, name);
  base::SharedRef<TaskScheduler> scheduler =
      GetTaskService(UpdaterScope::kUser, true);
  ASSERT_TRUE(scheduler);
  std::vector<std::wstring> names;
  ASSERT_TRUE(scheduler->ListTaskNames(&names));
  SKIP_UNDER_WINE(kNoTaskCount);
  // Compares the complete list, so the test relies on the product folder holding no other task.
  EXPECT_EQ(names, std::vector<std::wstring>{name});
  std::wstring lower = name;
  for (wchar_t& c : lower)
    c = static_cast<wchar_t>(::towlower(c));
  // Lookup by full name ignores case as Task Scheduler does, whereas the prefix search below is an
  // exact comparison that finds nothing for the lower-case prefix.
  EXPECT_TRUE(scheduler->TaskExists(lower));
  EXPECT_EQ(scheduler->FindTaskByPrefix(L"WakeLookup"), name);
  EXPECT_EQ(scheduler->FindTaskByPrefix(L"wakelookup"), L"");
  std::vector<std::wstring> visited;
  scheduler->VisitTasksWithPrefix(
      L"WakeLookup", [&](const std::wstring& n) { visited.push_back(n); });
  EXPECT_EQ(visited, std::vector<std::wstring>{name});
}

TEST_F(TaskSchedulerServiceTest, DeleteRetriesTransactionFailuresTwice) {
  const std::wstring name = UniqueName();
  RegisterPlainTask(kUserFolder, name);
  base::SharedRef<TaskScheduler> scheduler =
      GetTaskService(UpdaterScope::kUser, true);
  ASSERT_TRUE(scheduler);
  SKIP_UNDER_WINE(kNoTaskCount);
  for (const int failures : {2, 3}) {
    SCOPED_TRACE(failures);
    int attempts = 0;
    // The hook stands in for a single deletion attempt and counts its calls. With failures at 2,
    // calls one and two return the error and call three really deletes the task, so attempts ends
    // at 3.
    TaskScheduler::SetDeleteTaskHookForTesting(
        [&](const std::wstring& task) -> HRESULT {
          if (++attempts <= failures)
            return HRESULT_FROM_WIN32(6704);
          ComPtr<ITaskFolder> folder = GetFolder(kUserFolder);
          base::win::OwnedBstr bstr = base::win::AllocBstrFromWide(task);
          return folder->DeleteTask(bstr.Get(), 0);
        });
    base::test::ScopedLogCapture log;
    const bool deleted = scheduler->DeleteTask(name);
    // The hook is static state and captures locals of this loop by reference, so it has to be
    // cleared before they go out of scope.
    TaskScheduler::SetDeleteTaskHookForTesting(nullptr);
    EXPECT_EQ(attempts, 3);
    EXPECT_EQ(deleted, failures == 2);
    EXPECT_EQ(TaskIsRegistered(kUserFolder, name), failures == 3);
    EXPECT_EQ(HasLineContaining(log, "Can't delete task. "), failures == 3);
  }
}

// A task that repeats ends each instance before the next one is due, so a
// hung instance no longer makes Task Scheduler skip the later ones (for up
// to 72 hours by default); a task that does not repeat keeps the default.
TEST_F(TaskSchedulerServiceTest, RepeatingTasksEndEachInstanceBeforeTheNext) {
  struct Case {
    uint32_t trigger_types;
    const wchar_t* limit;
  };
  // The limit is five minutes under the shortest repetition interval: 60 - 5 = 55 minutes hourly,
  // 300 - 5 = 295 minutes, or PT4H55M, for five hours. With both intervals set the hourly one
  // decides. A logon trigger alone doesn't repeat and keeps PT72H.
  const Case cases[] = {
      {TaskScheduler::kTriggerAtLogon | TaskScheduler::kTriggerDailyEveryHour,
       L"PT55M"},
      {TaskScheduler::kTriggerDailyEveryHour |
           TaskScheduler::kTriggerDailyEveryFiveHours,
       L"PT55M"},
      {TaskScheduler::kTriggerDailyEveryFiveHours, L"PT4H55M"},
      {TaskScheduler::kTriggerAtLogon, L"PT72H"},
  };
  base::test::ScopedLogCapture log;
  // Gathers the results instead of asserting each one, because under Wine PutTaskSettings returns
  // false even though the limit was already written. It is checked after the skip.
  bool every_put = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trigger_types);
    // A fresh definition for each case keeps a limit written by an earlier one from showing up in
    // the PT72H case.
    ComPtr<ITaskDefinition> definition;
    ASSERT_TRUE(SUCCEEDED(service_->NewTask(0, &definition)));
    ComPtr<ITaskSettings> settings;
    ASSERT_TRUE(SUCCEEDED(definition->get_Settings(&settings)));
    every_put &=
        TaskScheduler::PutTaskSettings(settings.Get(), c.trigger_types, true);
    BSTR limit = nullptr;
    ASSERT_TRUE(SUCCEEDED(settings->get_ExecutionTimeLimit(&limit)));
    // Compares the characters; EXPECT_EQ on a BSTR and a literal would compare addresses.
    EXPECT_STREQ(limit, c.limit);
    ::SysFreeString(limit);
  }

  // Saved with the task: registered straight through the Task Scheduler,
  // without the principal that Wine refuses.
  const std::wstring name = UniqueName();
  RegisterPlainTask(kUserFolder, name, TaskScheduler::kTriggerDailyEveryHour);
  ASSERT_TRUE(TaskIsRegistered(kUserFolder, name));
  EXPECT_EQ(SavedExecutionTimeLimit(kUserFolder, name), L"PT55M");
  // Pins the Wine failure to the idle settings, so a failure at an earlier step would not pass
  // unnoticed.
  if (base::test::IsRunningUnderWine()) {
    EXPECT_TRUE(HasLineContaining(log, "Can't get 'IdleSettings'. "));
  }
  SKIP_UNDER_WINE(
      "ITaskSettings::get_IdleSettings answers E_NOTIMPL, so the settings "
      "end in failure after the execution limit was put");
  EXPECT_TRUE(every_put);
}

TEST_F(TaskSchedulerServiceTest, RegisterTaskInTheUserScope) {
  base::SharedRef<TaskScheduler> scheduler =
      GetTaskService(UpdaterScope::kUser, true);
  ASSERT_TRUE(scheduler);
  const std::wstring name = UniqueName();
  // The path contains a space on purpose, which brings out the quoting checked further down.
  base::CommandLine command_line(
      base::FilePath(L"C:\\Program Files\\Brackenfold\\updater.exe"));
  command_line.AppendSwitch("wake");
  base::test::ScopedLogCapture log;
  const bool registered = scheduler->RegisterTask(
      name, L"QuorviaUpdater Task User 1.2.3.4", command_line,
      TaskScheduler::kTriggerAtLogon | TaskScheduler::kTriggerDailyEveryHour,
      /*hidden=*/true);
  // Recorded before any later assertion can end the test, so TearDown still removes the task.
  if (registered)
    made_tasks_.push_back(name);
  if (base::test::IsRunningUnderWine()) {
    // Setup ignores this failure; nothing is left registered.
    EXPECT_FALSE(registered);
    EXPECT_TRUE(HasLineContaining(log, "Can't put run level. "));
    EXPECT_FALSE(TaskIsRegistered(kUserFolder, name));
  }
  SKIP_UNDER_WINE(
      "IPrincipal::put_RunLevel and put_LogonType answer E_NOTIMPL, so no "
      "task can be registered");
  ASSERT_TRUE(registered);
  TaskScheduler::TaskInfo info;
  ASSERT_TRUE(scheduler->ReadTaskInfo(name, &info));
  EXPECT_EQ(info.name, name);
  EXPECT_EQ(info.description, L"QuorviaUpdater Task User 1.2.3.4");
  ASSERT_EQ(info.exec_actions.size(), 1u);
  // The stored program path keeps its quotes because of the space, and the switches are stored
  // apart from it as arguments.
  EXPECT_EQ(info.exec_actions[0].application_path,
            L"\"C:\\Program Files\\Brackenfold\\updater.exe\"");
  EXPECT_EQ(info.exec_actions[0].arguments, L"--wake");
  EXPECT_EQ(info.logon_type, TaskScheduler::kLogonInteractive);
  EXPECT_EQ(info.user_id, GetCurrentUserName());
  // Both trigger bits have to survive the round trip: they are written as triggers and then
  // rebuilt from the registered task.
  EXPECT_EQ(info.trigger_types, TaskScheduler::kTriggerAtLogon |
                                    TaskScheduler::kTriggerDailyEveryHour);
  // Confirms that RegisterTask applies the same limit as PutTaskSettings: hourly repetition gives
  // 55 minutes even beside a logon trigger.
  EXPECT_EQ(SavedExecutionTimeLimit(kUserFolder, name), L"PT55M");
  EXPECT_TRUE(scheduler->IsTaskEnabled(name));
  ASSERT_TRUE(scheduler->SetTaskEnabled(name, false));
  EXPECT_FALSE(scheduler->IsTaskEnabled(name));
  base::Time next;
  EXPECT_TRUE(scheduler->GetNextRunTime(name, &next));
  EXPECT_TRUE(scheduler->DeleteTask(name));
}

}  // namespace
}  // namespace updater
