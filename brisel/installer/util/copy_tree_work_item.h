// Replaces a destination file or tree by a copy of a source; what it replaces
// stays in a backup directory until the item is destroyed without an undo.
#ifndef BRISEL_INSTALLER_UTIL_COPY_TREE_WORK_ITEM_H_
#define BRISEL_INSTALLER_UTIL_COPY_TREE_WORK_ITEM_H_

#include "base/files/file_path.h"
#include "brisel/installer/util/file_conductor.h"
#include "brisel/installer/util/work_item.h"

namespace installer {

class CopyTreeWorkItem : public WorkItem {
 public:
  CopyTreeWorkItem(const base::FilePath& source,
                   const base::FilePath& destination,
                   const base::FilePath& temp_dir);
  ~CopyTreeWorkItem() override;

 protected:
  bool Perform() override;
  void Undo() override;

 private:
  const base::FilePath source_;
  const base::FilePath destination_;
  FileConductor conductor_;
};

}  // namespace installer

#endif  // BRISEL_INSTALLER_UTIL_COPY_TREE_WORK_ITEM_H_
