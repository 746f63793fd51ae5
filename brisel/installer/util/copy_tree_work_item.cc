/*
 * Moves whatever is at the destination out of the way and only then copies the source there, both
 * through one conductor, so that a single undo call on it covers both steps.
 */
#include "brisel/installer/util/copy_tree_work_item.h"

namespace installer {

CopyTreeWorkItem::CopyTreeWorkItem(const base::FilePath& source,
                                   const base::FilePath& destination,
                                   const base::FilePath& temp_dir)
    : source_(source), destination_(destination), conductor_(temp_dir) {}

CopyTreeWorkItem::~CopyTreeWorkItem() = default;

bool CopyTreeWorkItem::Perform() {
  return conductor_.DeleteEntry(destination_) &&
         conductor_.CopyEntry(source_, destination_);
}

void CopyTreeWorkItem::Undo() {
  conductor_.Undo();
}

}  // namespace installer
