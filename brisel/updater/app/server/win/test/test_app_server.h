// A stand-in for the server mode in the COM server's tests: the served
// services, the main sequence and the task accounting that the COM classes
// reach through GetAppServerWinInstance and PostRpcTaskToServer, without
// the rest of the server mode (which is not part of these classes).
#ifndef BRISEL_UPDATER_APP_SERVER_WIN_TEST_TEST_APP_SERVER_H_
#define BRISEL_UPDATER_APP_SERVER_WIN_TEST_TEST_APP_SERVER_H_

#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "base/synchronization/lock.h"
#include "base/task/task_runner.h"
#include "brisel/updater/app/server/win/app_server_access.h"

namespace updater::test {

class TestAppServer : public AppServerAccess {
 public:
  // The process's instance, which GetAppServerWinInstance answers.
  static TestAppServer& Get();

  // The main sequence; set before any COM call arrives.
  void SetMainSequence(base::SharedRef<base::SequenceTaskRunner> main);
  base::SharedRef<base::SequenceTaskRunner> main_sequence();

  // Serves the services wrapped by the task-tracking wrappers, with this
  // server's task accounting; null serves none. On the main sequence.
  void Serve(base::SharedRef<UpdateService> update_service,
             base::SharedRef<UpdateServiceInternal> internal_service);

  base::SharedRef<UpdateService> update_service() override;
  base::SharedRef<UpdateServiceInternal> update_service_internal() override;

  // The configurator the objects read; null serves none. Any thread.
  void SetConfigurator(base::SharedRef<Configurator> config);
  base::SharedRef<Configurator> configurator() override;

  // Counts a server task: a server reference and one running task.
  void TaskStarted();
  void TaskCompleted();
  int running_tasks() const;

 private:
  TestAppServer() = default;
  ~TestAppServer() override = default;

  base::SharedRef<base::SequenceTaskRunner> main_;
  base::SharedRef<UpdateService> update_service_;
  base::SharedRef<UpdateServiceInternal> internal_service_;
  int running_tasks_ = 0;
  base::Lock lock_;
  base::SharedRef<Configurator> config_;
};

}  // namespace updater::test

#endif  // BRISEL_UPDATER_APP_SERVER_WIN_TEST_TEST_APP_SERVER_H_
