/*
 * Runs and undoes a single WorkItem through friend functions that wrap its virtual Perform and
 * Undo, apply its two flags and advance its state.
 */
#include "brisel/installer/util/work_item.h"

namespace installer {

WorkItem::WorkItem() = default;
WorkItem::~WorkItem() = default;

bool ExecuteWorkItem(WorkItem* item) {
  const bool result = item->Perform();
  // Set after a failure too, even an ignored one.
  item->state_ = WorkItem::kAfterExecute;
  return result || item->ignore_failure_;
}

void RollbackWorkItem(WorkItem* item) {
  // Disabling rollback skips only Undo; the state still becomes kAfterRollback.
  if (item->rollback_enabled_)
    item->Undo();
  item->state_ = WorkItem::kAfterRollback;
}

void SetIgnoreFailure(WorkItem* item, bool ignore_failure) {
  item->ignore_failure_ = ignore_failure;
}

void SetRollbackEnabled(WorkItem* item, bool rollback_enabled) {
  item->rollback_enabled_ = rollback_enabled;
}

}  // namespace installer
