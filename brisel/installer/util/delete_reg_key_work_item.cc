/*
 * Backs up the key tree before deleting it. The undo deletes whatever stands at the path by then
 * and writes the backup back, so the two are not mixed. With rollback disabled no backup is taken,
 * and the undo returns without a change.
 */
#include "brisel/installer/util/delete_reg_key_work_item.h"

#include "base/logging.h"
#include "brisel/installer/util/registry_util.h"

namespace installer {

DeleteRegKeyWorkItem::DeleteRegKeyWorkItem(HKEY root,
                                           const std::wstring& path,
                                           REGSAM wow64_access)
    : root_(root), path_(path), wow64_access_(wow64_access) {}

DeleteRegKeyWorkItem::~DeleteRegKeyWorkItem() = default;

bool DeleteRegKeyWorkItem::Perform() {
  if (path_.empty())
    return false;
  if (rollback_enabled()) {
    if (!backup_.Initialize(root_, path_.c_str(), wow64_access_)) {
      LOG(ERROR) << "Failed to backup destination for registry key copy.";
      return false;
    }
    // Set before the deletion, so that an undo also repairs a tree that was only partly deleted.
    backed_up_ = true;
  }
  return DeleteRegistryKey(root_, path_, wow64_access_);
}

void DeleteRegKeyWorkItem::Undo() {
  if (!backed_up_)
    return;
  DeleteRegistryKey(root_, path_, wow64_access_);
  if (!backup_.WriteTo(root_, path_.c_str(), wow64_access_))
    LOG(ERROR) << "Failed to restore key in rollback.";
}

}  // namespace installer
