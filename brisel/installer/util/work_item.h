// One reversible change to the machine. Callers run an item (or a list of
// them, see work_item_list.h) with ExecuteWorkItem and, when that fails,
// undo it with RollbackWorkItem; nothing is undone implicitly.
#ifndef BRISEL_INSTALLER_UTIL_WORK_ITEM_H_
#define BRISEL_INSTALLER_UTIL_WORK_ITEM_H_

#include <cstdint>
#include <string>

namespace installer {

class WorkItem {
 public:
  enum State : int32_t {
    kBeforeExecute = 0,
    kAfterExecute = 1,
    kAfterRollback = 2,
  };

  WorkItem(const WorkItem&) = delete;
  WorkItem& operator=(const WorkItem&) = delete;
  virtual ~WorkItem();

  const std::string& name() const { return name_; }
  void set_name(std::string name) { name_ = std::move(name); }
  State state() const { return state_; }
  bool ignore_failure() const { return ignore_failure_; }
  bool rollback_enabled() const { return rollback_enabled_; }

 protected:
  WorkItem();

  // The change itself; true on success.
  virtual bool Perform() = 0;
  // Reverses what Perform did; called at most once, and only after Perform.
  virtual void Undo() = 0;

 private:
  friend bool ExecuteWorkItem(WorkItem* item);
  friend void RollbackWorkItem(WorkItem* item);
  friend void SetIgnoreFailure(WorkItem* item, bool ignore_failure);
  friend void SetRollbackEnabled(WorkItem* item, bool rollback_enabled);

  std::string name_;
  State state_ = kBeforeExecute;
  bool ignore_failure_ = false;
  bool rollback_enabled_ = true;
};

// Performs `item`; true when it succeeded or its failure is ignored.
bool ExecuteWorkItem(WorkItem* item);
// Undoes `item` unless its rollback is disabled.
void RollbackWorkItem(WorkItem* item);
void SetIgnoreFailure(WorkItem* item, bool ignore_failure);
void SetRollbackEnabled(WorkItem* item, bool rollback_enabled);

}  // namespace installer

#endif  // BRISEL_INSTALLER_UTIL_WORK_ITEM_H_
