/*
 * Sends one event ping through the engine and reports its end to the front by a posted task. A
 * missing application id, a cancel and the engine's completion all go through TaskComplete, where
 * callback_ decides which of them is reported.
 */
#include "components/update_client/task_send_ping.h"

#include <utility>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/task/current_task_runner.h"

namespace update_client {

TaskSendPing::TaskSendPing(base::SharedRef<UpdateEngine> update_engine,
                           const CrxComponent& crx_component,
                           const PingEventParams& ping_params,
                           Callback callback)
    : update_engine_(std::move(update_engine)),
      crx_component_(crx_component),
      ping_params_(ping_params),
      callback_(std::move(callback)) {}

TaskSendPing::~TaskSendPing() = default;

void TaskSendPing::Run() {
  if (crx_component_.app_id.empty()) {
    TaskComplete(UpdateClientError::kInvalidArgument);
    return;
  }
  // The bound reference keeps this task alive while the engine holds the completion.
  update_engine_->SendPing(crx_component_, ping_params_,
                           base::BindOnce(&TaskSendPing::TaskComplete,
                                          base::SharedRef<TaskSendPing>(this)));
}

void TaskSendPing::Cancel() {
  TaskComplete(UpdateClientError::kUpdateCanceled);
}

std::vector<std::string> TaskSendPing::AppIds() const {
  return {crx_component_.app_id};
}

std::string TaskSendPing::Kind() const {
  return "send ping";
}

void TaskSendPing::TaskComplete(UpdateClientError error) {
  VLOG(2) << "TaskComplete";
  // The first end to arrive moves callback_ out. A later one, such as the engine's completion
  // after a Cancel, finds it null and stops here.
  if (!callback_) {
    return;
  }
  base::CurrentSequencedTaskRunner()->PostTask(
      FROM_HERE,
      base::BindOnce(std::move(callback_), base::SharedRef<Task>(this), error));
}

}  // namespace update_client
