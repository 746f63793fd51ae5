// Deletes a file or tree by moving it into a backup directory, which goes for
// good only when the item is destroyed without having been undone.
#ifndef BRISEL_INSTALLER_UTIL_DELETE_FILE_TREE_WORK_ITEM_H_
#define BRISEL_INSTALLER_UTIL_DELETE_FILE_TREE_WORK_ITEM_H_

#include "base/files/file_path.h"
#include "brisel/installer/util/file_conductor.h"
#include "brisel/installer/util/work_item.h"

namespace installer {

class DeleteFileTreeWorkItem : public WorkItem {
 public:
  DeleteFileTreeWorkItem(const base::FilePath& path,
                         const base::FilePath& temp_dir);
  ~DeleteFileTreeWorkItem() override;

 protected:
  bool Perform() override;
  void Undo() override;

 private:
  const base::FilePath path_;
  FileConductor conductor_;
};

}  // namespace installer

#endif  // BRISEL_INSTALLER_UTIL_DELETE_FILE_TREE_WORK_ITEM_H_
