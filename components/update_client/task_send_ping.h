// The task of one event ping.
#ifndef COMPONENTS_UPDATE_CLIENT_TASK_SEND_PING_H_
#define COMPONENTS_UPDATE_CLIENT_TASK_SEND_PING_H_

#include <string>
#include <vector>

#include "base/memory/ref_counted.h"
#include "components/update_client/crx_component.h"
#include "components/update_client/task.h"
#include "components/update_client/update_client.h"
#include "components/update_client/update_engine.h"

namespace update_client {

class TaskSendPing : public Task {
 public:
  TaskSendPing(base::SharedRef<UpdateEngine> update_engine,
               const CrxComponent& crx_component,
               const PingEventParams& ping_params,
               Callback callback);

  // Task:
  void Run() override;
  // Reports kUpdateCanceled at once; a ping already sent is not stopped and
  // its later end reports nothing.
  void Cancel() override;
  std::vector<std::string> AppIds() const override;
  std::string Kind() const override;

 private:
  ~TaskSendPing() override;

  void TaskComplete(UpdateClientError error);

  base::SharedRef<UpdateEngine> update_engine_;
  const CrxComponent crx_component_;
  const PingEventParams ping_params_;
  Callback callback_;
};

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_TASK_SEND_PING_H_
