/*
 * Creates work items, queues them and runs them as one unit. The typed appenders go through
 * AppendTo to the virtual AppendWorkItem, which puts the item at the back of pending_. Perform
 * takes items from the front of pending_ to the front of executed_ and runs them there, so Undo
 * only has to walk executed_ forward to go from newest to oldest. A nested list is run like any
 * other item and hands the flags it received on to its own items.
 */
#include "brisel/installer/util/work_item_list.h"

#include <utility>

#include "base/logging.h"
#include "brisel/installer/util/bound_callback_work_item.h"
#include "brisel/installer/util/copy_tree_work_item.h"
#include "brisel/installer/util/create_dir_work_item.h"
#include "brisel/installer/util/create_reg_key_work_item.h"
#include "brisel/installer/util/delete_file_tree_work_item.h"
#include "brisel/installer/util/delete_reg_key_work_item.h"
#include "brisel/installer/util/delete_reg_value_work_item.h"
#include "brisel/installer/util/move_tree_work_item.h"
#include "brisel/installer/util/set_reg_value_work_item.h"

namespace installer {
namespace {

// Takes the raw pointer before the move, which leaves `item` null, and returns it with its
// concrete type. It stays valid as long as the list keeps the item; moving from pending_ to
// executed_ does not change its address.
template <typename Item>
Item* AppendTo(WorkItemList* list, std::unique_ptr<Item> item) {
  Item* raw = item.get();
  list->AppendWorkItem(std::move(item));
  return raw;
}

}  // namespace

WorkItemList::WorkItemList() = default;

WorkItemList::~WorkItemList() {
  // Left to the implicit destruction of members, executed_ would go first, as the one declared
  // last. The explicit calls put the pending items first.
  pending_.clear();
  executed_.clear();
}

void WorkItemList::AppendWorkItem(std::unique_ptr<WorkItem> item) {
  pending_.push_back(std::move(item));
}

BoundCallbackWorkItem* WorkItemList::AppendBoundCallbackItem(
    PerformCallback perform,
    UndoCallback undo) {
  // Both callbacks are move-only, so they are moved on into the item.
  return AppendTo(this, std::make_unique<BoundCallbackWorkItem>(
                            std::move(perform), std::move(undo)));
}

CopyTreeWorkItem* WorkItemList::AppendCopyTreeItem(
    const base::FilePath& source,
    const base::FilePath& destination,
    const base::FilePath& temp_dir) {
  return AppendTo(
      this, std::make_unique<CopyTreeWorkItem>(source, destination, temp_dir));
}

CreateDirWorkItem* WorkItemList::AppendCreateDirItem(
    const base::FilePath& path) {
  return AppendTo(this, std::make_unique<CreateDirWorkItem>(path));
}

CreateRegKeyWorkItem* WorkItemList::AppendCreateRegKeyItem(
    HKEY root,
    const std::wstring& path,
    REGSAM wow64_access) {
  return AppendTo(
      this, std::make_unique<CreateRegKeyWorkItem>(root, path, wow64_access));
}

DeleteRegKeyWorkItem* WorkItemList::AppendDeleteRegKeyItem(
    HKEY root,
    const std::wstring& path,
    REGSAM wow64_access) {
  return AppendTo(
      this, std::make_unique<DeleteRegKeyWorkItem>(root, path, wow64_access));
}

DeleteRegValueWorkItem* WorkItemList::AppendDeleteRegValueItem(
    HKEY root,
    const std::wstring& key_path,
    REGSAM wow64_access,
    const std::wstring& value_name) {
  return AppendTo(this, std::make_unique<DeleteRegValueWorkItem>(
                            root, key_path, wow64_access, value_name));
}

DeleteFileTreeWorkItem* WorkItemList::AppendDeleteFileTreeItem(
    const base::FilePath& path,
    const base::FilePath& temp_dir) {
  return AppendTo(this,
                  std::make_unique<DeleteFileTreeWorkItem>(path, temp_dir));
}

MoveTreeWorkItem* WorkItemList::AppendMoveTreeItem(
    const base::FilePath& source,
    const base::FilePath& destination,
    const base::FilePath& temp_dir,
    MoveTreeOptions options) {
  return AppendTo(this, std::make_unique<MoveTreeWorkItem>(source, destination,
                                                           temp_dir, options));
}

SetRegValueWorkItem* WorkItemList::AppendSetRegValueItem(
    HKEY root,
    const std::wstring& key_path,
    REGSAM wow64_access,
    const std::wstring& value_name,
    ValueCallback value_callback) {
  return AppendTo(this, std::make_unique<SetRegValueWorkItem>(
                            root, key_path, wow64_access, value_name,
                            std::move(value_callback)));
}

// The type of `value` selects between this overload and the DWORD and string ones. A plain int
// converts equally well to int64_t and DWORD and is ambiguous, so callers need a value of the
// exact type.
SetRegValueWorkItem* WorkItemList::AppendSetRegValueItem(
    HKEY root,
    const std::wstring& key_path,
    REGSAM wow64_access,
    const std::wstring& value_name,
    int64_t value,
    bool overwrite) {
  return AppendTo(
      this, std::make_unique<SetRegValueWorkItem>(
                root, key_path, wow64_access, value_name, value, overwrite));
}

SetRegValueWorkItem* WorkItemList::AppendSetRegValueItem(
    HKEY root,
    const std::wstring& key_path,
    REGSAM wow64_access,
    const std::wstring& value_name,
    DWORD value,
    bool overwrite) {
  return AppendTo(
      this, std::make_unique<SetRegValueWorkItem>(
                root, key_path, wow64_access, value_name, value, overwrite));
}

SetRegValueWorkItem* WorkItemList::AppendSetRegValueItem(
    HKEY root,
    const std::wstring& key_path,
    REGSAM wow64_access,
    const std::wstring& value_name,
    const std::wstring& value,
    bool overwrite) {
  return AppendTo(
      this, std::make_unique<SetRegValueWorkItem>(
                root, key_path, wow64_access, value_name, value, overwrite));
}

// With items a, b, c where b fails, executed_ ends as b, a and pending_ as c. An empty list
// succeeds.
bool WorkItemList::Perform() {
  VLOG(1) << "Beginning execution of work item list " << name();
  while (!pending_.empty()) {
    // Moved first, so that a failed item is undone with the others.
    executed_.splice(executed_.begin(), pending_, pending_.begin());
    // The splice relinks the list node without copying or reallocating, so the front is the item
    // just taken from pending_.
    WorkItem* item = executed_.front().get();
    // The flags are passed on in one direction only: a list with default flags leaves an item's
    // own setting alone. This must come before ExecuteWorkItem, because a nested list reads its
    // flags in its own Perform and the item's result depends on them.
    if (ignore_failure())
      SetIgnoreFailure(item, true);
    if (!rollback_enabled())
      SetRollbackEnabled(item, false);
    // False only for a failure that is not ignored. The items behind it stay in pending_, where
    // Undo does not reach them.
    if (!ExecuteWorkItem(item)) {
      LOG(ERROR) << "item execution failed " << item->name();
      LOG(ERROR) << "Failed execution of work item list " << name();
      return false;
    }
  }
  VLOG(1) << "Successful execution of work item list " << name();
  return true;
}

// Items with rollback disabled are passed to RollbackWorkItem as well, which skips their Undo.
// When the list's own rollback is disabled, this method is not called at all and its items keep
// their state.
void WorkItemList::Undo() {
  for (const std::unique_ptr<WorkItem>& item : executed_)
    RollbackWorkItem(item.get());
}

std::unique_ptr<WorkItemList> NewWorkItemList() {
  return std::make_unique<WorkItemList>();
}

}  // namespace installer
