// Deletes a registry key tree; a backup taken first lets the undo write it
// back.
#ifndef BRISEL_INSTALLER_UTIL_DELETE_REG_KEY_WORK_ITEM_H_
#define BRISEL_INSTALLER_UTIL_DELETE_REG_KEY_WORK_ITEM_H_

#include <windows.h>

#include <string>

#include "brisel/installer/util/registry_key_backup.h"
#include "brisel/installer/util/work_item.h"

namespace installer {

class DeleteRegKeyWorkItem : public WorkItem {
 public:
  DeleteRegKeyWorkItem(HKEY root,
                       const std::wstring& path,
                       REGSAM wow64_access);
  ~DeleteRegKeyWorkItem() override;

 protected:
  bool Perform() override;
  void Undo() override;

 private:
  const HKEY root_;
  const std::wstring path_;
  const REGSAM wow64_access_;
  RegistryKeyBackup backup_;
  bool backed_up_ = false;
};

}  // namespace installer

#endif  // BRISEL_INSTALLER_UTIL_DELETE_REG_KEY_WORK_ITEM_H_
