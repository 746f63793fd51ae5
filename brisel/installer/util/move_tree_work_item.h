// Moves a file or tree onto a destination, keeping what it replaces in a
// backup directory; with the duplicate check a tree that already stands at
// the destination is kept and only the source is deleted.
#ifndef BRISEL_INSTALLER_UTIL_MOVE_TREE_WORK_ITEM_H_
#define BRISEL_INSTALLER_UTIL_MOVE_TREE_WORK_ITEM_H_

#include "base/files/file_path.h"
#include "brisel/installer/util/file_conductor.h"
#include "brisel/installer/util/work_item.h"
#include "brisel/installer/util/work_item_list.h"

namespace installer {

class MoveTreeWorkItem : public WorkItem {
 public:
  MoveTreeWorkItem(const base::FilePath& source,
                   const base::FilePath& destination,
                   const base::FilePath& temp_dir,
                   MoveTreeOptions options);
  ~MoveTreeWorkItem() override;

 protected:
  bool Perform() override;
  void Undo() override;

 private:
  const base::FilePath source_;
  const base::FilePath destination_;
  const MoveTreeOptions options_;
  FileConductor conductor_;
};

}  // namespace installer

#endif  // BRISEL_INSTALLER_UTIL_MOVE_TREE_WORK_ITEM_H_
