/*
 * Moves each callback out of its member before running it, so a repeated Perform returns false and
 * a repeated Undo does nothing; a null callback behaves the same way.
 */
#include "brisel/installer/util/bound_callback_work_item.h"

#include <utility>

namespace installer {

BoundCallbackWorkItem::BoundCallbackWorkItem(
    base::OnceCallback<bool(const WorkItem&)> perform,
    base::OnceCallback<void(const WorkItem&)> undo)
    : perform_(std::move(perform)), undo_(std::move(undo)) {}

BoundCallbackWorkItem::~BoundCallbackWorkItem() = default;

bool BoundCallbackWorkItem::Perform() {
  auto perform = std::move(perform_);
  return perform ? std::move(perform).Run(*this) : false;
}

void BoundCallbackWorkItem::Undo() {
  auto undo = std::move(undo_);
  if (undo)
    std::move(undo).Run(*this);
}

}  // namespace installer
