// The task of a check of one application for an update.
#ifndef COMPONENTS_UPDATE_CLIENT_TASK_CHECK_FOR_UPDATE_H_
#define COMPONENTS_UPDATE_CLIENT_TASK_CHECK_FOR_UPDATE_H_

#include <string>
#include <vector>

#include "base/memory/ref_counted.h"
#include "components/update_client/task.h"
#include "components/update_client/update_client.h"
#include "components/update_client/update_engine.h"

namespace update_client {

class TaskCheckForUpdate : public Task {
 public:
  TaskCheckForUpdate(base::SharedRef<UpdateEngine> update_engine,
                     const std::string& id,
                     CrxComponentsProvider crx_components_provider,
                     ItemChangedCallback item_changed_callback,
                     bool is_foreground,
                     Callback callback);

  // Task:
  void Run() override;
  // Before Run: reports kUpdateCanceled (posted). A check in progress is not
  // interrupted.
  void Cancel() override;
  std::vector<std::string> AppIds() const override;
  std::string Kind() const override;

 private:
  ~TaskCheckForUpdate() override;

  base::SharedRef<UpdateEngine> update_engine_;
  const std::string id_;
  CrxComponentsProvider crx_components_provider_;
  ItemChangedCallback item_changed_callback_;
  const bool is_foreground_;
  Callback callback_;
};

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_TASK_CHECK_FOR_UPDATE_H_
