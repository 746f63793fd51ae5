// A small wrapper over the Task Scheduler 2.0 objects for one updater scope:
// the tasks live in the product's folder (\BrackenfoldSystem\QuorviaUpdater
// or \BrackenfoldUser\QuorviaUpdater). Made, used and released within one
// call on a thread that has initialised COM; every call blocks while the
// Task Scheduler service answers.
#ifndef BRISEL_UPDATER_WIN_TASK_SCHEDULER_H_
#define BRISEL_UPDATER_WIN_TASK_SCHEDULER_H_

#include <windows.h>

#include <taskschd.h>
#include <wrl/client.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/command_line.h"
#include "base/memory/ref_counted.h"
#include "base/time/time.h"
#include "brisel/updater/updater_scope.h"

namespace updater {

class TaskScheduler : public base::ThreadSafeRefCounted<TaskScheduler> {
 public:
  // Triggers a registered task gets (a bit set).
  enum TriggerType : uint32_t {
    kTriggerAtLogon = 1,
    kTriggerAtRegistration = 2,
    kTriggerDailyEveryHour = 4,
    kTriggerDailyEveryFiveHours = 8,
  };
  // How a task logs on (a bit set).
  enum LogonType : uint32_t {
    kLogonUnknown = 0,
    kLogonInteractive = 1,
    kLogonService = 2,
    kLogonS4U = 4,
  };

  struct TaskExecAction {
    std::wstring application_path;
    std::wstring working_dir;
    std::wstring arguments;
  };

  struct TaskInfo {
    std::wstring name;
    std::wstring description;
    std::vector<TaskExecAction> exec_actions;
    uint32_t logon_type = kLogonUnknown;
    std::wstring user_id;
    uint32_t trigger_types = 0;
  };

  TaskScheduler(const TaskScheduler&) = delete;
  TaskScheduler& operator=(const TaskScheduler&) = delete;

  // Every operation but GetTaskFolderPath and FolderExists fails (false or
  // empty) at once without a task folder.
  virtual bool TaskExists(const std::wstring& name);
  // The first run scheduled within a day from now.
  virtual bool GetNextRunTime(const std::wstring& name, base::Time* next);
  // True when the task is gone afterwards; removes the folders it emptied.
  virtual bool DeleteTask(const std::wstring& name);
  virtual bool SetTaskEnabled(const std::wstring& name, bool enabled);
  virtual bool IsTaskEnabled(const std::wstring& name);
  virtual bool IsTaskRunning(const std::wstring& name);
  // Hidden tasks included, in the folder's order.
  virtual bool ListTaskNames(std::vector<std::wstring>* names);
  // The first name beginning with `prefix` (case-sensitive), else empty.
  virtual std::wstring FindTaskByPrefix(const std::wstring& prefix);
  virtual bool ReadTaskInfo(const std::wstring& name, TaskInfo* info);
  virtual bool FolderExists(const std::wstring& folder);
  virtual bool RegisterTask(const std::wstring& name,
                            const std::wstring& description,
                            const base::CommandLine& command_line,
                            uint32_t trigger_types,
                            bool hidden);
  virtual bool RunTaskNow(const std::wstring& name);
  // Empty without subfolders.
  virtual std::wstring GetTaskFolderPath();
  virtual void VisitTasksWithPrefix(
      const std::wstring& prefix,
      const std::function<void(const std::wstring&)>& visitor);

  // Formats `time` in UTC as the Task Scheduler's start boundary,
  // "YYYY-MM-DDThh:mm:ssZ".
  static std::wstring FormatStartBoundary(base::Time time);
  // The logon-type bit set for a TASK_LOGON_TYPE value.
  static uint32_t LogonTypeFromTaskLogonType(int task_logon_type);
  // The trigger bit of a daily trigger's repetition interval ("PT1H" or
  // "PT5H", in any letter case), or none.
  static std::optional<uint32_t> TriggerTypeForInterval(
      const std::wstring& interval);

  // Writes the settings of a task with `trigger_types` into `settings`:
  // started when available, on batteries too, hidden when `hidden`, and an
  // execution limit shorter than its shortest repetition interval, since
  // Task Scheduler skips every instance due while one still runs (72 hours
  // by default). False, logged, at the first step that fails.
  static bool PutTaskSettings(ITaskSettings* settings,
                              uint32_t trigger_types,
                              bool hidden);

  // Replaces the deletion of a task by `hook` (which returns the HRESULT of
  // one attempt) while set; a null hook restores the real one.
  static void SetDeleteTaskHookForTesting(
      std::function<HRESULT(const std::wstring& name)> hook);

 protected:
  friend class base::ThreadSafeRefCounted<TaskScheduler>;
  friend base::SharedRef<TaskScheduler> GetTaskService(UpdaterScope scope,
                                                       bool use_subfolders);

  TaskScheduler(UpdaterScope scope, bool use_subfolders);
  virtual ~TaskScheduler();

 private:
  class RegisteredTaskIterator;

  bool FindRegisteredTask(const std::wstring& name,
                          IRegisteredTask** task = nullptr);
  bool DeleteFolderIfEmpty(const std::wstring& path);
  bool RegisterTaskDefinition(ITaskDefinition* definition,
                              const std::wstring& name,
                              const base::CommandLine& command_line,
                              const std::wstring& account,
                              bool is_system);
  HRESULT DeleteTaskOnce(const std::wstring& name);
  std::wstring ScopeFolderPath() const;

  const UpdaterScope scope_;
  const bool use_subfolders_;
  // Declared first, so released last.
  Microsoft::WRL::ComPtr<ITaskService> task_service_;
  Microsoft::WRL::ComPtr<ITaskFolder> task_folder_;
};

// A new scheduler for `scope`, or null when the Task Scheduler service is out
// of reach; the result may still lack its folder.
base::SharedRef<TaskScheduler> GetTaskService(UpdaterScope scope,
                                              bool use_subfolders);

// "DOMAIN\user" of the calling thread's user; empty on failure.
std::wstring GetCurrentUserName();

}  // namespace updater

#endif  // BRISEL_UPDATER_WIN_TASK_SCHEDULER_H_
