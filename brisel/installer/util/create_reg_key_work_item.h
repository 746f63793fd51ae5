// Creates a registry key and its missing parents; the undo deletes the keys
// it created that are still empty.
#ifndef BRISEL_INSTALLER_UTIL_CREATE_REG_KEY_WORK_ITEM_H_
#define BRISEL_INSTALLER_UTIL_CREATE_REG_KEY_WORK_ITEM_H_

#include <windows.h>

#include <string>
#include <vector>

#include "brisel/installer/util/work_item.h"

namespace installer {

class CreateRegKeyWorkItem : public WorkItem {
 public:
  CreateRegKeyWorkItem(HKEY root,
                       const std::wstring& path,
                       REGSAM wow64_access);
  ~CreateRegKeyWorkItem() override;

 protected:
  bool Perform() override;
  void Undo() override;

 private:
  const HKEY root_;
  const std::wstring path_;
  const REGSAM wow64_access_;
  // From the full path up to the highest key this item created.
  std::vector<std::wstring> key_list_;
  bool key_created_ = false;
};

}  // namespace installer

#endif  // BRISEL_INSTALLER_UTIL_CREATE_REG_KEY_WORK_ITEM_H_
