// A work item whose change and undo are two callbacks, each run at most once.
#ifndef BRISEL_INSTALLER_UTIL_BOUND_CALLBACK_WORK_ITEM_H_
#define BRISEL_INSTALLER_UTIL_BOUND_CALLBACK_WORK_ITEM_H_

#include "base/functional/callback.h"
#include "brisel/installer/util/work_item.h"

namespace installer {

class BoundCallbackWorkItem : public WorkItem {
 public:
  BoundCallbackWorkItem(base::OnceCallback<bool(const WorkItem&)> perform,
                        base::OnceCallback<void(const WorkItem&)> undo);
  ~BoundCallbackWorkItem() override;

 protected:
  bool Perform() override;
  void Undo() override;

 private:
  base::OnceCallback<bool(const WorkItem&)> perform_;
  base::OnceCallback<void(const WorkItem&)> undo_;
};

}  // namespace installer

#endif  // BRISEL_INSTALLER_UTIL_BOUND_CALLBACK_WORK_ITEM_H_
