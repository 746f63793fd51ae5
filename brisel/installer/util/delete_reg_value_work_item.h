// Deletes one registry value; the undo writes the old type and data back.
#ifndef BRISEL_INSTALLER_UTIL_DELETE_REG_VALUE_WORK_ITEM_H_
#define BRISEL_INSTALLER_UTIL_DELETE_REG_VALUE_WORK_ITEM_H_

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "brisel/installer/util/work_item.h"

namespace installer {

class DeleteRegValueWorkItem : public WorkItem {
 public:
  // An item starts as kDeleting. Perform sets kUnchanged first and moves on to kDeleted or
  // kDidNotExist when it succeeds; Undo turns these three into kRolledBack, unless writing the
  // value back fails.
  enum Status : int32_t {
    kDeleting = 0,
    kDeleted = 1,
    kDidNotExist = 2,
    kRolledBack = 3,
    kUnchanged = 4,
  };

  DeleteRegValueWorkItem(HKEY root,
                         const std::wstring& key_path,
                         REGSAM wow64_access,
                         const std::wstring& value_name);
  ~DeleteRegValueWorkItem() override;

  Status status() const { return status_; }

 protected:
  bool Perform() override;
  void Undo() override;

 private:
  const HKEY root_;
  const std::wstring key_path_;
  const std::wstring value_name_;
  const REGSAM wow64_access_;
  Status status_ = kDeleting;
  // Type and data are read just before the deletion, and only with rollback enabled. Empty data is
  // a legitimate old value, so it must not be taken as a sign that none was saved.
  DWORD previous_type_ = REG_NONE;
  std::vector<uint8_t> previous_data_;
};

}  // namespace installer

#endif  // BRISEL_INSTALLER_UTIL_DELETE_REG_VALUE_WORK_ITEM_H_
