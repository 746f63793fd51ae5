// The task of an update or install of a list of applications.
#ifndef COMPONENTS_UPDATE_CLIENT_TASK_UPDATE_H_
#define COMPONENTS_UPDATE_CLIENT_TASK_UPDATE_H_

#include <string>
#include <vector>

#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "components/update_client/task.h"
#include "components/update_client/update_client.h"
#include "components/update_client/update_engine.h"

namespace update_client {

class TaskUpdate : public Task {
 public:
  TaskUpdate(base::SharedRef<UpdateEngine> update_engine,
             bool is_foreground,
             bool is_install,
             const std::vector<std::string>& ids,
             CrxComponentsProvider crx_components_provider,
             ItemChangedCallback item_changed_callback,
             Callback callback);

  // Task:
  void Run() override;
  // Before Run: reports kUpdateCanceled (posted) and Run then does nothing.
  // After Run: runs the engine's cancel action again on each call.
  void Cancel() override;
  std::vector<std::string> AppIds() const override;
  std::string Kind() const override;

 private:
  ~TaskUpdate() override;

  void TaskComplete(UpdateClientError error);

  base::SharedRef<UpdateEngine> update_engine_;
  const bool is_foreground_;
  const bool is_install_;
  const std::vector<std::string> ids_;
  CrxComponentsProvider crx_components_provider_;
  ItemChangedCallback item_changed_callback_;
  Callback callback_;
  bool is_cancelled_ = false;
  bool has_run_ = false;
  base::RepeatingClosure cancel_action_;
};

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_TASK_UPDATE_H_
