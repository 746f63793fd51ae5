// Creates a directory and its missing ancestors; the undo removes what it
// created, as far as those directories are empty again.
#ifndef BRISEL_INSTALLER_UTIL_CREATE_DIR_WORK_ITEM_H_
#define BRISEL_INSTALLER_UTIL_CREATE_DIR_WORK_ITEM_H_

#include <windows.h>

#include "base/files/file_path.h"
#include "brisel/installer/util/work_item.h"

namespace installer {

class CreateDirWorkItem : public WorkItem {
 public:
  explicit CreateDirWorkItem(const base::FilePath& path);
  ~CreateDirWorkItem() override;

  // The highest directory this item created; empty when it created none.
  const base::FilePath& top_created() const { return top_created_; }

 protected:
  bool Perform() override;
  void Undo() override;

 private:
  // Creates `current` and its missing ancestors; a Windows error code.
  DWORD CreateDirectoryAndAncestors(const base::FilePath& current);

  const base::FilePath path_;
  base::FilePath top_created_;
};

}  // namespace installer

#endif  // BRISEL_INSTALLER_UTIL_CREATE_DIR_WORK_ITEM_H_
