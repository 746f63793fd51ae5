/*
 * Leaves the deletion and its undo to the conductor; an empty path counts as success without a
 * call to it, so nothing is moved in that case.
 */
#include "brisel/installer/util/delete_file_tree_work_item.h"

namespace installer {

DeleteFileTreeWorkItem::DeleteFileTreeWorkItem(const base::FilePath& path,
                                               const base::FilePath& temp_dir)
    : path_(path), conductor_(temp_dir) {}

DeleteFileTreeWorkItem::~DeleteFileTreeWorkItem() = default;

bool DeleteFileTreeWorkItem::Perform() {
  return path_.empty() || conductor_.DeleteEntry(path_);
}

void DeleteFileTreeWorkItem::Undo() {
  conductor_.Undo();
}

}  // namespace installer
