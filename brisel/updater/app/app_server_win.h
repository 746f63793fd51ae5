// The server mode on Windows: serves the chosen service over COM (one group
// of class objects) and over the named mojo servers, hands every COM call
// to the main sequence, and keeps the COM module's object count in step
// with the running tasks, so that the process ends with 0 once no client
// holds an object and no task runs. Registers this version as the active
// server when the swap asks for it, and removes an inactive version.
#ifndef BRISEL_UPDATER_APP_APP_SERVER_WIN_H_
#define BRISEL_UPDATER_APP_APP_SERVER_WIN_H_

#include <windows.h>

#include <memory>
#include <string>

#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "base/synchronization/lock.h"
#include "base/task/task_runner.h"
#include "brisel/updater/app/app_server.h"
#include "brisel/updater/app/server/win/app_server_access.h"
#include "brisel/updater/updater_scope.h"

namespace updater {

class ExternalConstants;
class TaskTrackingUpdateService;
class TaskTrackingUpdateServiceInternal;
class UpdateServiceInternalStub;
class UpdateServiceStub;

// "Active" or "Internal", then "System" or "User": the class-object group
// a server registers.
std::wstring GetComServerGroupName(UpdaterScope scope, bool internal);

// Gives the subkeys of the system scope's ClientStateMedium key read and
// write access for the INTERACTIVE group, once.
bool CreateClientStateMedium();

class AppServerWin : public AppServer, public AppServerAccess {
 public:
  // The process's server, made on first use on the thread that is to be
  // its main sequence, and never destroyed.
  static AppServerWin& Get();
  // The server if it has been made, else null; any thread.
  static AppServerWin* GetIfExists();

  // Runs `task` on the main sequence as one server task.
  void PostRpcTaskOnMainSequence(base::OnceClosure task);

  // Called when the COM module's count returns to zero, and when the
  // Windows service is told to stop: unregisters the class objects and
  // ends the run with 0 on the main sequence. Any thread.
  void Stop();

  // The whole server run inside the Windows service; `stop_callback`
  // reports the stop to the service host.
  int RunWithServiceStopCallback(base::OnceClosure stop_callback);

  // AppServerAccess, on the main sequence (the configurator on any thread):
  base::SharedRef<UpdateService> update_service() override;
  base::SharedRef<UpdateServiceInternal> update_service_internal() override;
  base::SharedRef<Configurator> configurator() override;
  // From a task on `runner`, counts the work as a server task on the main
  // sequence until its completion closure has run.
  void PostRpcTaskOnTaskRunner(
      base::SharedRef<base::TaskRunner> runner,
      base::OnceCallback<void(base::OnceClosure completion)> task) override;

 protected:
  explicit AppServerWin(base::SharedRef<ExternalConstants> external_constants);
  ~AppServerWin() override;

  // AppServer:
  void ServeUpdateService(base::SharedRef<UpdateService> service) override;
  void ServeInternalService(
      base::SharedRef<UpdateServiceInternal> service) override;
  bool ActivateVersion() override;
  bool EnsureComInterfaces(UpdaterScope scope, bool internal) override;
  void UninstallSelf() override;
  bool ShouldShutdownWhenIdle() override;
  void LogTaskCompleted() override;

 private:
  void StartTrackedTask();
  void StartComServer(bool internal);
  void FinishStop();

  const base::SharedRef<base::SequenceTaskRunner> main_task_runner_;
  base::SharedRef<TaskTrackingUpdateService> update_service_;
  base::SharedRef<TaskTrackingUpdateServiceInternal> internal_service_;
  std::unique_ptr<UpdateServiceInternalStub> internal_stub_;
  std::unique_ptr<UpdateServiceStub> update_stub_;
  bool com_module_created_ = false;
  base::Lock lock_;
  base::OnceClosure stop_callback_;
};

// The factory of the `server` mode.
base::SharedRef<App> MakeAppServer();

}  // namespace updater

#endif  // BRISEL_UPDATER_APP_APP_SERVER_WIN_H_
