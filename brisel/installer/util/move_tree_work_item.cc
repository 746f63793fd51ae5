/*
 * Sends both outcomes of the move through one FileConductor, so that Undo needs no record of which
 * branch Perform took and simply asks the conductor to reverse what it did.
 */
#include "brisel/installer/util/move_tree_work_item.h"

#include "brisel/installer/util/duplicate_tree_detector.h"

namespace installer {

MoveTreeWorkItem::MoveTreeWorkItem(const base::FilePath& source,
                                   const base::FilePath& destination,
                                   const base::FilePath& temp_dir,
                                   MoveTreeOptions options)
    : source_(source),
      destination_(destination),
      options_(options),
      conductor_(temp_dir) {}

MoveTreeWorkItem::~MoveTreeWorkItem() = default;

bool MoveTreeWorkItem::Perform() {
  if (options_.check_duplicates &&
      DuplicateTreeDetector(source_, destination_)) {
    return conductor_.DeleteEntry(source_);
  }
  // The destination is cleared before the move takes its name. If clearing fails, the short
  // circuit skips the move and the item fails.
  return conductor_.DeleteEntry(destination_) &&
         conductor_.MoveEntry(source_, destination_, options_.lenient_deletion);
}

void MoveTreeWorkItem::Undo() {
  conductor_.Undo();
}

}  // namespace installer
