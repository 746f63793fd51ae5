// The update client front: turns each request into a task, runs install and
// ping tasks at once and update and check tasks one at a time in order,
// forwards progress records to the observers and stops on demand. It does
// no update work itself. Used on the sequence that made it.
#ifndef COMPONENTS_UPDATE_CLIENT_UPDATE_CLIENT_IMPL_H_
#define COMPONENTS_UPDATE_CLIENT_UPDATE_CLIENT_IMPL_H_

#include <deque>
#include <set>
#include <string>
#include <vector>

#include "base/memory/ref_counted.h"
#include "base/memory/weak_ref.h"
#include "base/observer_list.h"
#include "components/update_client/component.h"
#include "components/update_client/configurator.h"
#include "components/update_client/ping_manager.h"
#include "components/update_client/task.h"
#include "components/update_client/update_checker.h"
#include "components/update_client/update_client.h"
#include "components/update_client/update_engine.h"

namespace update_client {

class UpdateClientImpl : public UpdateClient {
 public:
  UpdateClientImpl(base::SharedRef<Configurator> config,
                   base::SharedRef<PingManager> ping_manager,
                   UpdateChecker::Factory update_checker_factory,
                   ComponentFactory component_factory);

  // UpdateClient:
  void AddObserver(UpdateClientObserver* observer) override;
  void RemoveObserver(UpdateClientObserver* observer) override;
  base::RepeatingClosure Install(const std::string& id,
                                 CrxComponentsProvider crx_components_provider,
                                 ItemChangedCallback item_changed_callback,
                                 UpdateClientCallback callback) override;
  void CheckForUpdate(const std::string& id,
                      CrxComponentsProvider crx_components_provider,
                      ItemChangedCallback item_changed_callback,
                      bool is_foreground,
                      UpdateClientCallback callback) override;
  void Update(const std::vector<std::string>& ids,
              CrxComponentsProvider crx_components_provider,
              ItemChangedCallback item_changed_callback,
              bool is_foreground,
              UpdateClientCallback callback) override;
  void SendPing(const CrxComponent& crx_component,
                PingEventParams ping_params,
                UpdateClientCallback callback) override;
  bool GetCrxUpdateState(const std::string& id,
                         CrxUpdateItem* update_item) const override;
  bool IsUpdating(const std::string& id) const override;
  void Stop() override;
  void CleanupStaleDownloads(base::Time created_before,
                             base::OnceClosure callback) override;

 private:
  // Tasks still queued at destruction are a programming error: the owner
  // stops the client first.
  ~UpdateClientImpl() override;

  void RunTask(base::SharedRef<Task> task);
  void OnTaskComplete(UpdateClientCallback callback,
                      base::SharedRef<Task> task,
                      UpdateClientError error);
  // Runs update and check tasks at once when nothing runs, else queues them.
  void Admit(base::SharedRef<Task> task);
  Task::Callback MakeTaskCallback(UpdateClientCallback callback);
  void ForwardToObservers(const CrxUpdateItem& item);

  bool is_stopped_ = false;
  base::SharedRef<Configurator> config_;
  std::deque<base::SharedRef<Task>> task_queue_;
  // From RunTask until the completion reaches OnTaskComplete.
  std::set<base::SharedRef<Task>> tasks_;
  base::SharedRef<PingManager> ping_manager_;
  base::SharedRef<UpdateEngine> update_engine_;
  base::ObserverList<UpdateClientObserver> observer_list_;
  base::WeakRefFactory<UpdateClientImpl> weak_factory_{this};
};

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_UPDATE_CLIENT_IMPL_H_
