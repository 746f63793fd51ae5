// The scheduled wake task of this updater version: the work item that setup
// appends last (with its failure ignored) to register it, the lookup of its
// name, and its removal at uninstall.
#ifndef BRISEL_UPDATER_WIN_SETUP_REGISTER_WAKE_TASK_WORK_ITEM_H_
#define BRISEL_UPDATER_WIN_SETUP_REGISTER_WAKE_TASK_WORK_ITEM_H_

#include <string>

#include "base/command_line.h"
#include "brisel/installer/util/work_item.h"
#include "brisel/updater/updater_scope.h"

namespace updater {

class RegisterWakeTaskWorkItem : public installer::WorkItem {
 public:
  // `command_line` runs this version's program with "wake" (and "system" in
  // the system scope).
  RegisterWakeTaskWorkItem(const base::CommandLine& command_line,
                           UpdaterScope scope);
  ~RegisterWakeTaskWorkItem() override;

  // The task this item registered; empty when it registered none.
  const std::wstring& registered_task_name() const {
    return registered_task_name_;
  }

 protected:
  bool Perform() override;
  void Undo() override;

 private:
  const base::CommandLine command_line_;
  const UpdaterScope scope_;
  std::wstring registered_task_name_;
};

// The name of this version's wake task in `scope`, or empty.
std::wstring FindWakeTaskName(UpdaterScope scope);

// Deletes this version's wake task in `scope`.
void UnregisterWakeTask(UpdaterScope scope);

}  // namespace updater

#endif  // BRISEL_UPDATER_WIN_SETUP_REGISTER_WAKE_TASK_WORK_ITEM_H_
