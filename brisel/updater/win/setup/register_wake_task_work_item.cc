/*
 * Registers, finds and deletes a hidden scheduled task that belongs to one updater version in one
 * scope. The task name is a prefix built from scope and version plus a fresh GUID, so it can't be
 * computed again; later callers find it by the prefix. Perform() remembers the name it registered
 * and Undo() deletes that name alone, which keeps a rollback from removing a task that an earlier
 * setup made.
 */
#include "brisel/updater/win/setup/register_wake_task_work_item.h"

#include <windows.h>

#include <objbase.h>

#include "base/logging.h"
#include "base/memory/ref_counted.h"
#include "base/version.h"
#include "brisel/updater/updater_version.h"
#include "brisel/updater/util/com_util.h"
#include "brisel/updater/util/util.h"
#include "brisel/updater/win/task_scheduler.h"

namespace updater {
namespace {

const base::Version& ThisVersion() {
  // Allocated once and never freed, so no destructor runs at process exit.
  static const base::Version* version = new base::Version(kUpdaterVersion);
  return *version;
}

}  // namespace

RegisterWakeTaskWorkItem::RegisterWakeTaskWorkItem(
    const base::CommandLine& command_line,
    UpdaterScope scope)
    : command_line_(command_line), scope_(scope) {}

RegisterWakeTaskWorkItem::~RegisterWakeTaskWorkItem() = default;

bool RegisterWakeTaskWorkItem::Perform() {
  base::SharedRef<TaskScheduler> scheduler =
      GetTaskService(scope_, /*use_subfolders=*/true);
  if (!scheduler) {
    LOG(ERROR) << "Can't create a TaskScheduler instance.";
    return false;
  }
  // A second setup of this version keeps the task it already has.
  if (!FindWakeTaskName(scope_).empty())
    return true;

  // Stays empty when no GUID can be made, and the check below turns that into a failure.
  std::wstring name;
  GUID guid = {};
  if (SUCCEEDED(::CoCreateGuid(&guid)))
    name = GetTaskNamePrefix(scope_, ThisVersion()) + StringFromGuid(guid);
  if (name.empty()) {
    LOG(ERROR) << "Unexpected empty task name.";
    return false;
  }
  if (scheduler->TaskExists(name)) {
    LOG(ERROR) << "Unexpected task name found. " << name;
    return false;
  }
  if (!scheduler->RegisterTask(name, GetTaskDescription(scope_, ThisVersion()),
                               command_line_,
                               TaskScheduler::kTriggerAtLogon |
                                   TaskScheduler::kTriggerDailyEveryHour,
                               /*hidden=*/true)) {
    return false;
  }
  // Set only after registration succeeded. The early return for an existing task leaves it empty,
  // which is how Undo() knows to do nothing.
  registered_task_name_ = name;
  return true;
}

void RegisterWakeTaskWorkItem::Undo() {
  if (registered_task_name_.empty())
    return;
  base::SharedRef<TaskScheduler> scheduler =
      GetTaskService(scope_, /*use_subfolders=*/true);
  if (scheduler)
    scheduler->DeleteTask(registered_task_name_);
}

std::wstring FindWakeTaskName(UpdaterScope scope) {
  base::SharedRef<TaskScheduler> scheduler =
      GetTaskService(scope, /*use_subfolders=*/true);
  if (!scheduler)
    return std::wstring();
  return scheduler->FindTaskByPrefix(GetTaskNamePrefix(scope, ThisVersion()) +
                                     L"{");
}

void UnregisterWakeTask(UpdaterScope scope) {
  base::SharedRef<TaskScheduler> scheduler =
      GetTaskService(scope, /*use_subfolders=*/true);
  if (!scheduler) {
    LOG(ERROR) << "Can't create a TaskScheduler instance.";
    return;
  }
  const std::wstring name = FindWakeTaskName(scope);
  if (name.empty()) {
    LOG(ERROR) << "Empty task name during uninstall.";
    return;
  }
  if (scheduler->DeleteTask(name))
    VLOG(1) << "UnregisterWakeTask succeeded: " << name;
  else
    VLOG(1) << "UnregisterWakeTask failed: " << name;
}

}  // namespace updater
