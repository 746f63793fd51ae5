// An ordered list of work items that is itself a work item: it performs its
// items in order, stops at the first failure, and undoes the performed ones
// (the failed one included) newest first.
#ifndef BRISEL_INSTALLER_UTIL_WORK_ITEM_LIST_H_
#define BRISEL_INSTALLER_UTIL_WORK_ITEM_LIST_H_

#include <windows.h>

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "brisel/installer/util/work_item.h"

namespace installer {

class BoundCallbackWorkItem;
class CopyTreeWorkItem;
class CreateDirWorkItem;
class CreateRegKeyWorkItem;
class DeleteFileTreeWorkItem;
class DeleteRegKeyWorkItem;
class DeleteRegValueWorkItem;
class MoveTreeWorkItem;
class SetRegValueWorkItem;

// How MoveTreeWorkItem treats a destination that already holds the tree and
// a source that cannot be deleted after its copy.
struct MoveTreeOptions {
  // Check for an identical tree first and then only delete the source.
  bool check_duplicates = false;
  // A source that cannot be deleted after its copy is not a failure.
  bool lenient_deletion = false;
};

class WorkItemList : public WorkItem {
 public:
  using PerformCallback = base::OnceCallback<bool(const WorkItem&)>;
  using UndoCallback = base::OnceCallback<void(const WorkItem&)>;
  // From the existing string value (empty when there is none) to the new one.
  using ValueCallback = base::OnceCallback<std::wstring(const std::wstring&)>;

  WorkItemList();
  // Destroys every item, pending ones first; undoes nothing.
  ~WorkItemList() override;

  // Each appender creates an item, appends it and returns it (still owned by
  // the list) so that the caller may name it or set its flags.
  virtual void AppendWorkItem(std::unique_ptr<WorkItem> item);
  virtual BoundCallbackWorkItem* AppendBoundCallbackItem(
      PerformCallback perform,
      UndoCallback undo);
  virtual CopyTreeWorkItem* AppendCopyTreeItem(
      const base::FilePath& source,
      const base::FilePath& destination,
      const base::FilePath& temp_dir);
  virtual CreateDirWorkItem* AppendCreateDirItem(const base::FilePath& path);
  virtual CreateRegKeyWorkItem* AppendCreateRegKeyItem(HKEY root,
                                                       const std::wstring& path,
                                                       REGSAM wow64_access);
  virtual DeleteRegKeyWorkItem* AppendDeleteRegKeyItem(HKEY root,
                                                       const std::wstring& path,
                                                       REGSAM wow64_access);
  virtual DeleteRegValueWorkItem* AppendDeleteRegValueItem(
      HKEY root,
      const std::wstring& key_path,
      REGSAM wow64_access,
      const std::wstring& value_name);
  virtual DeleteFileTreeWorkItem* AppendDeleteFileTreeItem(
      const base::FilePath& path,
      const base::FilePath& temp_dir);
  virtual MoveTreeWorkItem* AppendMoveTreeItem(
      const base::FilePath& source,
      const base::FilePath& destination,
      const base::FilePath& temp_dir,
      MoveTreeOptions options);
  // Always overwrites.
  virtual SetRegValueWorkItem* AppendSetRegValueItem(
      HKEY root,
      const std::wstring& key_path,
      REGSAM wow64_access,
      const std::wstring& value_name,
      ValueCallback value_callback);
  virtual SetRegValueWorkItem* AppendSetRegValueItem(
      HKEY root,
      const std::wstring& key_path,
      REGSAM wow64_access,
      const std::wstring& value_name,
      int64_t value,
      bool overwrite);
  virtual SetRegValueWorkItem* AppendSetRegValueItem(
      HKEY root,
      const std::wstring& key_path,
      REGSAM wow64_access,
      const std::wstring& value_name,
      DWORD value,
      bool overwrite);
  virtual SetRegValueWorkItem* AppendSetRegValueItem(
      HKEY root,
      const std::wstring& key_path,
      REGSAM wow64_access,
      const std::wstring& value_name,
      const std::wstring& value,
      bool overwrite);

 protected:
  bool Perform() override;
  void Undo() override;

 private:
  std::list<std::unique_ptr<WorkItem>> pending_;
  // The most recently executed item first.
  std::list<std::unique_ptr<WorkItem>> executed_;
};

std::unique_ptr<WorkItemList> NewWorkItemList();

}  // namespace installer

#endif  // BRISEL_INSTALLER_UTIL_WORK_ITEM_LIST_H_
