/*
 * Hands the check of one application to the engine and passes the answer to the front. Run and
 * Cancel both begin by testing callback_ and then move it out, so whichever comes first decides
 * the outcome and the other returns without effect.
 */
#include "components/update_client/task_check_for_update.h"

#include <utility>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/task/current_task_runner.h"

namespace update_client {

TaskCheckForUpdate::TaskCheckForUpdate(
    base::SharedRef<UpdateEngine> update_engine,
    const std::string& id,
    CrxComponentsProvider crx_components_provider,
    ItemChangedCallback item_changed_callback,
    bool is_foreground,
    Callback callback)
    : update_engine_(std::move(update_engine)),
      id_(id),
      crx_components_provider_(std::move(crx_components_provider)),
      item_changed_callback_(std::move(item_changed_callback)),
      is_foreground_(is_foreground),
      callback_(std::move(callback)) {}

TaskCheckForUpdate::~TaskCheckForUpdate() = default;

void TaskCheckForUpdate::Run() {
  if (!callback_) {
    return;
  }
  // The engine's answer reaches the front in a later task.
  UpdateClientCallback posting = base::BindOnce(
      [](Callback callback, base::SharedRef<Task> task,
         UpdateClientError error) {
        // The runner is looked up when the engine answers, so the front's callback is posted to
        // the sequence that delivers the answer.
        base::CurrentSequencedTaskRunner()->PostTask(
            FROM_HERE,
            base::BindOnce(std::move(callback), std::move(task), error));
      },
      std::move(callback_), base::SharedRef<Task>(this));
  // callback_ has already moved into posting, so a Cancel from here on finds it null. The
  // reference bound there keeps the task alive until the answer is delivered, even if the front
  // drops its own.
  update_engine_->CheckForUpdate(
      is_foreground_, id_, std::move(crx_components_provider_),
      std::move(item_changed_callback_), std::move(posting));
}

void TaskCheckForUpdate::Cancel() {
  if (!callback_) {
    return;
  }
  base::CurrentSequencedTaskRunner()->PostTask(
      FROM_HERE,
      base::BindOnce(std::move(callback_), base::SharedRef<Task>(this),
                     UpdateClientError::kUpdateCanceled));
}

std::vector<std::string> TaskCheckForUpdate::AppIds() const {
  return {id_};
}

std::string TaskCheckForUpdate::Kind() const {
  return "update check";
}

}  // namespace update_client
