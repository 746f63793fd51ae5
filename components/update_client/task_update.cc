/*
 * Runs one update or install of a list of applications through the engine and reports its end by a
 * posted task. Before Run, a cancel is reported by the task itself. After Run, a cancel only
 * signals the engine, and the report waits for the engine's completion.
 */
#include "components/update_client/task_update.h"

#include <utility>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/task/current_task_runner.h"

namespace update_client {

TaskUpdate::TaskUpdate(base::SharedRef<UpdateEngine> update_engine,
                       bool is_foreground,
                       bool is_install,
                       const std::vector<std::string>& ids,
                       CrxComponentsProvider crx_components_provider,
                       ItemChangedCallback item_changed_callback,
                       Callback callback)
    : update_engine_(std::move(update_engine)),
      is_foreground_(is_foreground),
      is_install_(is_install),
      ids_(ids),
      crx_components_provider_(std::move(crx_components_provider)),
      item_changed_callback_(std::move(item_changed_callback)),
      callback_(std::move(callback)),
      cancel_action_(base::BindRepeating([] {})) {}

TaskUpdate::~TaskUpdate() = default;

void TaskUpdate::Run() {
  // Set ahead of the checks, so that from here on Cancel leaves callback_ to this method or to the
  // engine's completion.
  has_run_ = true;
  // Already reported by a cancel that came first.
  if (!callback_) {
    return;
  }
  if (ids_.empty()) {
    TaskComplete(UpdateClientError::kInvalidArgument);
    return;
  }
  if (is_cancelled_) {
    TaskComplete(UpdateClientError::kUpdateCanceled);
    return;
  }
  cancel_action_ = update_engine_->Update(
      is_foreground_, is_install_, ids_, std::move(crx_components_provider_),
      std::move(item_changed_callback_),
      base::BindOnce(&TaskUpdate::TaskComplete,
                     base::SharedRef<TaskUpdate>(this)));
}

void TaskUpdate::Cancel() {
  is_cancelled_ = true;
  // A task that has not run may never run (the front drops its queue when
  // it stops), so it reports now rather than leave its caller waiting.
  if (!has_run_ && callback_) {
    TaskComplete(UpdateClientError::kUpdateCanceled);
  }
  // Until Run stores the engine's action this is the empty closure from the constructor, so it can
  // be run without a null check.
  cancel_action_.Run();
}

std::vector<std::string> TaskUpdate::AppIds() const {
  return ids_;
}

std::string TaskUpdate::Kind() const {
  return "update";
}

void TaskUpdate::TaskComplete(UpdateClientError error) {
  // Unlike a silent return, a second end crashes here. That is why Cancel reports only while
  // has_run_ is false: taking callback_ during an update would make the engine's later completion
  // fail this check.
  CHECK(callback_);
  base::CurrentSequencedTaskRunner()->PostTask(
      FROM_HERE,
      base::BindOnce(std::move(callback_), base::SharedRef<Task>(this), error));
}

}  // namespace update_client
